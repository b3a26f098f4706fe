// Build-time embedding: turns a file into a C++ source that defines its
// bytes, either brotli-compressed (the embedded web assets) or decoded from
// PNG into RGBA pixels (the default window icon).
//
//   tessary_embed brotli <input> <output.cc> <namespace> <symbol>
//     defines `const unsigned char {symbol}[]`, `const size_t {symbol}Size`
//     and `const size_t {symbol}PlainSize` (quality 11, window 22).
//   tessary_embed rgba <input.png> <output.cc> <namespace> <symbol>
//     defines `const unsigned char {symbol}[]` (4 bytes a pixel, rows top to
//     bottom), `const uint32_t {symbol}Width` and `{symbol}Height`.
// The output is written to a temporary sibling and renamed, so an
// interrupted build never leaves half a file.
#include <brotli/encode.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "tessary_embed: %s\n", text.c_str());
  return 1;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void AppendBytes(std::ostringstream& o, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) o << "\n   ";
    o << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  o << "\n";
}

bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string Header(const std::string& input, const std::string& ns) {
  return "// Generated at build time from " + std::filesystem::path(input).filename().string() +
         "; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace " + ns + " {\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Fail("usage: tessary_embed brotli|rgba <input> <output.cc> <namespace> <symbol>");
  const std::string mode = argv[1], input = argv[2], output = argv[3], ns = argv[4], sym = argv[5];
  std::ostringstream o;
  o << Header(input, ns);
  if (mode == "brotli") {
    std::vector<uint8_t> plain;
    if (!ReadFile(input, plain)) return Fail("cannot read " + input);
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    size_t n = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(), plain.data(),
                               &n, packed.data()))
      return Fail("cannot compress " + input);
    packed.resize(n);
    o << "extern const unsigned char " << sym << "[] = {";
    AppendBytes(o, packed);
    o << "};\nextern const size_t " << sym << "Size = " << packed.size() << ";\n";
    o << "extern const size_t " << sym << "PlainSize = " << plain.size() << ";\n";
  } else if (mode == "rgba") {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, input.c_str())) return Fail("cannot read " + input + ": " + image.message);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return Fail("cannot decode " + input + ": " + why);
    }
    o << "extern const unsigned char " << sym << "[] = {";
    AppendBytes(o, pixels);
    o << "};\nextern const uint32_t " << sym << "Width = " << image.width << ";\n";
    o << "extern const uint32_t " << sym << "Height = " << image.height << ";\n";
    png_image_free(&image);
  } else {
    return Fail("unknown mode " + mode);
  }
  o << "\n}  // namespace " << ns << "\n";
  if (!WriteAtomically(output, o.str())) return Fail("cannot write " + output);
  return 0;
}
