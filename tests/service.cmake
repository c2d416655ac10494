quorvane_add_test(service_test SOURCES service_test.cpp LIBS quorvane_service)
quorvane_add_test(background_test SOURCES background_test.cpp LIBS quorvane_service)

# Each firmware's bundle and launcher, with a stand-in for the program.
add_test(NAME release_bundles COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/bundles_test.sh)
set_tests_properties(release_bundles PROPERTIES TIMEOUT 120)
