// The canvas: units, fills and rectangles, text with the embedded fonts, word wrapping
// and QR codes, checked on the pixels drawn. QR codes are read back with zbarimg.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/draw.h"
#include "ui/png.h"
#include "ui/screens.h"

namespace quorvane::ui {
namespace {

using testing::TempDir;

// How many pixels of the canvas differ from Base: the ink of what was drawn.
int inked(const Canvas& c) {
  int n = 0;
  for (int y = 0; y < c.Height(); ++y) {
    for (int x = 0; x < c.Width(); ++x) n += c.At(x, y) != Base;
  }
  return n;
}

// Text sizes are layout units: only a canvas of the reference size draws them at
// their own number of pixels.
Canvas screen() { return NewCanvas(640, 480); }

bool samePixels(const Canvas& a, const Canvas& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::equal(a.Pix().begin(), a.Pix().end(), b.Pix().begin());
}

// The leftmost and rightmost inked columns, or {-1, -1} for a blank canvas.
std::pair<int, int> inkColumns(const Canvas& c) {
  int first = -1, last = -1;
  for (int x = 0; x < c.Width(); ++x) {
    for (int y = 0; y < c.Height(); ++y) {
      if (c.At(x, y) != Base) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  }
  return {first, last};
}

// ---------------------------------------------------------------------------------
// Units and plain drawing

TEST(Canvas, UnitsFollowTheReferenceScreen) {
  struct Case {
    int width, height;
    double unit;
    std::vector<std::pair<double, int>> u;  // U(v) = pixels
  };
  const Case cases[] = {
      {640, 480, 1.0, {{28, 28}, {1.45 * 28, 41}, {1.45 * 16, 23}, {0.5, 1}, {0.49, 0}}},
      {1280, 720, 1.5, {{26, 39}, {210, 315}}},
      {720, 720, 1.125, {{28, 32}}},
      {480, 320, 320.0 / 480, {{26, 17}, {80, 53}}},
      {641, 480, 1.0, {{28, 28}}},  // 3 * 641 / 4 = 480 in whole pixels
      {639, 480, 479.0 / 480, {{480, 479}}},  // width-limited
      {1, 1, 0.0, {{28, 0}, {1e9, 0}}},
      {0, 0, 0.0, {}},
      {-5, 10, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    Canvas canvas = NewCanvas(c.width, c.height);
    EXPECT_DOUBLE_EQ(canvas.unit(), c.unit);
    for (auto [v, px] : c.u) EXPECT_EQ(canvas.U(v), px) << "U(" << v << ")";
    ASSERT_EQ(canvas.Pix().size(), static_cast<std::size_t>(canvas.Width()) * canvas.Height() * 4);
    ASSERT_EQ(canvas.Stride(), 4 * canvas.Width());
    EXPECT_EQ(inked(canvas), 0);
  }
  Canvas c = NewCanvas(640, 480);
  EXPECT_EQ(c.At(639, 479), (Color{9, 9, 11, 255}));
}

TEST(Canvas, RectanglesIncludeTheMinimumCornerExcludeTheMaximumAndClip) {
  Canvas c = NewCanvas(6, 4);
  c.Rect(1, 1, 3, 2, Red);
  c.Rect(4, -10, 100, 1, Green);  // clipped at the top and the right
  c.Rect(-3, 3, 0, 100, Amber);   // entirely left of the image
  c.Rect(2, 2, 2, 4, Amber);      // empty
  const char* expected[] = {
      "....GG",
      ".RR...",
      "......",
      "......",
  };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      Color want = expected[y][x] == 'R' ? Red : expected[y][x] == 'G' ? Green : Base;
      EXPECT_EQ(c.At(x, y), want) << "(" << x << ", " << y << ")";
    }
  }
}

TEST(Canvas, RectanglesCompositeOverWhatIsThereAndFillReplaces) {
  Canvas c = NewCanvas(2, 1);
  c.Rect(0, 0, 1, 1, Color{255, 255, 255, 0});
  EXPECT_EQ(c.At(0, 0), Base) << "a transparent colour changed the pixel";
  c.Rect(0, 0, 1, 1, Color{255, 0, 0, 128});
  Color half = c.At(0, 0);
  EXPECT_EQ(half.R, 132);  // 9 + (255 - 9) / 2, rounded
  EXPECT_EQ(half.G, 4);
  EXPECT_EQ(half.A, 255);
  c.Fill(Color{1, 2, 3, 4});
  EXPECT_EQ(c.At(0, 0), (Color{1, 2, 3, 4}));
  EXPECT_EQ(c.At(1, 0), (Color{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------
// Text

TEST(DrawText, KerningMakesPairsNarrowerThanTheirAdvances) {
  Canvas c = NewCanvas(640, 480);
  for (Style style : {Style::Regular, Style::Bold}) {
    for (const char* pair : {"AV", "To", "LT", "Yo"}) {
      SCOPED_TRACE(pair);
      std::string a(pair, 1), b(pair + 1, 1);
      EXPECT_LT(c.TextWidth(pair, style, 28), c.TextWidth(a, style, 28) + c.TextWidth(b, style, 28));
    }
  }
  // The monospaced font has no kerning: every advance is the same.
  EXPECT_EQ(c.TextWidth("AV", Style::Mono, 34), 2 * c.TextWidth("A", Style::Mono, 34));
  EXPECT_EQ(c.TextWidth("K7QP-2XWM", Style::Mono, 34), 9 * c.TextWidth("W", Style::Mono, 34));
  EXPECT_EQ(c.TextWidth("", Style::Bold, 28), 0);
}

TEST(DrawText, TextDrawsWhereTextWidthSaysThePenIs) {
  // A bar after the text lands where the pen stood: drawing text and bar together is
  // the same as drawing the text and then the bar TextWidth further on.
  for (const char* text : {"AVAVA", "Wave To", "Quorvane", "Pokémon Émeraude", "1 saves didn't sync", "K7QP-2XWM"}) {
    for (Style style : {Style::Regular, Style::Bold, Style::Mono}) {
      for (double size : {14.0, 15.0, 28.0}) {
        SCOPED_TRACE(::testing::Message() << text << " style " << int(style) << " size " << size);
        Canvas together = screen(), apart = screen();
        std::string withBar = std::string(text) + "|";
        ASSERT_EQ(together.TextWidth(withBar, style, size),
                  together.TextWidth(text, style, size) + together.TextWidth("|", style, size))
            << "the font kerns against the bar; pick another end mark";
        together.Text(5, 40, withBar, style, Bright, size);
        apart.Text(5, 40, text, style, Bright, size);
        apart.Text(5 + apart.TextWidth(text, style, size), 40, "|", style, Bright, size);
        EXPECT_TRUE(samePixels(together, apart));
      }
    }
  }
}

TEST(DrawText, TextAppliesTheKerning) {
  Canvas kerned = screen(), unkerned = screen();
  kerned.Text(10, 40, "AV", Style::Regular, Bright, 28);
  unkerned.Text(10, 40, "A", Style::Regular, Bright, 28);
  unkerned.Text(10 + unkerned.TextWidth("A", Style::Regular, 28), 40, "V", Style::Regular, Bright, 28);
  EXPECT_LT(inkColumns(kerned).second, inkColumns(unkerned).second);
}

TEST(DrawText, FullyCoveredPixelsHaveExactlyTheColour) {
  for (Color col : {Bright, Dim, Green, Amber, Red}) {
    Canvas c = screen();
    c.Text(10, 40, "HIll", Style::Bold, col, 28);
    int exact = 0;
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 200; ++x) {
        Color p = c.At(x, y);
        exact += p == col;
        EXPECT_EQ(p.A, 255);
      }
    }
    // Hinted stems of H, I and l are whole pixels of the colour; only the edges blend.
    EXPECT_GT(exact, 200);
  }
}

TEST(DrawText, BrokenUtf8DrawsTheValidCharactersOnly) {
  struct Case {
    std::string broken, clean;
  };
  const Case cases[] = {
      {"caf\xc3", "caf"},                        // cut inside é
      {"a\xff" "b", "ab"},                       // a byte that never starts a character
      {"\xe2\x80", ""},                          // an ellipsis cut after two of its three bytes
      {"x\x80\x80y", "xy"},                      // continuation bytes without a start
      {"\xc0\xaf" "ok", "ok"},                   // an overlong slash
      {"\xed\xa0\x80z", "z"},                    // a surrogate
      {"\xf4\x90\x80\x80q", "q"},                // beyond U+10FFFF
      {"Syncing\xe2\x80\xa6", "Syncing\xe2\x80\xa6"},
      {"Pok\xc3\xa9mon \xc3", "Pok\xc3\xa9mon "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.broken));
    Canvas broken = screen(), clean = screen();
    broken.Text(4, 35, c.broken, Style::Regular, Bright, 20);
    clean.Text(4, 35, c.clean, Style::Regular, Bright, 20);
    EXPECT_TRUE(samePixels(broken, clean));
    EXPECT_EQ(broken.TextWidth(c.broken, Style::Regular, 20), clean.TextWidth(c.clean, Style::Regular, 20));
  }
}

TEST(DrawText, ACharacterCutAtTheEndOfTheTextIsNotReadPastIt) {
  // The text's bytes end inside é; the bytes that would complete it lie beyond the
  // view, in memory of the same allocation, and must not be drawn.
  std::string buffer = "caf\xc3\xa9";
  std::string_view text(buffer.data(), 4);
  Canvas cut = screen(), clean = screen();
  cut.Text(4, 35, text, Style::Regular, Bright, 20);
  clean.Text(4, 35, "caf", Style::Regular, Bright, 20);
  EXPECT_TRUE(samePixels(cut, clean));
  // And an allocation of exactly those bytes, for the address sanitizer to guard.
  auto exact = std::make_unique<char[]>(4);
  std::memcpy(exact.get(), "caf\xc3", 4);
  Canvas guarded = screen();
  guarded.Text(4, 35, std::string_view(exact.get(), 4), Style::Regular, Bright, 20);
  EXPECT_TRUE(samePixels(guarded, clean));
}

TEST(DrawText, SizesWithTheSamePixelSizeDrawAlike) {
  Canvas a = screen(), b = screen(), c = screen();
  a.Text(2, 30, "Sync again", Style::Regular, Dim, 15);
  b.Text(2, 30, "Sync again", Style::Regular, Dim, 15.2);
  c.Text(2, 30, "Sync again", Style::Regular, Dim, 15.6);  // 16 pixels
  EXPECT_TRUE(samePixels(a, b));
  EXPECT_FALSE(samePixels(a, c));
}

TEST(DrawText, TextIsClippedAtEveryEdge) {
  Canvas c = screen();
  c.Text(-30, 20, "Quorvane", Style::Bold, Bright, 28);        // cut at the left
  c.Text(600, 100, "Quorvane", Style::Bold, Bright, 28);       // at the right
  c.Text(300, 5, "Quorvane", Style::Bold, Bright, 28);         // at the top
  c.Text(300, 490, "gjpqy", Style::Bold, Bright, 28);          // only descenders reach in
  c.Text(-1000000, 2000000000, "x", Style::Bold, Bright, 28);  // far outside
  c.Text(2147483600, -2147483600, "xyz", Style::Bold, Bright, 28);
  EXPECT_EQ(inkColumns(c).first, 0);
  EXPECT_EQ(inkColumns(c).second, 639);
  bool top = false, bottom = false;
  for (int x = 0; x < 640; ++x) {
    top = top || c.At(x, 0) != Base;
    bottom = bottom || c.At(x, 479) != Base;
  }
  EXPECT_TRUE(top);
  EXPECT_TRUE(bottom);
}

TEST(DrawText, ACanvasWithUnitZeroDrawsNothing) {
  Canvas c = NewCanvas(1, 1);
  c.Text(0, 0, "Quorvane", Style::Bold, Bright, 18);
  c.Centered(0, "Quorvane", Style::Bold, Bright, 18);
  EXPECT_EQ(c.Wrapped(0, 0, "Two words", Style::Bold, Bright, 28), 0);
  EXPECT_EQ(c.TextWidth("Quorvane", Style::Bold, 18), 0);
  StatusScreen(c, "Device", "Headline", Amber, {"a line"}, "background", {{"A", "Sync again"}});
  EXPECT_EQ(c.At(0, 0), Base);
  Pairing(c, "K7QP-2XWM", "https://quorvane.com/link", "quorvane.com/link");  // a QR module may cover it
  Canvas empty = NewCanvas(0, 0);
  empty.Text(0, 0, "x", Style::Bold, Bright, 18);
  empty.QR(0, 0, 100, "x");
  StatusScreen(empty, "Device", "Headline", Amber, {"a line"}, "background", {{"A", "Sync again"}});
}

// ---------------------------------------------------------------------------------
// Centred and wrapped text

TEST(DrawText, CenteredRoundsTowardZeroAlsoWhenTheTextIsWiderThanTheCanvas) {
  const char* text = "Pok\xc3\xa9mon \xc3\x89" "dition Rouge Feu, les L\xc3\xa9gendes de l'\xc3\x8e" "le";
  bool oddOverflow = false;
  for (int width : {640, 641, 642}) {
    SCOPED_TRACE(width);
    Canvas c = NewCanvas(width, 480), expected = NewCanvas(width, 480);
    int w = c.TextWidth(text, Style::Bold, 28);
    c.Centered(40, text, Style::Bold, Amber, 28);
    // C++ division drops the remainder toward zero: for an odd overflow that is one
    // pixel right of where flooring would put the text.
    expected.Text((width - w) / 2, 40, text, Style::Bold, Amber, 28);
    EXPECT_TRUE(samePixels(c, expected));
    oddOverflow = oddOverflow || (width < w && (w - width) % 2 == 1);
  }
  EXPECT_TRUE(oddOverflow) << "no width left an odd number of pixels of overflow";
}

TEST(DrawText, WrappedBreaksBetweenWordsAndCentresEachLine) {
  Canvas probe = screen();
  auto width = [&](const char* s) { return probe.TextWidth(s, Style::Regular, 16); };
  struct Case {
    const char* name;
    std::string text;
    int maxWidth;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", 560, {}},
      {"only white space", " \t\n  ", 560, {}},
      {"one line", "12 saves: 2 sent, 1 received", 560, {"12 saves: 2 sent, 1 received"}},
      {"white space runs and line breaks join words", "  one\n\ntwo\tthree  ", 560, {"one two three"}},
      {"a width equal to the line fits", "Open Quorvane again", width("Open Quorvane again"), {"Open Quorvane again"}},
      {"one pixel less does not", "Open Quorvane again", width("Open Quorvane again") - 1, {"Open Quorvane", "again"}},
      {"width zero: a word a line", "a bb ccc", 0, {"a", "bb", "ccc"}},
      {"a word wider than the line has its own", "on gba/Pokemon_Emerald_Version_USA_Europe.srm failed", 150,
       {"on", "gba/Pokemon_Emerald_Version_USA_Europe.srm", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas got = NewCanvas(640, 480), expected = NewCanvas(640, 480);
    int after = got.Wrapped(100, c.maxWidth, c.text, Style::Regular, Dim, 16);
    int y = 100;
    for (const std::string& line : c.lines) {
      expected.Centered(y, line, Style::Regular, Dim, 16);
      y += 23;  // U(1.45 * 16)
    }
    EXPECT_EQ(after, 100 + 23 * static_cast<int>(c.lines.size()));
    EXPECT_TRUE(samePixels(got, expected));
  }
}

TEST(DrawText, BrokenWordsAndFittedTextsStayWithinTheirWidth) {
  Canvas c = screen();
  const std::string word = "PROPFIND_\"http://127.0.0.1:47311/saves/gba/Pokémon_Émeraude_(France).srm\":_Failed";
  for (int maxWidth : {40, 97, 150, 333}) {
    SCOPED_TRACE(maxWidth);
    std::vector<std::string> lines = c.WrapLines(maxWidth, "on " + word + " failed", Style::Regular, 16, true);
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(c.TextWidth(line, Style::Regular, 16), maxWidth) << line;
      EXPECT_TRUE(line.empty() || (static_cast<unsigned char>(line.front()) & 0xC0) != 0x80) << "a character was split";
      joined += line + "|";
    }
    // Nothing lost, nothing added: the words in order, the long one in pieces.
    std::string flat;
    for (char ch : joined) {
      if (ch != '|' && ch != ' ') flat += ch;
    }
    EXPECT_EQ(flat, "on" + word + "failed");
    // Without breaking, the long word keeps a line of its own, wider than the rest.
    EXPECT_THAT(c.WrapLines(maxWidth, "on " + word + " failed", Style::Regular, 16), ::testing::Contains(word));

    std::string fitted = c.Fit(word, Style::Regular, 16, maxWidth);
    EXPECT_LE(c.TextWidth(fitted, Style::Regular, 16), maxWidth);
    ASSERT_TRUE(fitted.ends_with("…")) << fitted;
    std::string kept = fitted.substr(0, fitted.size() - std::string("…").size());
    EXPECT_TRUE(word.starts_with(kept));
    // As much as fits: one more character would not.
    EXPECT_GT(c.TextWidth(word.substr(0, kept.size() + 1) + "…", Style::Regular, 16), maxWidth);
  }
  EXPECT_EQ(c.Fit("Pocket", Style::Regular, 16, 1000), "Pocket");
  EXPECT_EQ(c.Fit("Pocket", Style::Regular, 16, 2), "") << "not even the ellipsis fits";
}

// ---------------------------------------------------------------------------------
// QR codes

// The QR code's modules as read from the canvas: true for black. The code's white
// square starts at (x, y) and has modules of m pixels, each checked to be one colour.
struct ReadCode {
  int modules = 0;
  std::vector<std::vector<bool>> dark;
};

ReadCode readCode(const Canvas& c, int x, int y, int side, int m) {
  ReadCode code;
  int n = side / m;
  code.modules = n - 4;
  for (int i = 0; i < n; ++i) {
    std::vector<bool> row;
    for (int j = 0; j < n; ++j) {
      Color first = c.At(x + j * m, y + i * m);
      EXPECT_TRUE(first == QRLight || first == QRDark) << "module " << j << "," << i;
      for (int dy = 0; dy < m; ++dy) {
        for (int dx = 0; dx < m; ++dx) EXPECT_EQ(c.At(x + j * m + dx, y + i * m + dy), first);
      }
      bool isDark = first == QRDark;
      if (i < 2 || j < 2 || i >= n - 2 || j >= n - 2) {
        EXPECT_FALSE(isDark) << "quiet zone module " << j << "," << i << " is dark";
      } else {
        row.push_back(isDark);
      }
    }
    if (!row.empty()) code.dark.push_back(row);
  }
  return code;
}

// The error-correction level from the format bits beside the top-left finder: 0 is
// M, 1 L, 2 H, 3 Q.
int eccLevel(const ReadCode& code) {
  auto bit = [&](int x, int y) { return code.dark[y][x] ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= bit(8, i) << i;
  bits |= bit(8, 7) << 6;
  bits |= bit(8, 8) << 7;
  bits |= bit(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= bit(14 - i, 8) << i;
  return (bits ^ 0x5412) >> 13;
}

std::string zbarimg() {
  for (const char* p : {"/usr/bin/zbarimg", "/usr/local/bin/zbarimg"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(QRCode, ModulesQuietZoneAndSizeFollowTheSizeAsked) {
  const std::string link = "https://quorvane.com/link?code=K7QP-2XWM";  // version 3: 29 modules
  struct Case {
    int size, side, module;
  };
  const Case cases[] = {
      {210, 198, 6},  // 33 x 6
      {315, 297, 9},
      {140, 132, 4},
      {33, 33, 1},
      {10, 33, 1},  // smaller than the code: modules of one pixel, larger than asked
      {0, 33, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Canvas canvas = NewCanvas(400, 400);
    ASSERT_EQ(canvas.QRSize(c.size, link), c.side);
    canvas.QR(20, 30, c.size, link);
    ReadCode code = readCode(canvas, 20, 30, c.side, c.module);
    EXPECT_EQ(code.modules, 29);
    // Nothing outside the square.
    EXPECT_EQ(canvas.At(19, 30), Base);
    EXPECT_EQ(canvas.At(20 + c.side, 30), Base);
    EXPECT_EQ(canvas.At(20, 30 + c.side), Base);
    EXPECT_EQ(canvas.At(20, 29), Base);
    // The top-left finder: a dark 7 x 7 ring right inside the quiet zone.
    for (int k = 0; k < 7; ++k) {
      EXPECT_TRUE(code.dark[0][k]);
      EXPECT_TRUE(code.dark[k][0]);
      EXPECT_TRUE(code.dark[6][k]);
    }
    EXPECT_FALSE(code.dark[1][1]);
    EXPECT_TRUE(code.dark[3][3]);
  }
}

TEST(QRCode, LevelMInTheSmallestVersionEvenWhenAHigherLevelWouldFit) {
  struct Case {
    std::string text;
    int modules;
  };
  const Case cases[] = {
      {"HELLO", 21},  // fits version 1 even at level H, where a boosting encoder would take it
      {"https://quorvane.com/link", 25},                // 25 bytes: version 2 at M (version 2 at H holds 16)
      {"https://quorvane.com/link?code=K7QP-2XWM", 29},  // 40 bytes: version 3
      {"0123456789012345678901234567890123", 21},       // 34 digits: version 1 at M
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Canvas canvas = NewCanvas(400, 400);
    int side = canvas.QRSize(300, c.text);
    canvas.QR(0, 0, 300, c.text);
    ReadCode code = readCode(canvas, 0, 0, side, side / (c.modules + 4));
    ASSERT_EQ(code.modules, c.modules);
    EXPECT_EQ(eccLevel(code), 0) << "not level M";
  }
}

TEST(QRCode, ATextTooLongForAnyVersionDrawsNothing) {
  Canvas c = NewCanvas(200, 200);
  // Version 40 at level M holds 2331 bytes.
  EXPECT_EQ(c.QRSize(181, std::string(2331, 'a')), 181);
  EXPECT_EQ(c.QRSize(181, std::string(2332, 'a')), 0);
  c.QR(0, 0, 181, std::string(2332, 'a'));
  EXPECT_EQ(inked(c), 0);
}

TEST(QRCode, DecodesBackToTheText) {
  std::string reader = zbarimg();
  ASSERT_FALSE(reader.empty()) << "zbarimg (zbar-tools) is missing; scripts/setup.sh installs it";
  TempDir dir;
  const std::string texts[] = {
      "https://quorvane.com/link?code=K7QP-2XWM",
      "http://192.168.1.10:8080/link",
      "HTTPS://QUORVANE.COM/LINK",
      "0123456789",
      "https://quorvane.com/link?name=Salom\xc3\xa9",
      std::string("a\0b", 3),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // On the screen's background, as the pairing screen draws it.
    Canvas c = NewCanvas(320, 240);
    int side = c.QRSize(200, text);
    c.QR((320 - side) / 2, (240 - side) / 2, 200, text);
    std::string png = dir / "code.png";
    ASSERT_TRUE(WritePng(png, c).has_value());
    auto read = testing::runProcess({reader, "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", png});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, text);  // binary: the bytes as they were, no line added
  }
}

// ---------------------------------------------------------------------------------
// Fonts shared between threads

TEST(Fonts, CanvasesOnSeveralThreadsDrawAsOneThreadDoes) {
  // The first text of the process is drawn by four threads at once, so the fonts are
  // parsed while others wait for them.
  auto draw = [](int i) {
    Canvas c = NewCanvas(480 + 160 * (i % 2), 320 + 160 * (i % 2));
    StatusScreen(c, "Salomé's RG35XX", "3 saves didn't sync", Red,
                 {"42 saves: 1 sent", "gba/Pokemon Émeraude.srm: Quorvane answered 500"}, "", {{"A", "Sync again"}});
    return c;
  };
  std::vector<std::optional<Canvas>> results(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = draw(i); });
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_TRUE(samePixels(*results[i], draw(i)));
  }
}

}  // namespace
}  // namespace quorvane::ui
