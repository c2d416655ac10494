/*
 * Turns a canvas into PNG bytes in memory and writes them to disk only once encoding has
 * succeeded, so an encoding error leaves an existing file untouched. A failed write or close can
 * still leave a partial one.
 */
#include "ui/png.h"

#include <fcntl.h>
#include <png.h>

#include <cerrno>

#include "base/files.h"

namespace quorvane::ui {

ErrorOr<std::string> EncodePng(const Canvas& canvas) {
  if (canvas.Width() == 0 || canvas.Height() == 0) return fail(Error("encoding PNG: the image is empty"));
  // libpng's simplified interface reports errors in the image record instead of
  // jumping out of C++ frames.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(canvas.Width());
  image.height = static_cast<png_uint_32>(canvas.Height());
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const void* pixels = canvas.Pix().data();
  // With no buffer, this pass only computes the byte count into size. The stride counts
  // components, which equal bytes at 8 bits each: a tightly packed 640-pixel row is 2560.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, canvas.Stride(), nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(errorf("encoding PNG: {}", message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, canvas.Stride(), nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(errorf("encoding PNG: {}", message));
  }
  out.resize(size);
  return out;
}

Status WritePng(const std::string& path, const Canvas& canvas) {
  auto bytes = EncodePng(canvas);
  if (!bytes) return fail(bytes.error());
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error());
  if (int e = writeAll(fd->get(), *bytes)) return fail(sysError("write", path, e));
  // Closed explicitly because some file systems report a failed write only here.
  if (fd->close() != 0) return fail(sysError("close", path, errno));
  return {};
}

}  // namespace quorvane::ui
