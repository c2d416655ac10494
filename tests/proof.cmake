# The proof of the sync's promises: a seeded multi-device simulation, crash
# consistency of the real executable, the security checks, and the fuzz targets'
# short runs (tests/fuzz).
quorvane_add_test(proof_test
  SOURCES proof/multi_device_test.cpp proof/simulation.cpp proof/simulation_cards.cpp proof/simulation_emulator.cpp
          proof/simulation_faults.cpp proof/simulation_checks.cpp proof/crash_test.cpp proof/security_test.cpp proof/fsync_fault.cpp proof/findings_test.cpp $<TARGET_OBJECTS:quorvane_flag_dev>
  LIBS quorvane_cli quorvane_server_testing quorvane_engine_test_support ${CMAKE_DL_LIBS})
target_include_directories(proof_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(proof_test quorvane quorvane-server)
include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.cmake)
