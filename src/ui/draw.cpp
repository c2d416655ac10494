#include "ui/draw.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.h"
#include "ui/font.h"

namespace quorvane::ui {
namespace {

// c over the pixel at p with coverage 0..255, in straight 8-bit arithmetic.
inline void blend(uint8_t* p, Color c, unsigned coverage) {
  unsigned a = (coverage * c.A + 127) / 255;
  if (a == 0) return;
  if (a == 255) {
    p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = 255;
    return;
  }
  unsigned keep = 255 - a;
  p[0] = static_cast<uint8_t>((c.R * a + p[0] * keep + 127) / 255);
  p[1] = static_cast<uint8_t>((c.G * a + p[1] * keep + 127) / 255);
  p[2] = static_cast<uint8_t>((c.B * a + p[2] * keep + 127) / 255);
  p[3] = static_cast<uint8_t>(a + (p[3] * keep + 127) / 255);
}

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The code for text at level M in the smallest version that holds it. Error
// correction is not raised when a version has room to spare: the code stays as sparse
// as level M makes it, which small screens and phone cameras read best.
std::optional<qrcodegen::QrCode> encodeNow(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      // makeSegments stops at a NUL; bytes mode carries the text whole.
      segments.push_back(QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
    }
    return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  } catch (const std::length_error&) {
    return std::nullopt;  // too long for version 40 (data_too_long is a length_error)
  }
}

// The code of the text last asked for is kept: the pairing screen asks for the same
// link twice a frame (its size, then the code), and choosing the mask costs more than
// drawing the rest of the screen.
std::shared_ptr<const std::optional<qrcodegen::QrCode>> encode(std::string_view text) {
  static std::mutex mu;
  static std::string lastText;
  static std::shared_ptr<const std::optional<qrcodegen::QrCode>> last;
  std::lock_guard lock(mu);
  if (last == nullptr || lastText != text) {
    last = std::make_shared<const std::optional<qrcodegen::QrCode>>(encodeNow(text));
    lastText = text;
  }
  return last;
}

// The module size for a code of `modules` drawn within `size` pixels.
int moduleSize(int modules, int size) { return std::max(1, size / (modules + 4)); }

}  // namespace

Canvas::Canvas(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {
  unit_ = static_cast<double>(std::min(height_, static_cast<int>(3 * int64_t{width_} / 4))) / 480.0;
  size_ = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  pix_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
  Fill(Base);
}

Canvas::Canvas(const Canvas& o)
    : width_(o.width_), height_(o.height_), unit_(o.unit_), size_(o.size_),
      pix_(std::make_unique_for_overwrite<uint8_t[]>(o.size_)) {
  if (size_ != 0) std::memcpy(pix_.get(), o.pix_.get(), size_);
}

Canvas& Canvas::operator=(const Canvas& o) {
  if (this != &o) *this = Canvas(o);
  return *this;
}

Canvas::Canvas(Canvas&& o) noexcept
    : width_(std::exchange(o.width_, 0)),
      height_(std::exchange(o.height_, 0)),
      unit_(std::exchange(o.unit_, 0.0)),
      size_(std::exchange(o.size_, 0)),
      pix_(std::move(o.pix_)) {}

Canvas& Canvas::operator=(Canvas&& o) noexcept {
  width_ = std::exchange(o.width_, 0);
  height_ = std::exchange(o.height_, 0);
  unit_ = std::exchange(o.unit_, 0.0);
  size_ = std::exchange(o.size_, 0);
  pix_ = std::move(o.pix_);
  return *this;
}

Color Canvas::At(int x, int y) const {
  const uint8_t* p = &pix_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4];
  return Color{p[0], p[1], p[2], p[3]};
}

int Canvas::U(double v) const {
  double px = v * unit_ + 0.5;
  if (!(px > INT_MIN && px < INT_MAX)) return px > 0 ? INT_MAX : INT_MIN;  // also NaN
  return static_cast<int>(px);  // toward zero
}

void Canvas::Fill(Color c) {
  if (size_ == 0) return;
  const uint8_t px[4] = {c.R, c.G, c.B, c.A};
  std::memcpy(pix_.get(), px, 4);
  // Doubling copies fill a screen in a few dozen memcpy calls.
  for (std::size_t done = 4; done < size_; done *= 2) {
    std::memcpy(pix_.get() + done, pix_.get(), std::min(done, size_ - done));
  }
}

void Canvas::Rect(int x0, int y0, int x1, int y1, Color c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, width_), y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1 || c.A == 0) return;
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = &pix_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x0)) * 4];
    for (int x = x0; x < x1; ++x, p += 4) blend(p, c, 255);
  }
}

int Canvas::TextWidth(std::string_view text, Style style, double size) const {
  int px = U(size);
  if (px < 1 || text.empty()) return 0;
  auto lock = fontLock();
  int64_t pen = layOut(face(style, px), text, [](const Glyph&, int64_t) {});
  return clampToInt((pen + 32) >> 6);  // 1/64 pixels to whole pixels, halves up
}

void Canvas::Text(int x, int y, std::string_view text, Style style, Color c, double size) {
  int px = U(size);
  if (px < 1 || text.empty() || size_ == 0) return;
  auto lock = fontLock();
  layOut(face(style, px), text, [&](const Glyph& g, int64_t pen) {
    // Hinting keeps the pen on whole pixels; glyph origins sit exactly on them.
    int64_t left = int64_t{x} + ((pen + 32) >> 6) + g.left;
    int64_t top = int64_t{y} - g.top;
    int64_t col0 = std::max<int64_t>(0, -left), col1 = std::min<int64_t>(g.width, width_ - left);
    int64_t row0 = std::max<int64_t>(0, -top), row1 = std::min<int64_t>(g.rows, height_ - top);
    for (int64_t row = row0; row < row1; ++row) {
      const uint8_t* cov = &g.coverage[static_cast<std::size_t>(row * g.width + col0)];
      uint8_t* p = &pix_[static_cast<std::size_t>(((top + row) * width_ + left + col0) * 4)];
      for (int64_t col = col0; col < col1; ++col, ++cov, p += 4) {
        if (*cov != 0) blend(p, c, *cov);
      }
    }
  });
}

void Canvas::Centered(int y, std::string_view text, Style style, Color c, double size) {
  int64_t x = (int64_t{width_} - TextWidth(text, style, size)) / 2;  // toward zero, also when negative
  Text(clampToInt(x), y, text, style, c, size);
}

std::vector<std::string> Canvas::WrapLines(int maxWidth, std::string_view text, Style style, double size,
                                           bool breakWords) const {
  std::vector<std::string> lines;
  std::string line;
  std::string candidate;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;

    candidate = line;
    if (!candidate.empty()) candidate += ' ';
    candidate += word;
    if (!line.empty() && TextWidth(candidate, style, size) > maxWidth) {
      lines.push_back(std::move(line));
      candidate = word;
    }
    // A word too wide for any line: whole lines of its characters go first.
    while (breakWords && TextWidth(candidate, style, size) > maxWidth) {
      std::size_t fits = longestStartWithin(candidate, style, size, maxWidth);
      if (fits == 0) break;
      lines.push_back(candidate.substr(0, fits));
      candidate.erase(0, fits);
    }
    line.swap(candidate);
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::size_t Canvas::longestStartWithin(std::string_view text, Style style, double size, int maxWidth) const {
  // The widths of longer starts never shrink, so the longest start that fits is
  // found by halving. Cuts fall between whole characters.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < text.size();) {
    auto rune = decodeUtf8(text.substr(at));
    at += rune ? rune->len : 1;
    cuts.push_back(at);
  }
  std::size_t lo = 0, hi = cuts.size();  // cuts[lo - 1] fits (or lo == 0); cuts[hi..] do not
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (TextWidth(text.substr(0, cuts[mid]), style, size) <= maxWidth) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : cuts[lo - 1];
}

std::string Canvas::Fit(std::string_view text, Style style, double size, int maxWidth) const {
  if (TextWidth(text, style, size) <= maxWidth) return std::string(text);
  static constexpr std::string_view ellipsis = "\u2026";
  // Kerning between the last character kept and the ellipsis can add a pixel: then one
  // pixel less is tried for the characters.
  for (int room = maxWidth - TextWidth(ellipsis, style, size); room >= 0; --room) {
    std::string out(text.substr(0, longestStartWithin(text, style, size, room)));
    while (!out.empty() && isSpace(out.back())) out.pop_back();
    out += ellipsis;
    if (TextWidth(out, style, size) <= maxWidth) return out;
  }
  return {};
}

int Canvas::Wrapped(int y, int maxWidth, std::string_view text, Style style, Color c, double size) {
  int lineHeight = U(1.45 * size);
  for (const std::string& line : WrapLines(maxWidth, text, style, size)) {
    Centered(y, line, style, c, size);
    y += lineHeight;
  }
  return y;
}

void Canvas::QR(int x, int y, int size, std::string_view text) {
  auto encoded = encode(text);
  const auto& code = *encoded;
  if (!code) return;
  int modules = code->getSize();
  int64_t m = moduleSize(modules, size);
  int64_t side = int64_t{modules + 4} * m;
  auto rect = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1, Color col) {
    Rect(clampToInt(x0), clampToInt(y0), clampToInt(x1), clampToInt(y1), col);
  };
  rect(x, y, x + side, y + side, QRLight);
  for (int i = 0; i < modules; ++i) {
    for (int j = 0; j < modules; ++j) {
      if (!code->getModule(j, i)) continue;  // getModule takes (x, y): column, then row
      int64_t mx = x + m * (j + 2), my = y + m * (i + 2);
      rect(mx, my, mx + m, my + m, QRDark);
    }
  }
}

int Canvas::QRSize(int size, std::string_view text) const {
  auto encoded = encode(text);
  const auto& code = *encoded;
  if (!code) return 0;
  int modules = code->getSize();
  return clampToInt(int64_t{modules + 4} * moduleSize(modules, size));
}

}  // namespace quorvane::ui
