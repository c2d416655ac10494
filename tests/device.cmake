# The device's settings, start and clock, and device::runPass against the in-process
# local service.
quorvane_add_test(device_test
  SOURCES device/config_test.cpp device/startup_test.cpp device/clock_test.cpp device/pass_test.cpp
          $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_device quorvane_server_testing)
add_dependencies(device_test quorvane)
