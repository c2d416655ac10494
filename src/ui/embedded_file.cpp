/*
 * Unpacks a gzip member in one zlib pass into a buffer of its declared size, aborting on a
 * mismatch.
 */
#include "ui/embedded_file.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::ui {

std::vector<unsigned char> inflate(const EmbeddedFile& file) {
  std::vector<unsigned char> out(file.size);
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer, whose CRC zlib checks.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    std::fprintf(stderr, "embedded file: inflateInit2 failed\n");
    std::abort();
  }
  z.next_in = const_cast<unsigned char*>(file.gzipped.data());
  z.avail_in = static_cast<uInt>(file.gzipped.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // The :: picks zlib's function, not this one; a single Z_FINISH call is enough because out
  // already has the full size.
  int status = ::inflate(&z, Z_FINISH);
  // Data longer than size never reaches Z_STREAM_END; shorter data does, so total_out is compared
  // too.
  bool whole = status == Z_STREAM_END && z.total_out == file.size;
  inflateEnd(&z);
  if (!whole) {
    std::fprintf(stderr, "embedded file: damaged (zlib status %d, %lu of %zu bytes)\n", status, z.total_out, file.size);
    std::abort();
  }
  return out;
}

}  // namespace quorvane::ui
