// The service client as the engine's store.
#pragma once

#include "api/client.h"
#include "engine/engine.h"

namespace quorvane::engine {

// Forwards each call to the one client it owns and hands back its result unchanged.
class ClientRemote final : public Remote {
 public:
  explicit ClientRemote(api::Client client) : client_(std::move(client)) {}

  quorvane::ErrorOr<std::unique_ptr<api::Body>> Download(const Context& ctx, const std::string& path) override {
    return client_.Download(ctx, path);
  }
  // A pass calls this from several threads at once, all sharing client_.
  quorvane::ErrorOr<api::Listing> List(const Context& ctx, const std::string& folder) override {
    return client_.List(ctx, folder);
  }
  Status Upload(const Context& ctx, const std::string& path, std::string_view content) override {
    return client_.Upload(ctx, path, content);
  }
  // Overrides the default that gathers the whole content in memory first; the BodySource argument
  // selects the client's Upload overload that takes a source.
  Status UploadStream(const Context& ctx, const std::string& path, const api::BodySource& source) override {
    return client_.Upload(ctx, path, source);
  }

 private:
  api::Client client_;
};

}  // namespace quorvane::engine
