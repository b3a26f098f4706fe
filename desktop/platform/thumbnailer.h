// Thumbnails of local files, the pictures a file manager shows: first the
// user's freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails), which
// file managers fill for every kind of file they can preview, then, for an
// image file, the image itself decoded by gdk-pixbuf. Anything else fails;
// a file type's icon is never given as its thumbnail.
//
// A cache entry counts only when its Thumb::URI names the file and its
// Thumb::MTime is the file's modification time; the cache folder is picked
// by the requested size (normal 128, large 256, x-large 512, xx-large 1024
// pixels), larger folders next, and a smaller entry only when the file is
// not an image gdk-pixbuf can decode. Every picture is shrunk to fit a
// square of the requested size with its aspect ratio kept, never enlarged;
// an image's orientation tag is applied.
//
// A size of 0 or one that does not fit a signed 32-bit edge is refused, and
// so is an image whose pixel count passes the options' cap or whose pixel
// buffer could not be sized, both from the image's header before anything
// is decoded.
//
// The result is a bitmap of four bytes a pixel in the order blue, green,
// red, alpha (straight, not premultiplied), rows top-down without padding.
// A failure is a description and an 8-digit code, one code per kind.
// Calls block and share nothing: call them from any worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::desktop::platform {

struct Bitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // width * height * 4 bytes: B, G, R, A.
  std::vector<std::uint8_t> pixels = {};
};

struct ThumbnailError {
  std::string description;
  std::uint32_t code = 0;
  // The description, a blank and the code as "(0x" and eight upper-case
  // hexadecimal digits ")".
  std::string Text() const;
};

// The failure kinds.
inline constexpr std::uint32_t kThumbnailBadSize = 0x80070057;       // size out of range
inline constexpr std::uint32_t kThumbnailNotFound = 0x80070002;      // no such file
inline constexpr std::uint32_t kThumbnailDenied = 0x80070005;        // the file cannot be read by us
inline constexpr std::uint32_t kThumbnailReadFailed = 0x80004005;    // another failure to reach the file
inline constexpr std::uint32_t kThumbnailNone = 0x8004B200;          // no thumbnail for this file
inline constexpr std::uint32_t kThumbnailTooLarge = 0x8007000E;      // the image passes the pixel cap
inline constexpr std::uint32_t kThumbnailDecodeFailed = 0x88982F60;  // the image could not be decoded

class Thumbnailer {
 public:
  virtual ~Thumbnailer() = default;
  // The thumbnail of the file at `path` fitting a `size` x `size` square.
  virtual std::expected<Bitmap, ThumbnailError> Thumbnail(std::string_view path, std::uint32_t size) = 0;
};

struct FreedesktopThumbnailerOptions {
  // The cache folder holding "thumbnails"; empty: $XDG_CACHE_HOME when
  // absolute, else $HOME/.cache, read at each call.
  std::string cache_home = {};
  // Images with more pixels than this are refused before decoding.
  std::uint64_t max_pixels = 100'000'000;
};

std::unique_ptr<Thumbnailer> MakeFreedesktopThumbnailer(FreedesktopThumbnailerOptions options = {});

}  // namespace tessary::desktop::platform
