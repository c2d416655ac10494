// The one SHA-256.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/sha256.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using testing::TempDir;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  std::string big(300 * 1024, 'q');  // more than one read buffer
  testing::writeTestFile(dir / "big", big);
  EXPECT_EQ(sha256File(dir / "big").value(), sha256Hex(big));
  EXPECT_FALSE(sha256File(dir / "missing").has_value());
}

// The digest reads no OpenSSL configuration file, also in a process where nothing else
// touched OpenSSL first: this one activates only the null provider, which has no
// digests, and would leave no SHA-256 at all.
TEST(Sha256, NoConfigurationFileIsRead) {
  TempDir dir;
  testing::writeTestFile(dir / "openssl.cnf",
                         "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nnull = null\n[null]\nactivate = 1\n");
  testing::ScopedEnv conf("OPENSSL_CONF", dir / "openssl.cnf");
  // A fresh process (this test binary run again for this test), whose first OpenSSL
  // call is the digest's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane
