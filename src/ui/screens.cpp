#include "ui/screens.h"

#include <algorithm>
#include <cmath>

namespace quorvane::ui {
namespace {

// The badge's dark green appears nowhere else, so it is not part of the palette.
constexpr Color badgeGreen{15, 46, 36, 255};

// How far the fonts' glyphs reach above and below the baseline, in ems (DejaVu's
// ascender and descender, rounded up), plus a pixel for hinting: the room a line of
// text takes.
int inkAbove(const Canvas& c, double size) { return static_cast<int>(std::ceil(c.U(size) * 0.95)) + 1; }
int inkBelow(const Canvas& c, double size) { return static_cast<int>(std::ceil(c.U(size) * 0.25)) + 1; }

// The product name's right edge.
int headerRight(const Canvas& c) {
  return c.U(28) + c.U(26) + c.U(10) + c.TextWidth("Quorvane", Style::Bold, 18);
}

int noteBaseline(const Canvas& c) { return c.Height() - c.U(70); }

// One line of the body as drawn: its text, how it looks, and its distance to the next.
struct Row {
  std::string text;
  Style style;
  Color color;
  double size;
  int lineHeight;
};

std::vector<Row> bodyRows(const Canvas& c, int width, std::string_view headline, Color tone,
                          const std::vector<std::string>& lines) {
  std::vector<Row> rows;
  for (std::string& text : c.WrapLines(width, headline, Style::Bold, 28, true)) {
    rows.push_back({std::move(text), Style::Bold, tone, 28, c.U(1.45 * 28)});
  }
  for (const std::string& line : lines) {
    for (std::string& text : c.WrapLines(width, line, Style::Regular, 16, true)) {
      rows.push_back({std::move(text), Style::Regular, Dim, 16, c.U(1.45 * 16)});
    }
  }
  return rows;
}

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

void Pairing(Canvas& c, std::string_view code, std::string_view link, std::string_view address,
             std::string_view note) {
  header(c);
  int side = c.QRSize(c.U(210), link);
  int gap = c.U(36);
  int column = c.U(250);
  int qx = (c.Width() - side - gap - column) / 2;
  // Without a code the column sits where it would beside one, clear of the footer.
  int qy = (c.Height() - (side > 0 ? side : c.U(210))) / 2;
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

  // Under the code, above the footer's key caps.
  const int lowest = c.Height() - c.U(44) - c.U(4);
  auto rows = c.WrapLines(column, note, Style::Regular, 14, true);
  if (rows.size() > 2) rows.resize(2);
  ty += c.U(34);
  for (const std::string& row : rows) {
    if (ty + inkBelow(c, 14) > lowest) break;
    c.Text(tx, ty, row, Style::Regular, Amber, 14);
    ty += c.U(20);
  }

  footer(c, {Hint{"B", "Exit"}});
}

StatusLayout statusLayout(const Canvas& c, bool withBackground) {
  const int w = c.Width(), h = c.Height();
  StatusLayout l;
  l.device = Box{headerRight(c) + c.U(16), 0, w - c.U(28), c.U(60)};
  l.footer = Box{0, h - c.U(44), w, h};
  const int note = noteBaseline(c);
  l.background = Box{c.U(28), note - inkAbove(c, 14), w - c.U(28), note + inkBelow(c, 14)};
  const int bottom = withBackground ? l.background.y0 - c.U(4) : l.footer.y0 - c.U(8);
  l.body = Box{c.U(40), c.U(60), w - c.U(40), bottom};
  return l;
}

void StatusScreen(Canvas& c, std::string_view device, std::string_view headline, std::optional<Color> tone,
                  const std::vector<std::string>& lines, std::string_view background, const std::vector<Hint>& hints) {
  header(c);
  const StatusLayout layout = statusLayout(c, !background.empty());
  if (!device.empty()) {
    std::string shown = c.Fit(device, Style::Regular, 15, layout.device.x1 - layout.device.x0);
    c.Text(layout.device.x1 - c.TextWidth(shown, Style::Regular, 15), c.U(46), shown, Style::Regular, Dim, 15);
  }

  const Box& body = layout.body;
  const int width = body.x1 - body.x0;
  std::vector<Row> rows = bodyRows(c, width, headline, tone.value_or(Bright), lines);
  // The first baseline a little above the middle; the lines start a small gap below
  // the headline (also when there is none).
  int y = c.Height() / 2 - c.U(40);
  if (!rows.empty() && rows.front().style != Style::Bold) y += c.U(8);
  auto baselines = [&](int first) {
    std::vector<int> at;
    int b = first;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) b += rows[i - 1].lineHeight + (rows[i - 1].style == Style::Bold && rows[i].style != Style::Bold ? c.U(8) : 0);
      at.push_back(b);
    }
    return at;
  };
  std::vector<int> at = baselines(y);
  auto overflow = [&] { return rows.empty() ? 0 : at.back() + inkBelow(c, rows.back().size) - body.y1; };
  // Too long for the room under the middle: move up, at most to the header.
  if (int over = overflow(); over > 0) {
    int room = at.front() - inkAbove(c, rows.front().size) - body.y0;
    y -= std::clamp(over, 0, std::max(room, 0));
    at = baselines(y);
  }
  // Still too long: the last rows go, and the last one shown says that more was left out.
  if (overflow() > 0) {
    while (!rows.empty() && overflow() > 0) {
      rows.pop_back();
      at.pop_back();
    }
    if (!rows.empty()) rows.back().text = c.Fit(rows.back().text + "\u2026", rows.back().style, rows.back().size, width);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    c.Centered(at[i], r.text, r.style, r.color, r.size);
  }

  if (!background.empty()) {
    std::string shown = c.Fit(background, Style::Regular, 14, layout.background.x1 - layout.background.x0);
    c.Centered(noteBaseline(c), shown, Style::Regular, Dim, 14);
  }
  footer(c, hints);
}

}  // namespace quorvane::ui
