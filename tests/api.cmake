# The service client, tested against the self-hosted server, one file per part of it.
quorvane_add_test(api_test
  SOURCES api/client_test.cpp api/listing_test.cpp api/http_test.cpp api/pairing_test.cpp api/trust_test.cpp
  LIBS quorvane_api quorvane_server_testing)

# Against Debian's rclone as a WebDAV server; skipped when rclone is not installed.
quorvane_add_test(webdav_interop_test SOURCES api/webdav_interop_test.cpp LIBS quorvane_api quorvane_server_testing)
