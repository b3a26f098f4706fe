// Thumbnails as PNG on synthetic bitmaps: the alpha rule, the encoder's
// output decoded back, and what a bitmap that cannot be used answers.
#include "desktop/supervisor/thumbnail.h"

#include <gtest/gtest.h>

#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using Pixels = std::vector<uint8_t>;

TEST(AlphaRule, OpaqueWithoutAlphaStraightWithIt) {
  struct Case {
    const char* what;
    Pixels bgra;
    Pixels rgba;
  } cases[] = {
      {"no alpha anywhere: opaque", {1, 2, 3, 0, 4, 5, 6, 0}, {3, 2, 1, 255, 6, 5, 4, 255}},
      {"one alpha byte: every alpha kept, zeros too", {1, 2, 3, 0, 4, 5, 6, 1}, {3, 2, 1, 0, 6, 5, 4, 1}},
      {"colours never divided by alpha", {200, 100, 50, 128}, {50, 100, 200, 128}},
      {"opaque stays opaque", {9, 8, 7, 255}, {7, 8, 9, 255}},
      {"empty", {}, {}},
  };
  for (auto& c : cases) {
    bgra_to_rgba(c.bgra);
    EXPECT_EQ(c.bgra, c.rgba) << c.what;
  }
}

// A bitmap given by the test.
class GivenBitmap final : public platform::Thumbnailer {
 public:
  explicit GivenBitmap(std::expected<platform::Bitmap, platform::ThumbnailError> bitmap) : bitmap_(std::move(bitmap)) {}
  std::expected<platform::Bitmap, platform::ThumbnailError> Thumbnail(std::string_view, uint32_t) override {
    return bitmap_;
  }

 private:
  std::expected<platform::Bitmap, platform::ThumbnailError> bitmap_;
};

TEST(ShellThumbnailPng, EncodesTheConvertedPixels) {
  // 3 x 2, top row first, alpha bytes all 0 but one.
  Pixels bgra = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 77};
  GivenBitmap source(platform::Bitmap{.width = 3, .height = 2, .pixels = bgra});
  auto png = shell_thumbnail_png(source, "/any", 64);
  ASSERT_TRUE(png) << png.error();
  auto decoded = testing::DecodePng(*png);
  EXPECT_EQ(decoded.width, 3u);
  EXPECT_EQ(decoded.height, 2u);
  EXPECT_EQ(decoded.rgba, (Pixels{30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0, 3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 77}));

  // A larger picture survives the encoder too.
  Pixels big(300 * 200 * 4);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  auto encoded = encode_png(300, 200, big);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(testing::DecodePng(*encoded).rgba, big);
}

TEST(ShellThumbnailPng, FailureTexts) {
  struct Case {
    const char* what;
    std::expected<platform::Bitmap, platform::ThumbnailError> bitmap;
    std::string text;
  } cases[] = {
      {"the thumbnailer's failure", std::unexpected(platform::ThumbnailError{"no thumbnail", platform::kThumbnailNone}),
       "no thumbnail (0x8004B200)"},
      {"no width", platform::Bitmap{.width = 0, .height = 2}, "the thumbnail bitmap is empty"},
      {"negative height", platform::Bitmap{.width = 2, .height = -1}, "the thumbnail bitmap is empty"},
      {"too few pixels", platform::Bitmap{.width = 2, .height = 2, .pixels = Pixels(12)},
       "the thumbnail bitmap could not be read"},
      {"too many pixels", platform::Bitmap{.width = 1, .height = 1, .pixels = Pixels(8)},
       "the thumbnail bitmap could not be read"},
  };
  for (const auto& c : cases) {
    GivenBitmap source(c.bitmap);
    auto png = shell_thumbnail_png(source, "/any", 64);
    ASSERT_FALSE(png) << c.what;
    EXPECT_EQ(png.error(), c.text) << c.what;
  }
  EXPECT_FALSE(encode_png(0, 1, {}));
  EXPECT_FALSE(encode_png(2, 2, Pixels(15)));
}

}  // namespace
}  // namespace tessary::desktop::supervisor
