// Thumbnails from real files made in the test with gdk-pixbuf, and from a
// thumbnail cache laid out in a temp folder as file managers write it.
#include "desktop/platform/thumbnailer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "backend/platform/root_testing.h"

namespace tessary::desktop::platform {
namespace {

using tessary::platform::testing::TempTree;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Saves a picture of w x h pixels coloured by `colour`, with the save
// options given as key, value pairs.
void Save(const std::string& path, int w, int h, const char* type, const std::function<Rgba(int, int)>& colour,
          std::vector<std::pair<std::string, std::string>> options = {}) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  ASSERT_NE(pixbuf, nullptr);
  guint8* px = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      guint8* p = px + y * stride + x * 4;
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  if (std::string_view(type) == "jpeg") {
    GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_composite_color(pixbuf, opaque, 0, 0, w, h, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255, 0, 0, 1, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = opaque;
  }
  std::vector<char*> keys, values;
  for (auto& [k, v] : options) keys.push_back(k.data()), values.push_back(v.data());
  keys.push_back(nullptr), values.push_back(nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_savev(pixbuf, path.c_str(), type, keys.data(), values.data(), &error);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error ? error->message : "");
}

Rgba Solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) { return {r, g, b, a}; }

// The pixel at (x, y) of a bitmap, back in R, G, B, A order.
Rgba At(const Bitmap& bitmap, int x, int y) {
  const std::uint8_t* p = &bitmap.pixels[(static_cast<size_t>(y) * bitmap.width + x) * 4];
  return {p[2], p[1], p[0], p[3]};
}

void ExpectNear(Rgba got, Rgba want, int tolerance, const char* what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
  EXPECT_NEAR(got.a, want.a, tolerance) << what;
}

std::string CacheEntry(const TempTree& tmp, const char* folder, const std::string& file) {
  std::string uri = "file://" + file;
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  std::string path = tmp.At(std::string("cache/thumbnails/") + folder + "/" + md5 + ".png");
  g_free(md5);
  return path;
}

// A cache thumbnail of `file` in `folder`, for the file's modification time
// unless `mtime` says otherwise.
void SaveCacheEntry(TempTree& tmp, const char* folder, const std::string& file, int w, int h, Rgba colour,
                    std::optional<long> mtime = std::nullopt, std::string uri = {}) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  tmp.Dir(std::string("cache/thumbnails/") + folder);
  Save(CacheEntry(tmp, folder, file), w, h, "png", [&](int, int) { return colour; },
       {{"tEXt::Thumb::URI", uri.empty() ? "file://" + file : uri},
        {"tEXt::Thumb::MTime", std::to_string(mtime.value_or(st.st_mtim.tv_sec))}});
}

std::unique_ptr<Thumbnailer> Make(const TempTree& tmp, std::uint64_t max_pixels = 100'000'000) {
  return MakeFreedesktopThumbnailer({.cache_home = tmp.At("cache"), .max_pixels = max_pixels});
}

TEST(Thumbnailer, PngShrunkToFitWithItsAlpha) {
  TempTree tmp;
  // Left half opaque red, right half half-transparent blue.
  Save(tmp.At("wide.png"), 400, 200, "png",
       [](int x, int) { return x < 200 ? Solid(255, 0, 0) : Solid(0, 0, 255, 128); });
  auto thumb = Make(tmp)->Thumbnail(tmp.At("wide.png"), 100);
  ASSERT_TRUE(thumb.has_value()) << thumb.error().Text();
  EXPECT_EQ(thumb->width, 100);
  EXPECT_EQ(thumb->height, 50);
  ASSERT_EQ(thumb->pixels.size(), 100u * 50 * 4);
  ExpectNear(At(*thumb, 10, 25), Solid(255, 0, 0), 1, "red half");
  ExpectNear(At(*thumb, 90, 25), Solid(0, 0, 255, 128), 1, "blue half");

  // Never enlarged.
  Save(tmp.At("small.png"), 20, 10, "png", [](int, int) { return Solid(1, 2, 3); });
  auto small = Make(tmp)->Thumbnail(tmp.At("small.png"), 256).value();
  EXPECT_EQ(small.width, 20);
  EXPECT_EQ(small.height, 10);
  EXPECT_EQ(At(small, 5, 5).b, 3);
}

TEST(Thumbnailer, JpegOpaqueAndUpright) {
  TempTree tmp;
  Save(tmp.At("tall.jpg"), 300, 600, "jpeg", [](int, int) { return Solid(0, 200, 0); }, {{"quality", "95"}});
  auto thumb = Make(tmp)->Thumbnail(tmp.At("tall.jpg"), 150);
  ASSERT_TRUE(thumb.has_value()) << thumb.error().Text();
  EXPECT_EQ(thumb->width, 75);
  EXPECT_EQ(thumb->height, 150);
  ExpectNear(At(*thumb, 37, 75), Solid(0, 200, 0), 8, "green");

  // A camera picture tagged "turned 90 degrees": an EXIF block with the
  // orientation 6 right after the start marker.
  Save(tmp.At("turned.jpg"), 40, 20, "jpeg", [](int, int) { return Solid(200, 0, 0); });
  std::string jpeg = tmp.Read("turned.jpg");
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0, 8,
                                0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0x00, 0x06, 0, 0, 0, 0, 0, 0};
  jpeg.insert(2, reinterpret_cast<const char*>(exif), sizeof exif);
  tmp.File("turned.jpg", jpeg);
  auto turned = Make(tmp)->Thumbnail(tmp.At("turned.jpg"), 256);
  ASSERT_TRUE(turned.has_value()) << turned.error().Text();
  EXPECT_EQ(turned->width, 20);
  EXPECT_EQ(turned->height, 40);
}

TEST(Thumbnailer, CacheEntryUsedOnlyWhenItMatchesTheFile) {
  TempTree tmp;
  tmp.File("notes.txt", "plain text has no picture of its own\n");
  const std::string notes = tmp.At("notes.txt");
  auto thumbnailer = Make(tmp);

  auto none = thumbnailer->Thumbnail(notes, 256);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, kThumbnailNone);
  EXPECT_EQ(none.error().Text(), "no thumbnail is available for this file (0x8004B200)");

  // A valid "large" entry serves 100 (shrunk) and 256.
  SaveCacheEntry(tmp, "large", notes, 200, 100, Solid(0, 0, 250));
  auto thumb = thumbnailer->Thumbnail(notes, 100);
  ASSERT_TRUE(thumb.has_value()) << thumb.error().Text();
  EXPECT_EQ(thumb->width, 100);
  EXPECT_EQ(thumb->height, 50);
  ExpectNear(At(*thumb, 50, 25), Solid(0, 0, 250), 1, "cached picture");
  EXPECT_EQ(thumbnailer->Thumbnail(notes, 256).value().width, 200);

  // Stale (another modification time) or for another file: ignored.
  SaveCacheEntry(tmp, "large", notes, 200, 100, Solid(0, 0, 250), 12345);
  EXPECT_EQ(thumbnailer->Thumbnail(notes, 256).error().code, kThumbnailNone);
  SaveCacheEntry(tmp, "large", notes, 200, 100, Solid(0, 0, 250), std::nullopt, "file:///elsewhere/notes.txt");
  EXPECT_EQ(thumbnailer->Thumbnail(notes, 256).error().code, kThumbnailNone);

  // Only a smaller entry: better than none for a file that is no image.
  SaveCacheEntry(tmp, "normal", notes, 128, 64, Solid(9, 9, 9));
  auto smaller = thumbnailer->Thumbnail(notes, 512);
  ASSERT_TRUE(smaller.has_value());
  EXPECT_EQ(smaller->width, 128);

  // For an image the cache comes first, the decoded image after.
  Save(tmp.At("photo.png"), 64, 64, "png", [](int, int) { return Solid(255, 0, 0); });
  const std::string photo = tmp.At("photo.png");
  SaveCacheEntry(tmp, "normal", photo, 32, 32, Solid(0, 255, 0));
  ExpectNear(At(thumbnailer->Thumbnail(photo, 100).value(), 5, 5), Solid(0, 255, 0), 1, "cache first");
  SaveCacheEntry(tmp, "normal", photo, 32, 32, Solid(0, 255, 0), 1);
  auto decoded = thumbnailer->Thumbnail(photo, 100).value();
  EXPECT_EQ(decoded.width, 64);
  ExpectNear(At(decoded, 5, 5), Solid(255, 0, 0), 1, "stale entry, image decoded");
}

TEST(Thumbnailer, RefusalsAndFailures) {
  TempTree tmp;
  Save(tmp.At("pic.png"), 50, 50, "png", [](int, int) { return Solid(1, 1, 1); });
  // Headers only: pictures of 3.6 billion pixels, and one whose rows could
  // not even be sized; decoding either would exhaust the memory.
  tmp.File("huge.ppm", "P6\n60000 60000\n255\n");
  tmp.File("wide.ppm", "P6\n600000000 1\n255\n");
  // A GIF screen header and nothing after it.
  const char gif[] = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0};
  tmp.File("cut.gif", std::string(gif, sizeof gif));
  tmp.Dir("folder");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

  struct Case {
    const char* what;
    std::string path;
    std::uint32_t size;
    std::uint64_t max_pixels;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"size 0", tmp.At("pic.png"), 0, 100'000'000, kThumbnailBadSize},
      {"size 2^31", tmp.At("pic.png"), 0x80000000u, 100'000'000, kThumbnailBadSize},
      {"size 2^32-1", tmp.At("pic.png"), 0xFFFFFFFFu, 100'000'000, kThumbnailBadSize},
      {"over the cap", tmp.At("huge.ppm"), 256, 100'000'000, kThumbnailTooLarge},
      {"over a small cap", tmp.At("pic.png"), 256, 2499, kThumbnailTooLarge},
      {"buffer overflows, no cap", tmp.At("wide.ppm"), 256, kMax, kThumbnailTooLarge},
      {"truncated image", tmp.At("cut.gif"), 256, 100'000'000, kThumbnailDecodeFailed},
      {"missing file", tmp.At("gone.png"), 256, 100'000'000, kThumbnailNotFound},
      {"a folder", tmp.At("folder"), 256, 100'000'000, kThumbnailNone},
  };
  for (const auto& c : cases) {
    auto thumb = Make(tmp, c.max_pixels)->Thumbnail(c.path, c.size);
    ASSERT_FALSE(thumb.has_value()) << c.what;
    EXPECT_EQ(thumb.error().code, c.code) << c.what << ": " << thumb.error().Text();
  }
  EXPECT_TRUE(Make(tmp, 2500)->Thumbnail(tmp.At("pic.png"), 256).has_value());
  EXPECT_EQ(Make(tmp)->Thumbnail(tmp.At("gone.png"), 16).error().Text(), "the file was not found (0x80070002)");
}

}  // namespace
}  // namespace tessary::desktop::platform
