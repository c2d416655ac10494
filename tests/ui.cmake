# The screen toolkit: drawing, text, QR codes and the two screens (ui_test), and the
# display and its input against Debian's SDL2, Xvfb and a recording stand-in
# (ui_sdl_test).
quorvane_add_test(ui_test SOURCES ui/draw_test.cpp ui/screens_test.cpp LIBS quorvane_ui)
target_compile_definitions(ui_test PRIVATE QUORVANE_SCREENS_EXE="$<TARGET_FILE:quorvane-screens>")
add_dependencies(ui_test quorvane-screens)

# The stand-in SDL2: complete, once more under another name (for a test that checks it
# is never loaded), and without one of the functions the display binds.
add_library(quorvane_fake_sdl SHARED ui/fake_sdl.cpp)
add_library(quorvane_fake_sdl_untried SHARED ui/fake_sdl.cpp)
add_library(quorvane_fake_sdl_incomplete SHARED ui/fake_sdl.cpp)
target_compile_definitions(quorvane_fake_sdl_incomplete PRIVATE QUORVANE_FAKE_SDL_INCOMPLETE)

# The test itself links SDL2 to push events and work a virtual pad; the display still
# finds the library through dlopen. SDL2 and the X and D-Bus libraries under it keep a
# few allocations until exit: their leaks, and only theirs, are not reported here.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
add_executable(ui_sdl_test ui/sdl_test.cpp)
target_link_libraries(ui_sdl_test PRIVATE quorvane_ui PkgConfig::SDL2 ${CMAKE_DL_LIBS}
  quorvane_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(ui_sdl_test PRIVATE
  QUORVANE_EXE="$<TARGET_FILE:quorvane>"
  QUORVANE_SCREENS_EXE="$<TARGET_FILE:quorvane-screens>"
  QUORVANE_FAKE_SDL="$<TARGET_FILE:quorvane_fake_sdl>"
  QUORVANE_FAKE_SDL_UNTRIED="$<TARGET_FILE:quorvane_fake_sdl_untried>"
  QUORVANE_FAKE_SDL_INCOMPLETE="$<TARGET_FILE:quorvane_fake_sdl_incomplete>")
add_dependencies(ui_sdl_test quorvane quorvane-screens
  quorvane_fake_sdl quorvane_fake_sdl_untried quorvane_fake_sdl_incomplete)
gtest_discover_tests(ui_sdl_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/ui/sdl_leaks.supp:print_suppressions=0")
