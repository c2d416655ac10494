#include "ui/screens.h"

namespace quorvane::ui {
namespace {

// The badge's dark green appears nowhere else, so it is not part of the palette.
constexpr Color badgeGreen{15, 46, 36, 255};

}  // namespace

void header(Canvas& c) {
  int left = c.U(28), top = c.U(26), side = c.U(26);
  c.Rect(left, top, left + side, 2 * side, badgeGreen);
  int baseline = top + c.U(20);
  // The letter sits at a fixed offset in the badge; measuring it would move it with
  // every hinting change.
  c.Text(left + c.U(6), baseline, "Q", Style::Bold, Green, 18);
  c.Text(left + side + c.U(10), baseline, "Quorvane", Style::Bold, Bright, 18);
}

void footer(Canvas& c, const std::vector<Hint>& hints) {
  int y = c.Height() - c.U(26);
  int x = c.U(28);
  int cap = c.U(24);
  for (const Hint& h : hints) {
    c.Rect(x, y + c.U(6) - cap, x + cap, y + c.U(6), KeyCap);
    c.Text(x + (cap - c.TextWidth(h.Button, Style::Bold, 14)) / 2, y, h.Button, Style::Bold, Bright, 14);
    c.Text(x + cap + c.U(8), y, h.Label, Style::Regular, Dim, 15);
    x += cap + c.U(8) + c.TextWidth(h.Label, Style::Regular, 15) + c.U(26);
  }
}

void Pairing(Canvas& c, std::string_view code, std::string_view link, std::string_view address) {
  header(c);
  int side = c.QRSize(c.U(210), link);
  int gap = c.U(36);
  int qx = (c.Width() - side - gap - c.U(250)) / 2;
  int qy = (c.Height() - side) / 2;
  c.QR(qx, qy, c.U(210), link);

  int tx = qx + side + gap;
  int ty = qy + c.U(28);
  c.Text(tx, ty, "Link this handheld", Style::Bold, Bright, 24);
  ty += c.U(32);
  c.Text(tx, ty, "Scan the code with your phone,", Style::Regular, Dim, 15);
  ty += c.U(22);
  c.Text(tx, ty, "or go to", Style::Regular, Dim, 15);
  ty += c.U(22);
  c.Text(tx, ty, address, Style::Bold, Bright, 15);
  ty += c.U(22);
  c.Text(tx, ty, "and enter:", Style::Regular, Dim, 15);
  ty += c.U(52);
  c.Text(tx, ty, code, Style::Mono, Green, 34);

  footer(c, {Hint{"B", "Exit"}});
}

void StatusScreen(Canvas& c, std::string_view device, std::string_view headline, std::optional<Color> tone,
                  const std::vector<std::string>& lines, std::string_view background, const std::vector<Hint>& hints) {
  header(c);
  if (!device.empty()) {
    c.Text(c.Width() - c.U(28) - c.TextWidth(device, Style::Regular, 15), c.U(46), device, Style::Regular, Dim, 15);
  }
  int width = c.Width() - c.U(80);
  int y = c.Height() / 2 - c.U(40);
  y = c.Wrapped(y, width, headline, Style::Bold, tone.value_or(Bright), 28);
  y += c.U(8);
  for (const std::string& line : lines) y = c.Wrapped(y, width, line, Style::Regular, Dim, 16);
  if (!background.empty()) c.Centered(c.Height() - c.U(70), background, Style::Regular, Dim, 14);
  footer(c, hints);
}

}  // namespace quorvane::ui
