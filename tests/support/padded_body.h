// A listing answer padded to any size, made as it is read and never held, that notes
// the most heap in use while it is read.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "api/http.h"
#include "support/test_support.h"

namespace quorvane::testing {

// An answer made as it is read, never held: `head`, then `padding` repeated until
// `size` bytes are handed over in all, then `tail`. At each read it notes the most heap
// the process had in use, which is what the reader holds while the answer streams in.
class PaddedBody final : public api::Body {
 public:
  PaddedBody(std::string head, std::string padding, std::size_t size, std::string tail)
      : head_(std::move(head)), padding_(padding), tail_(std::move(tail)), paddingLeft_(size) {
    // The same stream in longer pieces, so that handing it over costs the test little.
    while (padding_.size() < 64 * 1024) padding_ += padding;
  }
  ErrorOr<std::size_t> read(std::span<char> buf) override {
    peak_ = std::max(peak_, heapInUse());
    std::size_t n = 0;
    while (n < buf.size() && (!head_.empty() || paddingLeft_ > 0 || !tail_.empty())) {
      std::string& from = !head_.empty() ? head_ : paddingLeft_ > 0 ? padding_ : tail_;
      std::size_t take = std::min(buf.size() - n, from.size() - offset_);
      if (&from == &padding_) take = std::min(take, paddingLeft_);
      std::memcpy(buf.data() + n, from.data() + offset_, take);
      n += take;
      offset_ += take;
      if (&from == &padding_) {
        paddingLeft_ -= take;
        if (offset_ == padding_.size()) offset_ = 0;
        if (paddingLeft_ == 0) offset_ = 0;
      } else if (offset_ == from.size()) {
        from.clear();
        offset_ = 0;
      }
    }
    return n;
  }
  std::size_t peak() const { return peak_; }

 private:
  std::string head_, padding_, tail_;
  std::size_t paddingLeft_;
  std::size_t offset_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace quorvane::testing
