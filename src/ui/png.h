// PNG files of a canvas: screenshots and the pictures of every screen.
#pragma once

#include <string>

#include "base/error.h"
#include "ui/draw.h"

namespace quorvane::ui {

// The canvas as a PNG file (8-bit RGBA, default compression). Fails for an empty
// canvas, which PNG cannot hold.
ErrorOr<std::string> EncodePng(const Canvas& canvas);

// Creates or truncates `path` (mode 0666 less the umask) and writes the canvas into it
// as PNG.
Status WritePng(const std::string& path, const Canvas& canvas);

}  // namespace quorvane::ui
