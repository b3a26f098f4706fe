#include "desktop/updates/minisign.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <vector>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/updates/semver.h"

namespace tessary::desktop::updates {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionItem = "version:";
constexpr size_t kAlgLen = 2, kKeyIdLen = 8;
constexpr size_t kPublicKeyLen = kAlgLen + kKeyIdLen + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureLen = kAlgLen + kKeyIdLen + crypto_sign_BYTES;           // 74

int SymbolValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Printable(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex = {'0', 'x', kHex[c >> 4], kHex[c & 15]};
  return c >= 0x21 && c < 0x7F ? StrCat("'", static_cast<char>(c), "' (", hex, ")") : hex;
}

// The lines of a minisign file, without their line endings.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The inner file of a base64 text: decoded, and UTF-8.
Result<std::string> OuterLayer(std::string_view text) {
  auto bytes = DecodeBase64Strict(text);
  if (!bytes) return Fail(bytes.error());
  if (!utf8scan::Valid(*bytes))
    return Fail(StrCat("the base64 text `", text,
                       "` cannot be decoded to text; make sure it is a valid base64 string (the signature must be the "
                       "contents of the signature file (\".sig\") produced by the packaging tool, as a string)"));
  return bytes;
}

// Line `i` of a minisign file decoded to exactly `len` bytes.
Result<std::string> LineBytes(const std::vector<std::string_view>& lines, size_t i, size_t len) {
  if (i >= lines.size()) return Fail(std::string(kInvalidEncoding));
  auto bytes = DecodeBase64Strict(lines[i]);
  if (!bytes || bytes->size() != len) return Fail(std::string(kInvalidEncoding));
  return bytes;
}

bool KnownAlgorithm(std::string_view bytes) { return bytes.starts_with("Ed") || bytes.starts_with("ED"); }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void SodiumInit() {
  static std::once_flag once;
  // Fails only where no random source exists, which verification does not
  // need.
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

// Whether the version a trusted comment names matches the announced one.
bool SameVersion(std::string_view signed_version, std::string_view announced) {
  auto a = SemVer::Parse(StripLeadingV(signed_version));
  auto b = SemVer::Parse(StripLeadingV(announced));
  if (a && b) return *a == *b;
  return signed_version == announced;
}

}  // namespace

Result<std::string> DecodeBase64Strict(std::string_view text) {
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=' && SymbolValue(c) < 0) return Fail(StrCat("invalid base64 symbol ", Printable(c), " at offset ", i));
  }
  if (text.size() % 4 != 0) return Fail(StrCat("invalid base64 length ", text.size(), ": not a multiple of 4"));
  size_t pad = text.size() - data_len;
  if (text.substr(0, data_len).find('=') != std::string_view::npos || pad > 2)
    return Fail("invalid base64 padding");
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(SymbolValue(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return Fail(StrCat("invalid last base64 symbol ", Printable(static_cast<unsigned char>(text[data_len - 1])),
                       " at offset ", data_len - 1, ": it has bits past the end of the data"));
  return out;
}

Status VerifyMinisign(std::string_view pubkey_text, std::string_view signature_text, std::string_view data,
                      std::string_view announced_version) {
  auto key_file = OuterLayer(pubkey_text);
  if (!key_file) return Fail(key_file.error());
  auto key = LineBytes(Lines(*key_file), 1, kPublicKeyLen);
  if (!key) return Fail(key.error());
  if (!KnownAlgorithm(*key)) return Fail(std::string(kUnsupportedAlgorithm));

  auto sig_file = OuterLayer(signature_text);
  if (!sig_file) return Fail(sig_file.error());
  auto lines = Lines(*sig_file);
  auto sig = LineBytes(lines, 1, kSignatureLen);
  if (!sig) return Fail(sig.error());
  if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix)) return Fail(std::string(kInvalidEncoding));
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = LineBytes(lines, 3, crypto_sign_BYTES);
  if (!global) return Fail(global.error());
  std::string_view alg = std::string_view(*sig).substr(0, kAlgLen);
  if (alg != "Ed" && alg != "ED") return Fail(std::string(kUnsupportedAlgorithm));

  if (sig->compare(kAlgLen, kKeyIdLen, *key, kAlgLen, kKeyIdLen) != 0) return Fail(std::string(kDifferentKey));

  SodiumInit();
  const unsigned char* pk = U(*key) + kAlgLen + kKeyIdLen;
  const unsigned char* signature = U(*sig) + kAlgLen + kKeyIdLen;
  int bad;
  if (alg == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), U(data), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    bad = crypto_sign_verify_detached(signature, U(data), data.size(), pk);
  }
  if (bad != 0) return Fail(std::string(kVerificationFailed));

  std::string global_message(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  global_message += trusted;
  if (crypto_sign_verify_detached(U(*global), U(global_message), global_message.size(), pk) != 0)
    return Fail(std::string(kVerificationFailed));

  for (std::string_view items = trusted;;) {
    size_t tab = items.find('\t');
    std::string_view item = items.substr(0, tab);
    if (item.starts_with(kVersionItem)) {
      std::string_view signed_version = item.substr(kVersionItem.size());
      if (!SameVersion(signed_version, announced_version))
        return Fail(StrCat("The update was signed for version ", signed_version,
                           " but the update endpoint announced version ", announced_version,
                           ". The endpoint response may have been tampered with to force installing a different "
                           "release."));
      break;
    }
    if (tab == std::string_view::npos) break;
    items.remove_prefix(tab + 1);
  }
  return {};
}

}  // namespace tessary::desktop::updates
