# The service client and the local service it is tested against.
quorvane_add_test(api_test SOURCES api_test.cpp LIBS quorvane_api quorvane_devservice)

quorvane_add_test(devservice_test SOURCES devservice_test.cpp LIBS quorvane_api quorvane_devservice quorvane_boot OpenSSL::Crypto)
target_compile_definitions(devservice_test PRIVATE QUORVANE_DEVSERVICE_EXE="$<TARGET_FILE:quorvane-devservice>")
add_dependencies(devservice_test quorvane-devservice)

# Against Debian's rclone as a WebDAV server; skipped when rclone is not installed.
quorvane_add_test(webdav_interop_test SOURCES webdav_interop_test.cpp LIBS quorvane_api quorvane_devservice)
