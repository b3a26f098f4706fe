// The thumbnail of a local file as a PNG: the picture a file manager shows
// for it, from the platform's Thumbnailer (a top-down BGRA bitmap), turned
// into RGBA by the alpha rule and encoded as PNG, all in memory.
//
// The alpha rule: a bitmap with any non-zero alpha byte keeps every alpha
// byte as it came (zeros included); a bitmap whose alpha bytes are all zero
// has none, and comes out opaque. Colours are only reordered, never
// divided by alpha. A file without a thumbnail fails; a file type's icon is
// never given instead.
//
// Failures are texts for the page: the Thumbnailer's (its description and
// code, "... (0x8004B200)"), "the thumbnail bitmap is empty", "the
// thumbnail bitmap could not be read", or the encoder's. Calls block: the
// file commands run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/thumbnailer.h"

namespace tessary::desktop::supervisor {

inline constexpr std::string_view kBitmapEmpty = "the thumbnail bitmap is empty";
inline constexpr std::string_view kBitmapUnreadable = "the thumbnail bitmap could not be read";

using PngResult = std::expected<std::vector<uint8_t>, std::string>;

// BGRA pixels to RGBA in place, by the alpha rule.
void bgra_to_rgba(std::span<uint8_t> pixels);

// An 8-bit RGBA image of `width` x `height` pixels, rows top-down without
// padding, as the bytes of a PNG file.
PngResult encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// The PNG thumbnail of the file at `path`, fitting a `size` x `size` square.
PngResult shell_thumbnail_png(platform::Thumbnailer& thumbnailer, std::string_view path, uint32_t size);

}  // namespace tessary::desktop::supervisor
