// The fixture of the client's tests: a client of the in-process local service, and
// builders of the store's listing answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/listing.h"
#include "support/services.h"

namespace quorvane::api {

class ClientTest : public ::testing::Test {
 protected:
  testing::LocalService svc;
  Client client = New(svc->baseURL(), svc.key, std::chrono::seconds(10));

  std::string download(std::string_view path) {
    auto body = client.Download(Context(), path);
    if (!body) return "error: " + body.error().message();
    auto bytes = readAtMost(**body, 1 << 20);
    return bytes ? *bytes : "error: " + bytes.error().message();
  }

  // One store request of the client's by its method, on gba/a.srm: PROPFIND lists gba,
  // GET downloads the save, PUT uploads `content` to it. Whether it succeeded.
  Status storeRequest(std::string_view method, std::string_view content = "x") {
    if (method == "PROPFIND") {
      auto r = client.List(Context(), "gba");
      return r ? Status() : fail(r.error());
    }
    if (method == "GET") {
      auto r = client.Download(Context(), "gba/a.srm");
      return r ? Status() : fail(r.error());
    }
    return client.Upload(Context(), "gba/a.srm", content);
  }

  // Serves `xml` as a 207 answer to the next PROPFIND of gba and lists gba.
  ErrorOr<Listing> listServed(const std::string& xml) {
    svc->injectFault(server::Fault{.method = "PROPFIND", .pathPrefix = "/saves/gba/", .status = 207, .body = xml,
                           .contentType = "application/xml"});
    return client.List(Context(), "gba");
  }
};

inline std::string multistatus(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)" + responses + "</d:multistatus>";
}

inline std::string fileEntry(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop></d:propstat></d:response>";
}

}  // namespace quorvane::api
