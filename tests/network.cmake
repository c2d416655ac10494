# What the network faults cost a user, through the built executable.
quorvane_add_test(network_sync_test SOURCES network_sync_test.cpp LIBS quorvane_api quorvane_server_testing)
add_dependencies(network_sync_test quorvane)
