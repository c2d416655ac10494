# The update tests need the local service for its release downloads and faults.
if(NOT TARGET quorvane_server_testing)
  return()
endif()

# A small program that updates itself, for the end-to-end test of the update.
add_executable(update_driver update/update_driver.cpp)
target_link_libraries(update_driver PRIVATE quorvane_update)

quorvane_add_test(update_test SOURCES update/update_test.cpp LIBS quorvane_update quorvane_server_testing)
target_compile_definitions(update_test PRIVATE UPDATE_DRIVER="$<TARGET_FILE:update_driver>")
add_dependencies(update_test update_driver)
