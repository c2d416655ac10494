# The adapters of Knulli and Batocera, ROCKNIX and MinUI; the engine's running-game rule
# is checked against the saves they list.
quorvane_add_test(firmware_systemfolders_test SOURCES firmware_systemfolders_test.cpp
  LIBS quorvane_firmware quorvane_engine_test_support)
