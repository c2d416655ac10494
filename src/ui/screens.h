// The app's two screens, drawn from plain data: the pairing screen while the handheld
// waits to be linked, and the status screen for everything else. Both share a header
// (badge and product name) and a footer of button hints.
//
// Every operation draws on top of a canvas fresh from NewCanvas; lengths are layout
// units of the canvas (see draw.h), so the layout scales with the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/draw.h"

namespace quorvane::ui {

// One button hint of the footer.
struct Hint {
  std::string Button;  // the button's letter, "A" or "B"
  std::string Label;   // what it does, "Sync again"
  bool operator==(const Hint&) const = default;
};

// The content of a status screen.
struct Status {
  std::string Device;               // top right, small; empty: not shown
  std::string Headline;             // large, centred, word-wrapped
  std::optional<Color> Tone;        // the headline's colour; none: Bright
  std::vector<std::string> Lines;   // smaller lines under the headline, each wrapped
  std::string Background;           // one small line near the bottom; empty: not shown
  std::vector<Hint> Hints;          // the footer, left to right
  bool operator==(const Status&) const = default;
};

// The badge with the product's initial and the product name, top left.
void header(Canvas& c);

// The hints along the bottom edge: a key cap with the button's letter, then the label.
// No hints draw nothing.
void footer(Canvas& c, const std::vector<Hint>& hints);

// The pairing screen: the QR code of `link` beside a column that tells the user to
// scan it or to go to `address` and enter `code`, and the hint B "Exit". A link too
// long for a QR code leaves the code out and the column still centred. `note`, when
// not empty, is said in Amber under the code (at most two lines of the column).
void Pairing(Canvas& c, std::string_view code, std::string_view link, std::string_view address,
             std::string_view note = {});

// A rectangle of pixels, [x0, x1) x [y0, y1).
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Box&) const = default;
};

// Where the status screen draws each of its parts on a canvas. Every part stays inside
// its box, and the boxes do not overlap one another nor the header's badge and name.
struct StatusLayout {
  Box device;      // the device name, right of the product name
  Box body;        // the headline and the lines
  Box background;  // the background note (drawn only when there is one)
  Box footer;      // the hints
};
StatusLayout statusLayout(const Canvas& c, bool withBackground);

// The status screen: the device name top right, the headline and lines from a little
// above the middle downward, the background note near the bottom and the hints. Texts
// are kept to their boxes: a device name or a note too long for its line is cut with
// "…", a word too wide for the body is broken, and lines that do not fit under the
// headline (after moving it up as far as the header allows) are left out, the last
// one shown ending in "…".
void StatusScreen(Canvas& c, std::string_view device, std::string_view headline, std::optional<Color> tone,
                  const std::vector<std::string>& lines, std::string_view background, const std::vector<Hint>& hints);

inline void StatusScreen(Canvas& c, const Status& s) {
  StatusScreen(c, s.Device, s.Headline, s.Tone, s.Lines, s.Background, s.Hints);
}

}  // namespace quorvane::ui
