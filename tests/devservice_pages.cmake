# The local service's account pages: as a browser's HTTP sees them (with the end-to-end
# restore through the built executable), and in a real headless Chromium.
quorvane_add_test(history_pages_test SOURCES history_pages_test.cpp LIBS quorvane_api quorvane_devservice PkgConfig::CURL)
add_dependencies(history_pages_test quorvane)
