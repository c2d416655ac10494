// The drawing surface of every screen: an RGBA image with fills, rectangles, text in
// three font styles and QR codes.
//
// Positions and sizes of the screens are written in layout units of a 480-pixel-tall
// 4:3 reference screen; a canvas turns them into its own pixels with U(), so that the
// same layout fills a 640x480 handheld, a 720x720 one or a desktop window alike.
//
// Text is UTF-8. Bytes that are not valid UTF-8 (a stray byte, a character cut at the
// end) are skipped and the valid characters around them are drawn.
//
// A canvas belongs to the thread that draws on it. The fonts behind the text
// operations are shared by every canvas and guarded, so canvases on different threads
// may draw at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ui {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

// The palette every screen uses.
inline constexpr Color Base{9, 9, 11, 255};         // background of every canvas
inline constexpr Color KeyCap{24, 24, 27, 255};     // squares behind the footer's button letters
inline constexpr Color Bright{250, 250, 250, 255};  // primary text, the default headline colour
inline constexpr Color Dim{161, 161, 170, 255};     // secondary text
inline constexpr Color Green{52, 211, 153, 255};    // accent: badge letter, pairing code, "Up to date"
inline constexpr Color Amber{251, 191, 36, 255};    // warnings
inline constexpr Color Red{248, 113, 113, 255};     // saves that failed to sync

// QR codes are pure black on pure white, whatever the palette, for phone cameras.
inline constexpr Color QRLight{255, 255, 255, 255};
inline constexpr Color QRDark{0, 0, 0, 255};

enum class Style : int {
  Regular = 0,  // DejaVu Sans
  Bold = 1,     // DejaVu Sans Bold
  Mono = 2,     // DejaVu Sans Mono Bold
};

class Canvas {
 public:
  // A width x height image (negative sizes count as 0) filled with Base.
  Canvas(int width, int height);
  Canvas(const Canvas& o);
  Canvas& operator=(const Canvas& o);
  // A canvas moved from is empty (0 x 0).
  Canvas(Canvas&& o) noexcept;
  Canvas& operator=(Canvas&& o) noexcept;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Pixels per layout unit: min(height, 3*width/4 in whole pixels) / 480.
  double unit() const { return unit_; }

  // The image: rows of Stride() bytes, 4 bytes a pixel in the order R, G, B, A.
  std::span<const uint8_t> Pix() const { return {pix_.get(), size_}; }
  int Stride() const { return 4 * width_; }
  // The colour at (x, y), which must lie inside the image.
  Color At(int x, int y) const;

  // Layout units to pixels: v * unit + 0.5 with the fraction dropped.
  int U(double v) const;

  // Every pixel set to c (replaced, not blended).
  void Fill(Color c);
  // Paints [x0, x1) x [y0, y1), clipped to the image, compositing c over what is there.
  void Rect(int x0, int y0, int x1, int y1, Color c);

  // The advance width in pixels of text in `style` at `size` layout units: glyph
  // advances plus the font's kerning between neighbours, each rounded to whole pixels
  // by the hinting. Exactly how far Text moves the pen.
  int TextWidth(std::string_view text, Style style, double size) const;
  // Draws text with its baseline starting at (x, y), clipped to the image.
  void Text(int x, int y, std::string_view text, Style style, Color c, double size);
  // Text centred on the canvas width: x = (Width() - TextWidth) / 2, rounded toward 0.
  void Centered(int y, std::string_view text, Style style, Color c, double size);
  // Word-wraps text at white space into lines no wider than maxWidth (a word wider
  // than that gets a line of its own), draws each line Centered, the first at baseline
  // y, the next U(1.45 * size) lower. Returns the baseline after the last line, or y
  // when the text has no words.
  int Wrapped(int y, int maxWidth, std::string_view text, Style style, Color c, double size);
  // The lines Wrapped would draw, without drawing them. With `breakWords`, a word wider
  // than maxWidth is broken between two characters instead, so that no line is wider
  // than maxWidth (a single character wider than that still gets a line of its own).
  std::vector<std::string> WrapLines(int maxWidth, std::string_view text, Style style, double size,
                                     bool breakWords = false) const;
  // `text` when it is at most maxWidth wide; otherwise its longest start of whole
  // characters that, followed by "…", is; empty when not even "…" fits.
  std::string Fit(std::string_view text, Style style, double size, int maxWidth) const;

  // Draws text as a QR code at level M in the smallest version that holds it, with a
  // two-module quiet zone: the white square's top-left corner is (x, y) and its side
  // is QRSize(size, text). Draws nothing when the text is too long for any version.
  void QR(int x, int y, int size, std::string_view text);
  // The side of the code QR draws: (modules + 4) * max(1, size / (modules + 4)); 0
  // when the text cannot be encoded.
  int QRSize(int size, std::string_view text) const;

 private:
  // The byte length of the longest start of `text`, in whole characters, at most
  // maxWidth wide.
  std::size_t longestStartWithin(std::string_view text, Style style, double size, int maxWidth) const;

  int width_;
  int height_;
  double unit_;
  std::size_t size_;  // bytes
  // Not zeroed when made: Fill writes every byte anyway, and a full screen is
  // written once per frame instead of twice.
  std::unique_ptr<uint8_t[]> pix_;
};

// A width x height canvas filled with Base.
inline Canvas NewCanvas(int width, int height) { return Canvas(width, height); }

}  // namespace quorvane::ui
