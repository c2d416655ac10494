# The service client and the local service it is tested against.
quorvane_add_test(api_test SOURCES api_test.cpp LIBS quorvane_api quorvane_devservice)
