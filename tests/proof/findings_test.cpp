// Faults that the fuzzers found, each as the smallest case that shows it.
#include <algorithm>
#include <span>

#include <gtest/gtest.h>

#include "api/listing.h"
#include "api/store.h"

namespace quorvane::api {
namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  quorvane::ErrorOr<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

const std::string key = "qv_0123456789abcdef0123";
const std::string encoded = "cXZfMDEyMzQ1Njc4OWFiY2RlZjAxMjM=";  // Base64 of the key

// The service's text is cleared of the device key and then quoted, a character that
// cannot be shown becoming \uNNNN. Such an escape ends in a hex digit, and the Base64
// forms of a key "qv_..." start with the hex digit "c": U+008C followed by the rest of
// such a form became "\u008c" and the whole form, in the message and so in the log.
// Found by the listing fuzz target (tests/fuzz/regressions/listing).
TEST(KeyFindings, QuotingNeverSpellsTheKeyAfterItWasRemoved) {
  StringBody body("<multistatus><response><href>/saves/gba/x.srm</href><propstat><prop><getcontentlength>\xc2\x8c" +
                  encoded.substr(1) + "</getcontentlength></prop></propstat></response></multistatus>");
  auto listing = readListing(body, "gba", "/saves/gba", 1 << 20, key);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message().find(encoded), std::string::npos) << listing.error().message();
  EXPECT_NE(listing.error().message().find(kKeyRemoved), std::string::npos) << listing.error().message();

  // The same through an answer's quoted Location.
  Error status = statusError(302, "moved", "\xc2\x8c" + encoded.substr(1), key);
  EXPECT_EQ(status.message().find(encoded), std::string::npos) << status.message();
  EXPECT_NE(status.message().find(kKeyRemoved), std::string::npos) << status.message();
}

}  // namespace
}  // namespace quorvane::api
