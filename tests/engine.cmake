add_library(quorvane_engine_test_support STATIC engine/memory_remote.cpp)
target_include_directories(quorvane_engine_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorvane_engine_test_support PUBLIC quorvane_engine)

quorvane_add_test(engine_test
  SOURCES engine/rules_test.cpp engine/state_test.cpp engine/pass_test.cpp engine/findings_test.cpp
          engine/replace_test.cpp
  LIBS quorvane_engine_test_support nlohmann_json::nlohmann_json)
