// The two screens, compared pixel for pixel with pictures drawn from the layout's own
// numbers: where each badge, hint, line and code lands at 640x480 and at the other
// screen sizes the app meets.
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/draw.h"
#include "ui/screens.h"

namespace quorvane::ui {
namespace {

constexpr Color badgeGreen{15, 46, 36, 255};
const std::string link = "https://quorvane.com/link?code=K7QP-2XWM";  // a code of 29 modules

// The first pixel that differs, for a readable failure.
::testing::AssertionResult samePixels(const Canvas& got, const Canvas& want) {
  if (got.Width() != want.Width() || got.Height() != want.Height()) {
    return ::testing::AssertionFailure() << "sizes differ";
  }
  for (int y = 0; y < got.Height(); ++y) {
    for (int x = 0; x < got.Width(); ++x) {
      Color g = got.At(x, y), w = want.At(x, y);
      if (g != w) {
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int(g.R) << "," << int(g.G)
                                             << "," << int(g.B) << ", expected " << int(w.R) << "," << int(w.G) << ","
                                             << int(w.B);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct HeaderAt {
  int width, height;
  int badge[4];  // x0, y0, x1, y1
  int letterX, nameX, baseline;
};

void drawHeader(Canvas& c, const HeaderAt& h) {
  c.Rect(h.badge[0], h.badge[1], h.badge[2], h.badge[3], badgeGreen);
  c.Text(h.letterX, h.baseline, "Q", Style::Bold, Green, 18);
  c.Text(h.nameX, h.baseline, "Quorvane", Style::Bold, Bright, 18);
}

const HeaderAt headers[] = {
    {640, 480, {28, 26, 54, 52}, 34, 64, 46},
    {1280, 720, {42, 39, 81, 78}, 51, 96, 69},
    {720, 720, {32, 29, 61, 58}, 39, 72, 52},
    {480, 320, {19, 17, 36, 34}, 23, 43, 30},
};

TEST(Screens, HeaderBadgeLetterAndName) {
  for (const HeaderAt& h : headers) {
    SCOPED_TRACE(::testing::Message() << h.width << "x" << h.height);
    Canvas got = NewCanvas(h.width, h.height), want = NewCanvas(h.width, h.height);
    header(got);
    drawHeader(want, h);
    EXPECT_TRUE(samePixels(got, want));
    // The badge's corners, and the letter's ink inside the badge.
    EXPECT_EQ(got.At(h.badge[0], h.badge[1]), badgeGreen);
    EXPECT_EQ(got.At(h.badge[2] - 1, h.badge[3] - 1), badgeGreen);
    EXPECT_EQ(got.At(h.badge[2], h.badge[1]), Base);
    EXPECT_EQ(got.At(h.badge[0], h.badge[3]), Base);
  }
}

TEST(Screens, FooterKeyCapsButtonsAndLabels) {
  struct FooterAt {
    int width, height;
    int baseline, capTop, capBottom, firstX, cap, labelGap, hintGap;
  };
  const FooterAt cases[] = {
      {640, 480, 454, 436, 460, 28, 24, 8, 26},
      {1280, 720, 681, 654, 690, 42, 36, 12, 39},
      {480, 320, 303, 291, 307, 19, 16, 5, 17},
  };
  const std::vector<Hint> hints = {{"A", "Sync again"}, {"B", "Exit"}};
  for (const FooterAt& f : cases) {
    SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height);
    Canvas got = NewCanvas(f.width, f.height), want = NewCanvas(f.width, f.height);
    footer(got, hints);
    int x = f.firstX;
    for (const Hint& h : hints) {
      want.Rect(x, f.capTop, x + f.cap, f.capBottom, KeyCap);
      want.Text(x + (f.cap - want.TextWidth(h.Button, Style::Bold, 14)) / 2, f.baseline, h.Button, Style::Bold, Bright, 14);
      want.Text(x + f.cap + f.labelGap, f.baseline, h.Label, Style::Regular, Dim, 15);
      x += f.cap + f.labelGap + want.TextWidth(h.Label, Style::Regular, 15) + f.hintGap;
    }
    EXPECT_TRUE(samePixels(got, want));
    EXPECT_EQ(got.At(f.firstX, f.capTop), KeyCap);
    EXPECT_EQ(got.At(f.firstX + f.cap - 1, f.capBottom - 1), KeyCap);
  }
  // At 640x480 the second cap starts 26 pixels after the first label.
  Canvas c = NewCanvas(640, 480);
  footer(c, hints);
  int second = 60 + c.TextWidth("Sync again", Style::Regular, 15) + 26;
  EXPECT_EQ(c.At(second, 436), KeyCap);
  EXPECT_EQ(c.At(second - 1, 436), Base);

  Canvas none = NewCanvas(640, 480);
  footer(none, {});
  EXPECT_TRUE(samePixels(none, NewCanvas(640, 480)));
}

TEST(Screens, StatusScreenAt640x480) {
  const std::string device = "Living-room RG35XX";
  const std::string background = "Syncs in the background, a few seconds after you save.";
  const std::vector<Hint> hints = {{"A", "Sync again"}, {"B", "Exit"}};
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  StatusScreen(got, device, "Up to date", Green, {"12 saves", "Advance Wars syncs when you close it."}, background,
               hints);
  drawHeader(want, headers[0]);
  want.Text(612 - want.TextWidth(device, Style::Regular, 15), 46, device, Style::Regular, Dim, 15);
  want.Centered(200, "Up to date", Style::Bold, Green, 28);
  want.Centered(200 + 41 + 8, "12 saves", Style::Regular, Dim, 16);
  want.Centered(200 + 41 + 8 + 23, "Advance Wars syncs when you close it.", Style::Regular, Dim, 16);
  want.Centered(410, background, Style::Regular, Dim, 14);
  footer(want, hints);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, AHeadlineOfTwoLinesPushesTheLinesDown) {
  // Broken where a 560-pixel line ends: the words up to "isn't" fit, "supported" does not.
  const std::string first = "This handheld's firmware isn't", second = "supported yet on Quorvane";
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  ASSERT_LE(got.TextWidth(first, Style::Bold, 28), 560);
  ASSERT_GT(got.TextWidth(first + " supported", Style::Bold, 28), 560);
  StatusScreen(got, "", first + " " + second, std::nullopt, {"Open Quorvane to sync."}, "", {});
  drawHeader(want, headers[0]);
  // No tone: the headline is Bright. No device, no background, no hints: nothing there.
  want.Centered(200, first, Style::Bold, Bright, 28);
  want.Centered(241, second, Style::Bold, Bright, 28);
  want.Centered(290, "Open Quorvane to sync.", Style::Regular, Dim, 16);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, AnEmptyHeadlineLeavesOnlyItsGap) {
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  StatusScreen(got, "", "", Amber, {"a line"}, "", {});
  drawHeader(want, headers[0]);
  want.Centered(208, "a line", Style::Regular, Dim, 16);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, StatusScreenScalesWithTheCanvas) {
  struct Case {
    HeaderAt header;
    int deviceRight, deviceBaseline, headline, wrapWidth, lineHeight, gap, background;
  };
  const Case cases[] = {
      {headers[1], 1280 - 42, 69, 360 - 60, 1280 - 120, 61, 12, 720 - 105},
      {headers[2], 720 - 32, 52, 360 - 45, 720 - 90, 46, 9, 720 - 79},
      {headers[3], 480 - 19, 31, 160 - 27, 480 - 53, 27, 5, 320 - 47},
  };
  const std::string device = "Salomé's RG35XX Plus";
  const std::string headline = "This handheld was turned off on the website";
  for (const Case& c : cases) {
    int w = c.header.width, h = c.header.height;
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Canvas got = NewCanvas(w, h), want = NewCanvas(w, h);
    StatusScreen(got, device, headline, Amber, {"Open Quorvane again to link it."}, "Background note", {{"B", "Exit"}});
    drawHeader(want, c.header);
    want.Text(c.deviceRight - want.TextWidth(device, Style::Regular, 15), c.deviceBaseline, device, Style::Regular, Dim, 15);
    int y = want.Wrapped(c.headline, c.wrapWidth, headline, Style::Bold, Amber, 28);
    EXPECT_EQ((y - c.headline) % c.lineHeight, 0);
    want.Centered(y + c.gap, "Open Quorvane again to link it.", Style::Regular, Dim, 16);
    want.Centered(c.background, "Background note", Style::Regular, Dim, 14);
    footer(want, {{"B", "Exit"}});
    EXPECT_TRUE(samePixels(got, want));
  }
}

struct PairingAt {
  int width, height;
  int qrSize, qx, qy, side;
  int tx;
  int baselines[6];
};

void drawPairing(Canvas& c, const PairingAt& p, const HeaderAt& h, const std::string& linkText) {
  drawHeader(c, h);
  if (p.side > 0) c.QR(p.qx, p.qy, p.qrSize, linkText);
  c.Text(p.tx, p.baselines[0], "Link this handheld", Style::Bold, Bright, 24);
  c.Text(p.tx, p.baselines[1], "Scan the code with your phone,", Style::Regular, Dim, 15);
  c.Text(p.tx, p.baselines[2], "or go to", Style::Regular, Dim, 15);
  c.Text(p.tx, p.baselines[3], "quorvane.com/link", Style::Bold, Bright, 15);
  c.Text(p.tx, p.baselines[4], "and enter:", Style::Regular, Dim, 15);
  c.Text(p.tx, p.baselines[5], "K7QP-2XWM", Style::Mono, Green, 34);
  footer(c, {{"B", "Exit"}});
}

TEST(Screens, PairingScreen) {
  struct Case {
    PairingAt at;
    HeaderAt header;
  };
  const Case cases[] = {
      {{640, 480, 210, 78, 141, 198, 312, {169, 201, 223, 245, 267, 319}}, headers[0]},
      {{1280, 720, 315, 277, 211, 297, 628, {253, 301, 334, 367, 400, 478}}, headers[1]},
      {{480, 320, 140, 78, 94, 132, 234, {113, 134, 149, 164, 179, 214}}, headers[3]},
  };
  for (const Case& c : cases) {
    const PairingAt& p = c.at;
    SCOPED_TRACE(::testing::Message() << p.width << "x" << p.height);
    Canvas got = NewCanvas(p.width, p.height), want = NewCanvas(p.width, p.height);
    ASSERT_EQ(got.QRSize(p.qrSize, link), p.side);
    Pairing(got, "K7QP-2XWM", link, "quorvane.com/link");
    drawPairing(want, p, c.header, link);
    EXPECT_TRUE(samePixels(got, want));
    // The code's white square starts where the layout puts it.
    EXPECT_EQ(got.At(p.qx, p.qy), QRLight);
    EXPECT_EQ(got.At(p.qx + p.side - 1, p.qy + p.side - 1), QRLight);
    EXPECT_EQ(got.At(p.qx - 1, p.qy), Base);
    EXPECT_EQ(got.At(p.qx + p.side, p.qy + p.side - 1), Base);
  }
}

TEST(Screens, APairingLinkTooLongForACodeLeavesTheColumnCentred) {
  const std::string tooLong = "https://quorvane.com/link?" + std::string(2400, 'x');
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  ASSERT_EQ(got.QRSize(210, tooLong), 0);
  Pairing(got, "K7QP-2XWM", tooLong, "quorvane.com/link");
  // qx = (640 - 36 - 250) / 2 = 177, qy = 240.
  drawPairing(want, {640, 480, 210, 177, 240, 0, 213, {268, 300, 322, 344, 366, 418}}, headers[0], tooLong);
  EXPECT_TRUE(samePixels(got, want));
}

// The developer tool draws every state at every size into PNG files that hold what
// they are named for.
TEST(ScreensTool, WritesEveryStateAtEverySize) {
  testing::TempDir out;
  auto run = testing::runProcess({QUORVANE_SCREENS_EXE, out.path()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string states[] = {"pairing",    "syncing",    "up-to-date", "errors",      "waiting",      "conflicts",
                                "turned-off", "needs-plan", "offline",    "unsupported", "accented-name"};
  const std::pair<int, int> sizes[] = {{640, 480}, {720, 720}, {1280, 720}, {480, 320}};
  std::set<std::string> expected;
  for (const std::string& state : states) {
    for (auto [w, h] : sizes) {
      std::string path = out / (state + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
      expected.insert(path);
      std::string png = testing::readTestFile(path);
      ASSERT_GT(png.size(), 33u) << path;
      EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
      auto be32 = [&](std::size_t at) {
        return static_cast<int>(static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                                static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
      };
      EXPECT_EQ(png.substr(12, 4), "IHDR");
      EXPECT_EQ(be32(16), w) << path;
      EXPECT_EQ(be32(20), h) << path;
    }
  }
  auto listed = testing::splitLines(run.out);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // The pairing picture's code is a code a phone reads.
  ASSERT_EQ(::access("/usr/bin/zbarimg", X_OK), 0) << "zbarimg (zbar-tools) is missing; scripts/setup.sh installs it";
  auto read = testing::runProcess({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sbinary", out / "pairing-480x320.png"});
  EXPECT_EQ(read.out, link);
}

}  // namespace
}  // namespace quorvane::ui
