# The local service's account pages: as a browser's HTTP sees them (with the end-to-end
# restore through the built executable), and in a real headless Chromium.
quorvane_add_test(history_pages_test SOURCES history_pages_test.cpp LIBS quorvane_api quorvane_devservice PkgConfig::CURL)
add_dependencies(history_pages_test quorvane)

# Debian's Chromium driven by the pinned playwright-core (installed by the script with
# npm ci); screenshots of each page land in <build>/tests/browser/screenshots.
add_test(NAME history_pages_browser
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh $<TARGET_FILE:quorvane-devservice> ${CMAKE_CURRENT_BINARY_DIR}/browser)
set_tests_properties(history_pages_browser PROPERTIES TIMEOUT 300)
