// Errors as values: wrapping, fixed values and typed payloads found through it, errno.
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

// is() goes by identity, so the tests wrap this very value and look for it again.
const Error ErrFixed("a fixed error");

struct HttpStatus {
  int code;
};

TEST(Error, IsFindsFixedValueThroughAnyDepthOfWrapping) {
  Error wrapped = wrap("outer", wrap("middle", wrap("inner", ErrFixed)));
  EXPECT_EQ(wrapped.message(), "outer: middle: inner: a fixed error");
  EXPECT_TRUE(wrapped.is(ErrFixed));
  // Same message, other identity: not the fixed value.
  EXPECT_FALSE(Error("a fixed error").is(ErrFixed));
  // The search runs from a wrapper down to its causes, never from a cause up to what wraps it.
  EXPECT_FALSE(ErrFixed.is(wrapped));
  ASSERT_TRUE(wrapped.cause().has_value());
  // cause() takes off one layer: only "outer" is gone.
  EXPECT_EQ(wrapped.cause()->message(), "middle: inner: a fixed error");
  EXPECT_FALSE(ErrFixed.cause().has_value());
}

TEST(Error, TypedPayloadIsReachableThroughWrapping) {
  Error typed = Error::typed(HttpStatus{503}, "answered 503");
  Error wrapped = wrap("listing", typed);
  // as() gives null when no layer carries the type, so this must hold before the next line reads
  // through the pointer.
  ASSERT_NE(wrapped.as<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.as<HttpStatus>()->code, 503);
  EXPECT_EQ(wrapped.as<SysErrno>(), nullptr);
  EXPECT_TRUE(wrapped.is(typed));
}

TEST(Error, SysErrorCarriesErrno) {
  Error e = wrap("reading", sysError("open", "/x", ENOENT));
  EXPECT_EQ(e.message(), "reading: open /x: No such file or directory");
  // The number is kept beside the text, so it is found below the "reading" layer too.
  EXPECT_TRUE(hasErrno(e, ENOENT));
  EXPECT_FALSE(hasErrno(e, EACCES));
}

}  // namespace
}  // namespace quorvane
