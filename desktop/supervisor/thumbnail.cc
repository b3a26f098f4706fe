// Thumbnails as PNG: the alpha rule and the encoder (libpng's simplified
// writer, straight RGBA, to memory).
#include "desktop/supervisor/thumbnail.h"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::supervisor {

namespace {
// Four bytes a pixel; both edges are below 2^31, so the product fits.
size_t PixelBytes(uint32_t width, uint32_t height) { return static_cast<size_t>(width) * height * 4; }
}  // namespace

void bgra_to_rgba(std::span<uint8_t> pixels) {
  const size_t n = pixels.size() / 4 * 4;
  bool has_alpha = false;
  for (size_t i = 3; i < n && !has_alpha; i += 4) has_alpha = pixels[i] != 0;
  for (size_t i = 0; i < n; i += 4) {
    std::swap(pixels[i], pixels[i + 2]);
    if (!has_alpha) pixels[i + 3] = 0xFF;
  }
}

PngResult encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
    return std::unexpected(StrCat("the PNG encoder cannot write an image of ", width, " x ", height, " pixels"));
  if (rgba.size() != PixelBytes(width, height))
    return std::unexpected(std::string("the PNG encoder was given a buffer of the wrong size"));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const png_int_32 stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image));
  // One pass into a buffer of the largest size the file can have; speed
  // over size, since the page shows the picture and drops it.
  image.flags |= PNG_IMAGE_FLAG_FAST;
  std::vector<uint8_t> png(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t bytes = png.size();
  if (!png_image_write_to_memory(&image, png.data(), &bytes, 0, rgba.data(), stride, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return std::unexpected(StrCat("the PNG encoder failed: ", text));
  }
  png.resize(bytes);
  return png;
}

PngResult shell_thumbnail_png(platform::Thumbnailer& thumbnailer, std::string_view path, uint32_t size) {
  auto bitmap = thumbnailer.Thumbnail(path, size);
  if (!bitmap) return std::unexpected(bitmap.error().Text());
  if (bitmap->width <= 0 || bitmap->height <= 0) return std::unexpected(std::string(kBitmapEmpty));
  const auto width = static_cast<uint32_t>(bitmap->width);
  const auto height = static_cast<uint32_t>(bitmap->height);
  if (bitmap->pixels.size() != PixelBytes(width, height))
    return std::unexpected(std::string(kBitmapUnreadable));
  bgra_to_rgba(bitmap->pixels);
  return encode_png(width, height, bitmap->pixels);
}

}  // namespace tessary::desktop::supervisor
