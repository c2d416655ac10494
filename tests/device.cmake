# device::runPass against the in-process local service.
quorvane_add_test(device_pass_test SOURCES device_pass_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_device quorvane_server_testing)
