// A response body that hands over its bytes a few at a time, as a network does: the
// readers of listings must give the same answer however the bytes are cut.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "api/http.h"

namespace quorvane::testing {

class PiecesBody final : public api::Body {
 public:
  // `bytes` must outlive the body; each read hands over at most `piece` bytes.
  PiecesBody(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  ErrorOr<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, bytes_.size()});
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace quorvane::testing
