// The fonts behind the canvas's text: the three embedded TrueType files, parsed once,
// and one face per (style, pixel size) with the glyphs it has rendered so far.
//
// FreeType's objects are not safe to use from two threads at once, so every use of a
// face, its glyphs and its kerning happens under fontLock().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "ui/draw.h"

namespace quorvane::ui {

// One character's rendered glyph, hinted at its face's size.
struct Glyph {
  uint32_t index = 0;  // in the font; 0 (the "missing" box) for characters it lacks
  int advance = 0;     // pen movement in 1/64 pixels (whole pixels after hinting)
  int left = 0;        // from the pen to the bitmap's left column, pixels
  int top = 0;         // from the baseline up to the bitmap's top row, pixels
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> coverage;  // rows x width anti-aliased coverage, 0..255
};

class Face {
 public:
  virtual ~Face() = default;
  // The glyph of a character, rendered on first use and kept.
  virtual const Glyph& glyph(char32_t cp) = 0;
  // The font's kerning between two neighbouring glyphs in 1/64 pixels, rounded to
  // whole pixels; 0 for a font without a kerning table.
  virtual int kerning(const Glyph& left, const Glyph& right) = 0;
};

// Held by whoever uses a face or a glyph it returned.
std::unique_lock<std::mutex> fontLock();

// The face of `style` at `pixelSize` pixels per em (at least 1), made on first use
// and kept for the life of the process. The first call parses the embedded fonts; a
// font that fails to parse ends the process, since the build put them there.
// Requires fontLock().
Face& face(Style style, int pixelSize);

// Walks the valid UTF-8 characters of text, calling fn(glyph, pen) with the pen
// position (1/64 pixels from the start, kerning applied) at which each glyph's origin
// lies. Returns the pen position after the last glyph. Requires fontLock().
template <typename Fn>
int64_t layOut(Face& f, std::string_view text, Fn&& fn) {
  int64_t pen = 0;
  const Glyph* previous = nullptr;
  while (!text.empty()) {
    auto rune = decodeUtf8(text);
    if (!rune) {
      // Not UTF-8: drop one byte and look again, so a broken sequence costs only itself.
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(rune->len);
    const Glyph& g = f.glyph(rune->cp);
    if (previous != nullptr) pen += f.kerning(*previous, g);
    fn(g, pen);
    pen += g.advance;
    previous = &g;
  }
  return pen;
}

}  // namespace quorvane::ui
