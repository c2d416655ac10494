quorvane_add_test(sync_test
  SOURCES sync_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_cli quorvane_server_testing)
add_dependencies(sync_test quorvane)
