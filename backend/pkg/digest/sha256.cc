// SHA-256 through OpenSSL's EVP interface.
#include "backend/pkg/digest/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <span>

#include "backend/platform/io.h"

namespace tessary::digest {

namespace {

std::string Hex(const unsigned char* md, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() {
    // Only a failed allocation can stop SHA-256 from starting.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

Result<FileDigest> Sha256OfFile(int fd, std::string_view shown_path, size_t buffer_bytes) {
  Sha256 sha;
  std::string buf(buffer_bytes, '\0');
  FileDigest out;
  for (;;) {
    auto n = platform::PreadFull(fd, std::span(buf.data(), buf.size()), out.size, shown_path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    out.size += static_cast<int64_t>(*n);
  }
  out.hex = sha.HexDigest();
  return out;
}

}  // namespace tessary::digest
