# The sync command and the daemon: passes against the local service, in process and
# through the built executable; what network faults cost a user; the daemon's schedule
# and the real daemon end to end.
quorvane_add_test(sync_test
  SOURCES cli/sync_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_cli quorvane_server_testing)
add_dependencies(sync_test quorvane)

quorvane_add_test(network_sync_test SOURCES cli/network_sync_test.cpp LIBS quorvane_api quorvane_server_testing)
add_dependencies(network_sync_test quorvane)

# The executable in its release flavour, for the self-update test of the daemon.
add_executable(quorvane_release_flavour ${PROJECT_SOURCE_DIR}/src/main.cpp $<TARGET_OBJECTS:quorvane_flag_release>)
target_link_libraries(quorvane_release_flavour PRIVATE quorvane_commands)

quorvane_add_test(daemon_test
  SOURCES cli/daemon_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_cli quorvane_app quorvane_server_testing quorvane_boot)
add_dependencies(daemon_test quorvane quorvane_release_flavour)
target_compile_definitions(daemon_test PRIVATE QUORVANE_RELEASE_EXE="$<TARGET_FILE:quorvane_release_flavour>")

# Preloaded into the daemon to refuse every change-notification watch.
add_library(quorvane_no_inotify MODULE support/no_inotify.c)
target_compile_options(quorvane_no_inotify PRIVATE -fno-sanitize=all)
target_link_options(quorvane_no_inotify PRIVATE -fno-sanitize=all)
add_dependencies(daemon_test quorvane_no_inotify)
target_compile_definitions(daemon_test PRIVATE QUORVANE_NO_INOTIFY="$<TARGET_FILE:quorvane_no_inotify>")
