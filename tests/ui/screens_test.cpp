// The two screens, compared pixel for pixel with pictures drawn from the layout's own
// numbers: where each badge, hint, line and code lands at 640x480 and at the other
// screen sizes the app meets.
#include <unistd.h>

#include <algorithm>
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

// The full picture comparisons demand exact equality, so this must match the badge colour that
// header draws to the last digit. A change of shade there fails the tests built on drawHeader
// until it is changed here too.
constexpr Color badgeGreen{15, 46, 36, 255};
const std::string link = "https://quorvane.com/link?code=K7QP-2XWM";  // a code of 29 modules

// The first pixel that differs, for a readable failure.
::testing::AssertionResult samePixels(const Canvas& got, const Canvas& want) {
  // The loops run over got's size and read want at the same coordinates, so equal sizes have to be
  // settled first.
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

// Places are pixels written out by hand for one canvas size, so a mistake in the layout's scaling
// cannot repeat itself in the expected picture. The badge's x1 and y1 are exclusive: 28 to 54 is
// 26 pixels wide.
struct HeaderAt {
  int width, height;
  int badge[4];  // x0, y0, x1, y1
  int letterX, nameX, baseline;
};

// The badge goes down first because it is opaque and would cover the letter. Places are pixels,
// but the text size 18 is in layout units and scales with the canvas, so c must have the size that
// h was written for.
void drawHeader(Canvas& c, const HeaderAt& h) {
  c.Rect(h.badge[0], h.badge[1], h.badge[2], h.badge[3], badgeGreen);
  c.Text(h.letterX, h.baseline, "Q", Style::Bold, Green, 18);
  c.Text(h.nameX, h.baseline, "Quorvane", Style::Bold, Bright, 18);
}

// Other tests pick rows by index, so keep the order and add new sizes at the end. Corner and size
// are rounded separately: at 480x320 (unit 2/3) the badge's top is 26 * 2/3 = 17 and its height
// also 17, giving 34, where rounding 52 * 2/3 directly would give 35.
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
    // The maximum corner is exclusive. At 640x480 pixel (53, 51) is the badge's last, while (54,
    // 26) just right of it and (28, 52) just below it are background again.
    EXPECT_EQ(got.At(h.badge[2] - 1, h.badge[3] - 1), badgeGreen);
    EXPECT_EQ(got.At(h.badge[2], h.badge[1]), Base);
    EXPECT_EQ(got.At(h.badge[0], h.badge[3]), Base);
  }
}

TEST(Screens, FooterKeyCapsButtonsAndLabels) {
  struct FooterAt {
    int width, height;
    // The footer hangs from the bottom edge. The baseline is 26 units up: 480 - 26 = 454, 720 - 39
    // = 681, 320 - 17 = 303. The cap begins 18 units above the baseline and is 24 units high, so
    // at 480x320 it runs from 303 - 12 = 291 to 291 + 16 = 307.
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
    // The left edge of the next key cap. It moves on by whole pixels, with each gap already
    // rounded in the table, so the second hint shows whether rounding errors pile up.
    int x = f.firstX;
    for (const Hint& h : hints) {
      want.Rect(x, f.capTop, x + f.cap, f.capBottom, KeyCap);
      want.Text(x + (f.cap - want.TextWidth(h.Button, Style::Bold, 14)) / 2, f.baseline, h.Button, Style::Bold, Bright, 14);
      want.Text(x + f.cap + f.labelGap, f.baseline, h.Label, Style::Regular, Dim, 15);
      // The label's width is measured and not written out, so the expected place of the second cap
      // follows the font.
      x += f.cap + f.labelGap + want.TextWidth(h.Label, Style::Regular, 15) + f.hintGap;
    }
    EXPECT_TRUE(samePixels(got, want));
    EXPECT_EQ(got.At(f.firstX, f.capTop), KeyCap);
    EXPECT_EQ(got.At(f.firstX + f.cap - 1, f.capBottom - 1), KeyCap);
  }
  // At 640x480 the second cap starts 26 pixels after the first label.
  Canvas c = NewCanvas(640, 480);
  footer(c, hints);
  // 60 is where the first label starts: 28 for the margin, 24 for the cap and 8 for the gap.
  // Adding the label's width and the 26 between hints gives the second cap's first column.
  int second = 60 + c.TextWidth("Sync again", Style::Regular, 15) + 26;
  EXPECT_EQ(c.At(second, 436), KeyCap);
  EXPECT_EQ(c.At(second - 1, 436), Base);

  // Without hints the footer must leave the canvas untouched, with no bar or background of its
  // own.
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
  // The device name is right-aligned: its pen starts so that the text ends at 612, which is 640
  // less the margin of 28.
  want.Text(612 - want.TextWidth(device, Style::Regular, 15), 46, device, Style::Regular, Dim, 15);
  want.Centered(200, "Up to date", Style::Bold, Green, 28);
  // 41 is the headline's line height, 1.45 * 28 = 40.6 rounded, and 8 the gap after it. Body lines
  // are 1.45 * 16 = 23 apart, so the baselines are 200, 249 and 272.
  want.Centered(200 + 41 + 8, "12 saves", Style::Regular, Dim, 16);
  want.Centered(200 + 41 + 8 + 23, "Advance Wars syncs when you close it.", Style::Regular, Dim, 16);
  want.Centered(410, background, Style::Regular, Dim, 14);
  // The footer is drawn by the function under test itself. Its places are checked against written
  // numbers in the footer test, so here it only has to be present and unchanged.
  footer(want, hints);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, AHeadlineOfTwoLinesPushesTheLinesDown) {
  // Broken where a 560-pixel line ends: the words up to "isn't" fit, "supported" does not.
  const std::string first = "This handheld's firmware isn't", second = "supported yet on Quorvane";
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  // These two checks pin the place where the line breaks. They are fatal because with other font
  // widths the picture below would expect the wrong words on each line.
  ASSERT_LE(got.TextWidth(first, Style::Bold, 28), 560);
  ASSERT_GT(got.TextWidth(first + " supported", Style::Bold, 28), 560);
  StatusScreen(got, "", first + " " + second, std::nullopt, {"Open Quorvane to sync."}, "", {});
  drawHeader(want, headers[0]);
  // No tone: the headline is Bright. No device, no background, no hints: nothing there.
  want.Centered(200, first, Style::Bold, Bright, 28);
  // The second headline line is 41 below the first, and the body follows at 241 + 41 + 8 = 290.
  want.Centered(241, second, Style::Bold, Bright, 28);
  want.Centered(290, "Open Quorvane to sync.", Style::Regular, Dim, 16);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, AnEmptyHeadlineLeavesOnlyItsGap) {
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  StatusScreen(got, "", "", Amber, {"a line"}, "", {});
  drawHeader(want, headers[0]);
  // No headline means no headline lines, so only the gap of 8 is added to 200. Counting the empty
  // text as one line would put this at 249.
  want.Centered(208, "a line", Style::Regular, Dim, 16);
  EXPECT_TRUE(samePixels(got, want));
}

TEST(Screens, StatusScreenScalesWithTheCanvas) {
  struct Case {
    HeaderAt header;
    // Measures in pixels of each canvas. The headline starts 40 units above the middle, the wrap
    // width leaves 40 units on each side, and the background note is 70 units from the bottom. The
    // device name has a baseline of its own: at 480x320 it is 46 * 2/3 = 31, while the product
    // name stands at 30 because its place is added up from rounded parts.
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
    // Wrapped returns the baseline after the last line, which spares the test from knowing how
    // many lines the headline takes. At 1280x720 two lines would give 300 + 2 * 61 = 422, and the
    // body would start at 434.
    int y = want.Wrapped(c.headline, c.wrapWidth, headline, Style::Bold, Amber, 28);
    // Ties that result to the written line height: the headline must have moved down by whole
    // lines of it.
    EXPECT_EQ((y - c.headline) % c.lineHeight, 0);
    want.Centered(y + c.gap, "Open Quorvane again to link it.", Style::Regular, Dim, 16);
    want.Centered(c.background, "Background note", Style::Regular, Dim, 14);
    footer(want, {{"B", "Exit"}});
    EXPECT_TRUE(samePixels(got, want));
  }
}

// qrSize is the size asked for and side the size drawn, smaller because modules are whole pixels:
// 210 / 33 = 6, and 33 * 6 = 198. Code, gap and text column are centred together: (640 - 198 - 36
// - 250) / 2 = 78 for qx, and 78 + 198 + 36 = 312 for tx. The baselines step down from qy by 28,
// 32, 22, 22, 22 and 52 units, each step rounded on its own.
struct PairingAt {
  int width, height;
  int qrSize, qx, qy, side;
  int tx;
  int baselines[6];
};

void drawPairing(Canvas& c, const PairingAt& p, const HeaderAt& h, const std::string& linkText) {
  drawHeader(c, h);
  // A side of 0 stands for a link too long for a code; the text column is then drawn alone.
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
    // The places in the table were worked out from this side, so a code of another size makes the
    // comparison below pointless and the check is fatal.
    ASSERT_EQ(got.QRSize(p.qrSize, link), p.side);
    Pairing(got, "K7QP-2XWM", link, "quorvane.com/link");
    drawPairing(want, p, c.header, link);
    EXPECT_TRUE(samePixels(got, want));
    // The code's white square starts where the layout puts it.
    EXPECT_EQ(got.At(p.qx, p.qy), QRLight);
    // The quiet zone makes the square's corners light, so these four pixels fix its extent without
    // depending on the code's pattern.
    EXPECT_EQ(got.At(p.qx + p.side - 1, p.qy + p.side - 1), QRLight);
    EXPECT_EQ(got.At(p.qx - 1, p.qy), Base);
    EXPECT_EQ(got.At(p.qx + p.side, p.qy + p.side - 1), Base);
  }
}

TEST(Screens, APairingLinkTooLongForACodeLeavesTheColumnCentred) {
  const std::string tooLong = "https://quorvane.com/link?" + std::string(2400, 'x');
  Canvas got = NewCanvas(640, 480), want = NewCanvas(640, 480);
  ASSERT_EQ(got.QRSize(210, tooLong), 0);
  // The missing code takes no width but the gap stays, so the column begins at 177 + 0 + 36 = 213.
  // Its first baseline is 135 + 28 = 163, because the height is still reckoned as that of the size
  // asked for.
  Pairing(got, "K7QP-2XWM", tooLong, "quorvane.com/link");
  // qx = (640 - 36 - 250) / 2 = 177; qy = (480 - 210) / 2 = 135, where the column stands
  // beside a code, clear of the footer.
  drawPairing(want, {640, 480, 210, 177, 135, 0, 213, {163, 195, 217, 239, 261, 313}}, headers[0], tooLong);
  EXPECT_TRUE(samePixels(got, want));
}

// ---------------------------------------------------------------------------------
// Every part in its box, whatever the texts, at every screen size

constexpr std::pair<int, int> screenSizes[] = {{640, 480}, {720, 720}, {1280, 720}, {480, 320}};

// The pixels where `got` differs from `base`, as a count outside `box` (and the first
// of them, for a readable failure) and a count inside.
struct Ink {
  int inside = 0, outside = 0;
  std::string firstOutside;
};
// Both canvases must have the same size. Subtracting base keeps the header from counting as ink,
// and a pixel drawn in the colour already there does not count either. Rows are scanned from the
// top, so firstOutside is the topmost stray pixel, and it stays empty when there is none.
Ink inkAgainst(const Canvas& got, const Canvas& base, const std::vector<Box>& boxes) {
  Ink ink;
  for (int y = 0; y < got.Height(); ++y) {
    for (int x = 0; x < got.Width(); ++x) {
      if (got.At(x, y) == base.At(x, y)) continue;
      bool in = std::ranges::any_of(boxes, [&](const Box& b) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; });
      if (in) {
        ++ink.inside;
      } else if (ink.outside++ == 0) {
        ink.firstOutside = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    }
  }
  return ink;
}

// Boxes exclude their maximum edges, so two that only touch do not overlap: with a.x1 = 10 and
// b.x0 = 10, the test 10 < 10 fails.
bool overlap(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// The header alone: what every other part is drawn over.
Canvas headerOnly(int w, int h) {
  Canvas c = NewCanvas(w, h);
  header(c);
  return c;
}

// The rightmost column the product name inks.
int headerInkRight(const Canvas& c) {
  Canvas blank = NewCanvas(c.Width(), c.Height());
  // Stays -1 on a canvas without ink. The badge counts too, but the name lies to its right and so
  // decides the maximum.
  int right = -1;
  for (int y = 0; y < c.Height(); ++y) {
    for (int x = 0; x < c.Width(); ++x) {
      if (c.At(x, y) != blank.At(x, y)) right = std::max(right, x);
    }
  }
  return right;
}

// Each case is tried at each screen size in three steps. The boxes from statusLayout are checked
// against the screen and one another, then each part is drawn alone and must ink its own box only,
// and at last the whole status is drawn and must ink nothing outside the boxes.
TEST(ScreenLayout, WorstCaseTextsStayInTheirBoxesAtEverySize) {
  const std::string note = "Syncs in the background, a few seconds after you save.";
  const std::vector<Hint> both = {{"A", "Sync again"}, {"B", "Exit"}};
  std::vector<std::string> sevenGames = {"12 saves: 2 sent, 1 received"};
  for (const char* game : {"Advance Wars", "Metroid Fusion", "Pokémon Émeraude", "Golden Sun", "Mother 3",
                           "Castlevania: Aria of Sorrow", "Fire Emblem"}) {
    sevenGames.push_back(std::string(game) + " syncs when you close it.");
  }
  sevenGames.push_back("3 changed here and on another device. Both are kept in your history on the website.");
  // Everything after the first space is one word without white space, so wrapping between words
  // cannot make it fit.
  const std::string request =
      "PROPFIND \"http://127.0.0.1:47311/saves/gba/\":_Failed_to_connect_to_127.0.0.1_port_47311_after_0_ms:_Couldn't";
  struct Case {
    std::string name;
    Status status;
  } cases[] = {
      {"a long device name",
       {"Salomé's extraordinarily long-named RG35XX Plus in the living room upstairs", "Up to date", Green,
        {"120 saves"}, note, both}},
      {"seven games, a line each", {"Pocket", "Up to date", Green, sevenGames, note, both}},
      {"seven games without a note", {"Pocket", "Up to date", Green, sevenGames, "", both}},
      {"a word wider than the screen", {"Pocket", "3 saves didn't sync", Red, {"42 saves", request}, note, both}},
      {"a long headline",
       {"Pocket", "This handheld was turned off on the website, and the website says so at length", Amber,
        {"Link it again to keep syncing."}, note, both}},
      {"a long note",
       {"Pocket", "Up to date", Green, {"3 saves"},
        "Couldn't start background sync because systemctl refused: Failed to enable unit: Unit file quorvane.service "
        "does not exist. Open Quorvane to sync.",
        both}},
      {"everything at once",
       {std::string(80, 'W'), "Waiting for 7 games to close, and a headline that goes on over three lines or more", Amber,
        [&] {
          // The list comes to 19 lines: the 9 of sevenGames, the request, and the 9 again. The
          // second copy is taken from sevenGames and not from lines, since inserting a vector's
          // own range into itself is not allowed.
          std::vector<std::string> lines = sevenGames;
          lines.push_back(request);
          lines.insert(lines.end(), sevenGames.begin(), sevenGames.end());
          return lines;
        }(),
        std::string(300, 'n'), both}},
  };
  for (auto [w, h] : screenSizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " at " << w << "x" << h);
      const Status& st = c.status;
      const bool withNote = !st.Background.empty();
      Canvas probe = NewCanvas(w, h);
      // The layout is given only the canvas and whether there is a note, never the texts. The
      // boxes are therefore fixed before anything is drawn, and the texts have to be cut or
      // wrapped to suit them.
      const StatusLayout l = statusLayout(probe, withNote);
      const Canvas base = headerOnly(w, h);

      // The boxes lie on the screen, apart from one another and from the product name.
      std::vector<Box> boxes = {l.device, l.body, l.footer};
      if (withNote) boxes.push_back(l.background);
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_GE(boxes[i].x0, 0);
        EXPECT_GE(boxes[i].y0, 0);
        EXPECT_LE(boxes[i].x1, w);
        EXPECT_LE(boxes[i].y1, h);
        for (std::size_t j = i + 1; j < boxes.size(); ++j) EXPECT_FALSE(overlap(boxes[i], boxes[j])) << i << " and " << j;
      }
      // Strictly greater, because the ink's rightmost column is itself inked and the box's x0 is
      // the first column the device name may use.
      EXPECT_GT(l.device.x0, headerInkRight(base)) << "the device name could reach the product name";
      EXPECT_GE(l.body.y0, l.device.y1);

      // Each part, drawn alone over the header, inks only its own box. (A note of one
      // space keeps the note's box in the layout while drawing nothing.)
      struct Part {
        const char* name;
        Status alone;
        Box box;
      } parts[] = {
          {"device", {st.Device, "", std::nullopt, {}, "", {}}, l.device},
          {"body", {"", st.Headline, st.Tone, st.Lines, withNote ? " " : "", {}}, l.body},
          {"note", {"", "", std::nullopt, {}, st.Background, {}}, l.background},
          {"footer", {"", "", std::nullopt, {}, "", st.Hints}, l.footer},
      };
      for (const Part& part : parts) {
        // Without a note this part would draw nothing and fail the check for ink inside the box.
        if (std::string_view(part.name) == "note" && !withNote) continue;
        Canvas got = NewCanvas(w, h);
        StatusScreen(got, part.alone);
        Ink ink = inkAgainst(got, base, {part.box});
        EXPECT_EQ(ink.outside, 0) << part.name << " inks outside its box, first at " << ink.firstOutside;
        // Keeps the check above from passing merely because the part was not drawn at all.
        EXPECT_GT(ink.inside, 0) << part.name << " drew nothing";
      }
      // And all of it together: nothing anywhere else.
      Canvas whole = NewCanvas(w, h);
      StatusScreen(whole, st);
      Ink ink = inkAgainst(whole, base, boxes);
      EXPECT_EQ(ink.outside, 0) << "ink outside every box, first at " << ink.firstOutside;
    }
  }
}

// A device name that fits is drawn whole at the right margin; one that does not is cut
// with "…" where the room ends.
TEST(ScreenLayout, ALongDeviceNameIsCutToTheRoomThereIs) {
  const std::string name = "Salomé's extraordinarily long-named RG35XX Plus in the living room upstairs";
  for (auto [w, h] : screenSizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Canvas got = NewCanvas(w, h), want = NewCanvas(w, h);
    StatusScreen(got, name, "", std::nullopt, {}, "", {});
    const Box box = statusLayout(got, false).device;
    // The expected cut comes from Fit with the box's width as its limit. What is tested here is
    // that the screen uses that room and aligns the result to the box's right edge; how Fit cuts
    // is tested with the canvas.
    std::string shown = want.Fit(name, Style::Regular, 15, box.x1 - box.x0);
    // Only the widest screen has the room.
    EXPECT_EQ(shown == name, w == 1280);
    if (shown != name) {
      EXPECT_TRUE(shown.ends_with("…"));
    }
    header(want);
    want.Text(box.x1 - want.TextWidth(shown, Style::Regular, 15), want.U(46), shown, Style::Regular, Dim, 15);
    EXPECT_TRUE(samePixels(got, want));
  }
}

// The note under the pairing code says why nothing happens while the service is out of
// reach: in Amber, in the column, below the code and clear of the footer.
TEST(ScreenLayout, APairingNoteSitsUnderTheCodeInTheColumn) {
  const std::string note = "Quorvane isn't working right now. Trying again…";
  const std::string tooLong = "https://quorvane.com/link?" + std::string(2400, 'x');
  for (auto [w, h] : screenSizes) {
    for (const std::string& linkText : {link, tooLong}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << (linkText == link ? "" : " without a code"));
      // The two pictures differ only in the note argument, so their difference is the note's ink.
      // If the note pushed other parts about, those would show up as ink outside the column.
      Canvas without = NewCanvas(w, h), with = NewCanvas(w, h);
      Pairing(without, "K7QP-2XWM", linkText, "quorvane.com/link");
      Pairing(with, "K7QP-2XWM", linkText, "quorvane.com/link", note);
      const int side = with.QRSize(with.U(210), linkText);
      const int qx = (w - side - with.U(36) - with.U(250)) / 2;
      // Without a code side is 0, and the size asked for takes its place so that the column keeps
      // its height on the screen.
      const int qy = (h - (side > 0 ? side : with.U(210))) / 2;
      // The six baseline steps are summed before rounding, which can differ by a pixel from
      // rounding each: at 480x320 this is 94 + 119 = 213, where the pairing table has 214. The 8
      // units added below cover that.
      const int codeBaseline = qy + with.U(28 + 32 + 22 * 3 + 52);
      const int tx = qx + side + with.U(36);
      // A glyph may reach a pixel left of its pen ("Q" does).
      const Box column{tx - 1, codeBaseline + with.U(8), tx + with.U(250), h - with.U(44)};
      Ink ink = inkAgainst(with, without, {column});
      EXPECT_EQ(ink.outside, 0) << "first at " << ink.firstOutside;
      EXPECT_GT(ink.inside, 0) << "no note drawn";
      // Letter edges blend with the background, so not every inked pixel has the tone. One fully
      // covered pixel of exactly Amber is enough, and both loops stop there.
      bool amber = false;
      for (int y = column.y0; y < column.y1 && !amber; ++y) {
        for (int x = column.x0; x < column.x1 && !amber; ++x) amber = with.At(x, y) == Amber;
      }
      EXPECT_TRUE(amber);
    }
  }
}

// The developer tool draws every state at every size into PNG files that hold what
// they are named for.
TEST(ScreensTool, WritesEveryStateAtEverySize) {
  testing::TempDir out;
  auto run = testing::runProcess({QUORVANE_SCREENS_EXE, out.path()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string states[] = {"pairing",      "pairing-retrying", "syncing",          "waiting-for-background-sync",
                                "up-to-date",   "errors",           "storage-full",     "waiting",
                                "conflicts",    "turned-off",       "needs-plan",       "offline",
                                "service-failing", "card-full",     "clock-wrong",      "states-caution",   "unsupported",
                                "accented-name", "long-device-name"};
  const std::pair<int, int> sizes[] = {{640, 480}, {720, 720}, {1280, 720}, {480, 320}};
  std::set<std::string> expected;
  for (const std::string& state : states) {
    for (auto [w, h] : sizes) {
      std::string path = out / (state + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
      expected.insert(path);
      std::string png = testing::readTestFile(path);
      // A PNG begins with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the
      // fixed offsets read below are within the string.
      ASSERT_GT(png.size(), 33u) << path;
      EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
      // PNG numbers are big-endian. The casts matter where char is signed: 640 is 0x0280, and its
      // last byte 0x80 would otherwise become negative and spoil the result.
      auto be32 = [&](std::size_t at) {
        return static_cast<int>(static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                                static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
      };
      EXPECT_EQ(png.substr(12, 4), "IHDR");
      // The signature and the chunk's length and type take 16 bytes, so the width is at 16 and the
      // height at 20.
      EXPECT_EQ(be32(16), w) << path;
      EXPECT_EQ(be32(20), h) << path;
    }
  }
  auto listed = testing::splitLines(run.out);
  // The tool prints the path of each picture on a line. Comparing sets ignores their order but
  // catches a state or size that is missing here or there, so a new state must be added to the
  // list above.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // The pairing picture's code is a code a phone reads.
  ASSERT_EQ(::access("/usr/bin/zbarimg", X_OK), 0) << "zbarimg (zbar-tools) is missing; scripts/setup.sh installs it";
  // The smallest screen is the hardest to read, with modules of only 4 pixels. With -Sbinary the
  // output has no line break added, so it can be compared with the link as it is.
  auto read = testing::runProcess({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sbinary", out / "pairing-480x320.png"});
  EXPECT_EQ(read.out, link);
}

}  // namespace
}  // namespace quorvane::ui
