// The freedesktop thumbnail cache and gdk-pixbuf behind Thumbnailer.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "backend/pkg/errors/errors.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/osinfo.h"
#include "desktop/platform/glib_util.h"
#include "desktop/platform/thumbnailer.h"

namespace tessary::desktop::platform {
namespace {

struct CacheFolder {
  const char* name;
  std::uint32_t edge;
};
constexpr CacheFolder kCacheFolders[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
constexpr std::uint32_t kMaxSize = std::numeric_limits<std::int32_t>::max();

using Pixbuf = glib::Object<GdkPixbuf>;
using Outcome = std::expected<Bitmap, ThumbnailError>;

std::unexpected<ThumbnailError> Failure(std::string description, std::uint32_t code) {
  return std::unexpected(ThumbnailError{std::move(description), code});
}

// The file as the cache names it.
struct Original {
  std::string path;  // absolute
  std::string uri;
  std::int64_t mtime = 0;
};

// Refuses a picture too large to decode, from its header's size.
std::optional<ThumbnailError> CheckDimensions(int width, int height, std::uint64_t max_pixels) {
  if (width <= 0 || height <= 0) return ThumbnailError{"the image has no size", kThumbnailDecodeFailed};
  int rowstride = 0;
  std::size_t bytes = 0;
  bool overflows = __builtin_mul_overflow(width, 4, &rowstride) ||
                   __builtin_mul_overflow(static_cast<std::size_t>(rowstride), static_cast<std::size_t>(height), &bytes);
  if (overflows || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels)
    return ThumbnailError{StrCat("the image is too large for a thumbnail (", width, " x ", height, " pixels)"),
                          kThumbnailTooLarge};
  return std::nullopt;
}

// The size that fits a size x size square, the aspect ratio kept; never
// larger than the picture.
std::pair<int, int> Fit(int width, int height, std::uint32_t size) {
  if (static_cast<std::uint32_t>(width) <= size && static_cast<std::uint32_t>(height) <= size) return {width, height};
  double scale = static_cast<double>(size) / std::max(width, height);
  int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {std::min<int>(w, static_cast<int>(size)), std::min<int>(h, static_cast<int>(size))};
}

Pixbuf Shrink(Pixbuf pixbuf, std::uint32_t size) {
  int width = gdk_pixbuf_get_width(pixbuf.get());
  int height = gdk_pixbuf_get_height(pixbuf.get());
  auto [w, h] = Fit(width, height, size);
  if (w == width && h == height) return pixbuf;
  return Pixbuf(gdk_pixbuf_scale_simple(pixbuf.get(), w, h, GDK_INTERP_BILINEAR));
}

Outcome ToBitmap(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return Failure("the image has an unsupported pixel format", kThumbnailDecodeFailed);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (channels != (alpha ? 4 : 3)) return Failure("the image has an unsupported pixel format", kThumbnailDecodeFailed);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* out = bitmap.pixels.data();
  for (int y = 0; y < height; ++y) {
    const guint8* p = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowstride);
    for (int x = 0; x < width; ++x, p += channels, out += 4) {
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out[3] = alpha ? p[3] : 0xFF;
    }
  }
  return bitmap;
}

std::optional<std::int64_t> ParseSeconds(const gchar* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The cache entry at `entry` when it is a thumbnail of `original`.
std::optional<Bitmap> FromCache(const std::string& entry, const Original& original, std::uint32_t size,
                                std::uint64_t max_pixels) {
  int width = 0, height = 0;
  if (gdk_pixbuf_get_file_info(entry.c_str(), &width, &height) == nullptr) return std::nullopt;
  if (CheckDimensions(width, height, max_pixels)) return std::nullopt;
  Pixbuf pixbuf(gdk_pixbuf_new_from_file(entry.c_str(), nullptr));
  if (!pixbuf) return std::nullopt;
  const gchar* uri = gdk_pixbuf_get_option(pixbuf.get(), "tEXt::Thumb::URI");
  if (uri == nullptr || original.uri != uri) return std::nullopt;
  if (ParseSeconds(gdk_pixbuf_get_option(pixbuf.get(), "tEXt::Thumb::MTime")) != original.mtime) return std::nullopt;
  pixbuf = Shrink(std::move(pixbuf), size);
  if (!pixbuf) return std::nullopt;
  auto bitmap = ToBitmap(pixbuf.get());
  if (!bitmap) return std::nullopt;
  return std::move(*bitmap);
}

// The image itself; nothing when gdk-pixbuf does not know the file's type.
std::optional<Outcome> FromImage(const Original& original, std::uint32_t size, std::uint64_t max_pixels) {
  int width = 0, height = 0;
  if (gdk_pixbuf_get_file_info(original.path.c_str(), &width, &height) == nullptr) return std::nullopt;
  if (auto refused = CheckDimensions(width, height, max_pixels)) return std::unexpected(*refused);
  auto [w, h] = Fit(width, height, size);
  GError* raw = nullptr;
  Pixbuf pixbuf(gdk_pixbuf_new_from_file_at_scale(original.path.c_str(), w, h, FALSE, &raw));
  glib::ErrorPtr error(raw);
  if (!pixbuf)
    return Failure(StrCat("the image could not be decoded: ", glib::ErrorText(error.get())), kThumbnailDecodeFailed);
  // A turned camera picture is shown upright; turning keeps it in the square.
  Pixbuf upright(gdk_pixbuf_apply_embedded_orientation(pixbuf.get()));
  if (!upright) return Failure("the image could not be turned upright", kThumbnailDecodeFailed);
  return ToBitmap(upright.get());
}

std::unexpected<ThumbnailError> FileFailure(std::string_view op, int code) {
  if (code == ENOENT || code == ENOTDIR) return Failure("the file was not found", kThumbnailNotFound);
  if (code == EACCES || code == EPERM) return Failure("the file cannot be read: access denied", kThumbnailDenied);
  return Failure(StrCat(op, " the file: ", SystemError::Describe(code)), kThumbnailReadFailed);
}

class FreedesktopThumbnailer final : public Thumbnailer {
 public:
  explicit FreedesktopThumbnailer(FreedesktopThumbnailerOptions options) : options_(std::move(options)) {}

  Outcome Thumbnail(std::string_view path, std::uint32_t size) override {
    // gdk-pixbuf reads a size of -1 as "no limit"; nothing here needs one.
    if (size == 0 || size > kMaxSize)
      return Failure(StrCat("the thumbnail size must be from 1 to ", kMaxSize, " pixels"), kThumbnailBadSize);
    if (path.empty()) return Failure("the file was not found", kThumbnailNotFound);
    auto original = Describe(path);
    if (!original) return std::unexpected(original.error());

    const std::string folder = CacheFolder();
    std::size_t first = 0;
    while (first + 1 < std::size(kCacheFolders) && kCacheFolders[first].edge < size) ++first;
    glib::String md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, original->uri.c_str(), -1));
    auto entry = [&](std::size_t i) { return StrCat(folder, "/thumbnails/", kCacheFolders[i].name, "/", md5.get(), ".png"); };

    if (!folder.empty())
      for (std::size_t i = first; i < std::size(kCacheFolders); ++i)
        if (auto bitmap = FromCache(entry(i), *original, size, options_.max_pixels)) return std::move(*bitmap);
    if (auto image = FromImage(*original, size, options_.max_pixels)) return std::move(*image);
    // Not an image: a smaller picture from the cache is better than none.
    if (!folder.empty())
      for (std::size_t i = first; i-- > 0;)
        if (auto bitmap = FromCache(entry(i), *original, size, options_.max_pixels)) return std::move(*bitmap);
    return Failure("no thumbnail is available for this file", kThumbnailNone);
  }

 private:
  static std::expected<Original, ThumbnailError> Describe(std::string_view path) {
    Original original;
    glib::String absolute(g_canonicalize_filename(std::string(path).c_str(), nullptr));
    original.path = absolute.get();
    struct stat st {};
    if (::stat(original.path.c_str(), &st) != 0) return FileFailure("stat", errno);
    if (!S_ISREG(st.st_mode)) return Failure("no thumbnail is available for this file", kThumbnailNone);
    int fd = ::open(original.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileFailure("open", errno);
    ::close(fd);
    original.mtime = st.st_mtim.tv_sec;
    GError* raw = nullptr;
    glib::String uri(g_filename_to_uri(original.path.c_str(), nullptr, &raw));
    glib::ErrorPtr error(raw);
    if (!uri) return Failure(StrCat("the file has no URI: ", glib::ErrorText(error.get())), kThumbnailReadFailed);
    original.uri = uri.get();
    return original;
  }

  std::string CacheFolder() const {
    if (!options_.cache_home.empty()) return options_.cache_home;
    auto cache = tessary::platform::UserCacheDir();
    return cache ? *cache : std::string();
  }

  const FreedesktopThumbnailerOptions options_;
};

}  // namespace

std::string ThumbnailError::Text() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return StrCat(description, " (", hex, ")");
}

std::unique_ptr<Thumbnailer> MakeFreedesktopThumbnailer(FreedesktopThumbnailerOptions options) {
  return std::make_unique<FreedesktopThumbnailer>(std::move(options));
}

}  // namespace tessary::desktop::platform
