# The firmware adapters: the stock firmware's card and the running games' command lines
# (firmware_test); the firmwares whose RetroArch keeps saves by core or in one folder
# (muOS, Spruce, the PC's RetroArch, EmuDeck) and retroarch.cfg (firmware_retroarch_test);
# Knulli and Batocera, ROCKNIX and MinUI (firmware_systemfolders_test). A pass of the
# engine carries a save between them.
quorvane_add_test(firmware_test SOURCES firmware/firmware_test.cpp LIBS quorvane_firmware)
quorvane_add_test(firmware_retroarch_test SOURCES firmware/retroarch_test.cpp
  LIBS quorvane_firmware quorvane_engine_test_support)
quorvane_add_test(firmware_systemfolders_test SOURCES firmware/system_folders_test.cpp
  LIBS quorvane_firmware quorvane_engine_test_support)
