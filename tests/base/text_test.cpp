// Text helpers: quoting for messages, case, percent escapes, UTF-8, hex digits, trimming.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

TEST(Quote, EscapesLikeTheMessagesNeed) {
  // The expected texts are mostly raw strings, so their backslashes stand for themselves. The NUL
  // case passes its length, 5, since a plain literal would end at the NUL. Valid UTF-8 such as
  // U+0085 and U+2028 is still escaped, by code point, while a byte that is not UTF-8 is escaped
  // as \x.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Sync", "\"Sync\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Text, LowerAndFoldHandleNonAscii) {
  // The literal is split because a hex escape takes in every hex digit after it, and the "c" of
  // "clair" is one.
  EXPECT_EQ(toLower("ZELDA \xc3\x89" "clair"), "zelda \xc3\xa9" "clair");
  EXPECT_EQ(toLower("keep\xff"), "keep\xff");
  EXPECT_TRUE(equalFold("Zelda", "zELDA"));
  EXPECT_TRUE(equalFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(equalFold("Zelda", "Zeld"));
  // Two different invalid bytes must stay different and not fold to one replacement character.
  EXPECT_FALSE(equalFold("a\xff", "a\xfe"));
}

TEST(Text, PercentDecodeTakesOnlyWholeEscapes) {
  struct Case {
    std::string in;
    // Both are empty when an escape is cut short or has a digit that is not hex. Decoding runs
    // once: "%25zz" gives "%zz", which is not read again.
    std::optional<std::string> out, form;  // form: with "+" as a space
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%2f%2F%41%00", std::string("//A\0", 4), std::string("//A\0", 4)},
      {"%25zz", "%zz", "%zz"},
      {"save 1%2B2+x.srm", "save 1+2+x.srm", "save 1+2 x.srm"},
      {"++%2b", "+++", "  +"},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
    EXPECT_EQ(percentDecode(c.in, true), c.form) << c.in;
  }
}

// Names that JSON cannot hold go as marked UTF-8 and come back as the same bytes.
TEST(Text, Utf8TextKeepsUtf8AndMarksTheRest) {
  using namespace std::string_literals;
  // A leading NUL marks a text with escapes. In a marked text "%" itself becomes "%25", so
  // decoding is exact; unmarked, it stays as it is. A name that starts with a NUL is marked as
  // well, or its own NUL would be taken for the mark.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"gba/Zelda (USA).srm", "gba/Zelda (USA).srm"},
      {"snes/\xc3\xa9t\xc3\xa9 100%.srm", "snes/\xc3\xa9t\xc3\xa9 100%.srm"},
      {"line\nbreak\0inside"s, "line\nbreak\0inside"s},
      {"", ""},
      {"snes/\xe9t\xe9.srm", "\0snes/%E9t%E9.srm"s},
      {"50%\xff", "\0" "50%25%FF"s},
      {"\xc3", "\0%C3"s},
      {"\0starts with a NUL"s, "\0\0starts with a NUL"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8Text(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(validUtf8(utf8Text(c.bytes))) << c.bytes;
    EXPECT_EQ(textBytes(utf8Text(c.bytes)), c.bytes) << c.bytes;
  }
  // A marked text this program did not write, with a stray "%", is taken as it stands.
  EXPECT_EQ(textBytes("\0" "50%"s), "50%");
}

TEST(Text, HexDigitValueTakesBothCasesAndNothingElse) {
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, values from 128 up turn negative here, which a table lookup inside the
    // function has to cope with.
    const char ch = static_cast<char>(c);
    int want = -1;
    if (auto at = digits.find(ch); at != std::string::npos) want = static_cast<int>(at);
    if (auto at = upper.find(ch); at != std::string::npos) want = 10 + static_cast<int>(at);
    EXPECT_EQ(hexDigitValue(ch), want) << c;
  }
}

TEST(Text, Trimming) {
  EXPECT_EQ(trimTrailingSlashes("https://q.example//"), "https://q.example");
  // Nothing is kept for a root: a text of slashes alone becomes empty.
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("/a/b"), "/a/b");
  EXPECT_EQ(trimSpace(" \t\r\n\f\v 42 x\n"), "42 x");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII white space only
}

}  // namespace
}  // namespace quorvane
