# The service client, tested against the self-hosted server.
quorvane_add_test(api_test SOURCES api_test.cpp LIBS quorvane_api quorvane_server_testing)

# Against Debian's rclone as a WebDAV server; skipped when rclone is not installed.
quorvane_add_test(webdav_interop_test SOURCES webdav_interop_test.cpp LIBS quorvane_api quorvane_server_testing)
