# How the daemon starts at boot: systemd units, boot script blocks, init scripts.
quorvane_add_test(systemd_unit_test SOURCES boot/systemd_unit_test.cpp LIBS quorvane_boot)
quorvane_add_test(background_test SOURCES boot/background_test.cpp LIBS quorvane_boot)

# Each firmware's bundle and launcher, with a stand-in for the program.
add_test(NAME release_bundles COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/bundles_test.sh)
set_tests_properties(release_bundles PROPERTIES TIMEOUT 120)
