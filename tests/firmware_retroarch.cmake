# The firmwares whose RetroArch keeps saves by core or in one folder (muOS, Spruce, the
# PC's RetroArch, EmuDeck) and retroarch.cfg; a pass of the engine carries a save
# between them.
quorvane_add_test(firmware_retroarch_test SOURCES firmware_retroarch_test.cpp
  LIBS quorvane_firmware quorvane_engine_test_support)
