// A file compiled into the executable gzip-compressed, and how to get its bytes back.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvane::ui {

struct EmbeddedFile {
  std::span<const unsigned char> gzipped;  // the file as one gzip member
  std::size_t size = 0;                    // the file's own size
};

// The file's bytes. Aborts with a message when they do not inflate to exactly `size`
// bytes: the data was made by the build and cannot differ unless the executable is
// damaged, and nothing sensible can be drawn without it.
std::vector<unsigned char> inflate(const EmbeddedFile& file);

}  // namespace quorvane::ui
