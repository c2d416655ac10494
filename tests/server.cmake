# The self-hosted server: its parts in-process and the program as a self-hoster runs it
# (by its name and by the old name it answers to for one release).
quorvane_add_test(server_test SOURCES server/server_test.cpp LIBS quorvane_api quorvane_server_testing quorvane_boot OpenSSL::Crypto)
target_compile_definitions(server_test PRIVATE
  QUORVANE_SERVER_EXE="$<TARGET_FILE:quorvane-server>"
  QUORVANE_SERVER_OLD_EXE="$<TARGET_FILE:quorvane-devservice>")
add_dependencies(server_test quorvane-server quorvane-devservice)

# The account pages: as a browser's HTTP sees them (with the end-to-end restore through
# the built executable), and in a real headless Chromium.
quorvane_add_test(history_pages_test SOURCES server/history_pages_test.cpp LIBS quorvane_api quorvane_server_testing PkgConfig::CURL)
add_dependencies(history_pages_test quorvane)

# Debian's Chromium driven by the pinned playwright-core (installed by the script with
# npm ci); screenshots of each page land in <build>/tests/browser/screenshots.
add_test(NAME history_pages_browser
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh $<TARGET_FILE:quorvane-server> ${CMAKE_CURRENT_BINARY_DIR}/browser)
set_tests_properties(history_pages_browser PROPERTIES TIMEOUT 300)

# The shipped server has no fault injection in it (the tests' library does).
add_test(NAME server_shipped_without_faults
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/server/shipped_symbols.sh $<TARGET_FILE:quorvane-server>
          $<TARGET_FILE:quorvane_server_testing>)
