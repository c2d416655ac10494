#include "ui/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/embedded_file.h"

namespace quorvane::ui {

namespace embedded {
// The font files, generated into the build by embed_file.cmake.
extern const EmbeddedFile sansRegular;
extern const EmbeddedFile sansBold;
extern const EmbeddedFile monoBold;
}  // namespace embedded

namespace {

// Full hinting: outlines fitted to the pixel grid, advances rounded to whole pixels.
constexpr FT_Int32 loadFlags = FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL;

[[noreturn]] void fatal(const char* what, FT_Error code) {
  std::fprintf(stderr, "fonts: %s failed (FreeType error %d)\n", what, code);
  std::abort();
}

class FreeTypeFace final : public Face {
 public:
  FreeTypeFace(FT_Face font, int pixelSize) : font_(font) {
    if (FT_Error e = FT_New_Size(font_, &size_)) fatal("FT_New_Size", e);
    activate();
    if (FT_Error e = FT_Set_Pixel_Sizes(font_, 0, static_cast<FT_UInt>(pixelSize))) fatal("FT_Set_Pixel_Sizes", e);
  }

  const Glyph& glyph(char32_t cp) override {
    if (cp < ascii_.size()) {
      auto& slot = ascii_[cp];
      if (!slot) slot = std::make_unique<Glyph>(render(cp));
      return *slot;
    }
    auto it = others_.find(cp);
    if (it == others_.end()) it = others_.emplace(cp, render(cp)).first;
    return it->second;
  }

  int kerning(const Glyph& left, const Glyph& right) override {
    if (!FT_HAS_KERNING(font_) || left.index == 0 || right.index == 0) return 0;
    // Looking a pair up in the font's table costs more than drawing its glyphs, and
    // the screens use few pairs.
    uint64_t pair = uint64_t{left.index} << 32 | right.index;
    auto it = kerning_.find(pair);
    if (it != kerning_.end()) return it->second;
    activate();
    FT_Vector delta{};
    // The default mode scales the font's kerning and rounds it to whole pixels.
    if (FT_Get_Kerning(font_, left.index, right.index, FT_KERNING_DEFAULT, &delta) != 0) delta.x = 0;
    kerning_.emplace(pair, static_cast<int>(delta.x));
    return static_cast<int>(delta.x);
  }

 private:
  // Faces of one style share one parsed font; each has its own size object, which
  // must be the font's active one while the face works.
  void activate() {
    if (font_->size != size_) FT_Activate_Size(size_);
  }

  Glyph render(char32_t cp) {
    activate();
    Glyph g;
    g.index = FT_Get_Char_Index(font_, cp);
    // A glyph that fails to load or render takes no room and draws nothing.
    if (FT_Load_Glyph(font_, g.index, loadFlags) != 0) return g;
    FT_GlyphSlot slot = font_->glyph;
    g.advance = static_cast<int>(slot->advance.x);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
    for (int row = 0; row < g.rows; ++row) {
      const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
      std::copy(src, src + g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(row) * g.width);
    }
    return g;
  }

  FT_Face font_;
  FT_Size size_ = nullptr;
  std::array<std::unique_ptr<Glyph>, 128> ascii_;
  std::unordered_map<char32_t, Glyph> others_;
  std::unordered_map<uint64_t, int> kerning_;
};

struct Fonts {
  // The inflated font files: FreeType reads a parsed font from them for as long as it lives.
  std::array<std::vector<unsigned char>, 3> files;
  FT_Library library = nullptr;
  std::array<FT_Face, 3> byStyle{};
  std::map<std::pair<Style, int>, std::unique_ptr<FreeTypeFace>> faces;
};

FT_Face parse(FT_Library library, std::span<const unsigned char> file) {
  FT_Face font = nullptr;
  if (FT_Error e = FT_New_Memory_Face(library, file.data(), static_cast<FT_Long>(file.size()), 0, &font)) {
    fatal("parsing an embedded font", e);
  }
  return font;
}

// Built once, on first use, and kept until the process ends.
Fonts& fonts() {
  static Fonts* all = [] {
    auto* f = new Fonts;
    if (FT_Error e = FT_Init_FreeType(&f->library)) fatal("FT_Init_FreeType", e);
    auto load = [f](Style style, const EmbeddedFile& file) {
      auto i = static_cast<std::size_t>(style);
      f->files[i] = inflate(file);
      f->byStyle[i] = parse(f->library, f->files[i]);
    };
    load(Style::Regular, embedded::sansRegular);
    load(Style::Bold, embedded::sansBold);
    load(Style::Mono, embedded::monoBold);
    return f;
  }();
  return *all;
}

std::mutex& fontMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::unique_lock<std::mutex> fontLock() { return std::unique_lock<std::mutex>(fontMutex()); }

Face& face(Style style, int pixelSize) {
  Fonts& f = fonts();
  auto& slot = f.faces[{style, pixelSize}];
  if (!slot) slot = std::make_unique<FreeTypeFace>(f.byStyle.at(static_cast<std::size_t>(style)), pixelSize);
  return *slot;
}

}  // namespace quorvane::ui
