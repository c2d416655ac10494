# The full-screen app: its pieces (app_test), its flows against the in-process local
# service with the frame loop on a scripted screen (app_flow_test), and the real
# executable under Xvfb as a person would use it (app_e2e_test), whose screenshots are
# kept under test-artifacts/app in the build folder.
quorvane_add_test(app_test SOURCES app/app_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev> LIBS quorvane_app)

quorvane_add_test(app_flow_test
  SOURCES app/linking_flow_test.cpp app/background_flow_test.cpp app/sync_screen_flow_test.cpp app/frame_loop_test.cpp
          $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_app quorvane_server_testing)
# GCC 12 with the sanitizers sees the stop callbacks inside std::jthread's own header as
# possibly uninitialised; a known false alarm of that header, not of this code.
if(QUORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(app_flow_test PRIVATE -Wno-maybe-uninitialized)
endif()

quorvane_add_test(app_e2e_test SOURCES app/app_e2e_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev> LIBS quorvane_app quorvane_server_testing)
add_dependencies(app_e2e_test quorvane quorvane_release_flavour)
target_compile_definitions(app_e2e_test PRIVATE
  QUORVANE_RELEASE_EXE="$<TARGET_FILE:quorvane_release_flavour>"
  QUORVANE_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts/app")
