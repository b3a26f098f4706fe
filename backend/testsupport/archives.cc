// Signing keys and archives for tests, fuzzers and the devcloud's content
// host, through OpenSSL and libarchive.
#include "backend/testsupport/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::testsupport {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey KeyOfSeed(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

Result<std::pair<std::string, std::string>> RawKeys(EVP_PKEY* k) {
  std::string seed(32, '\0'), pub(32, '\0');
  size_t sl = seed.size(), pl = pub.size();
  if (EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(seed.data()), &sl) != 1 ||
      EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &pl) != 1 || sl != 32 || pl != 32)
    return Fail("content key: not an Ed25519 key");
  return std::make_pair(seed, pub);
}

// A folder's path without a trailing separator, so that names below it
// are made relative without looking at the disk (links stay links).
std::filesystem::path Base(const std::string& folder) {
  std::filesystem::path p = std::filesystem::path(folder).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

}  // namespace

// ---- keys -----------------------------------------------------------------------

Result<ContentKey> ContentKey::Of(EVP_PKEY* k) {
  auto raw = RawKeys(k);
  if (!raw) return Fail(raw.error());
  ContentKey out;
  out.seed_ = raw->first;
  out.public_b64_ = base64::Encode(raw->second);
  return out;
}

Result<ContentKey> ContentKey::Generate() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return Fail("content key: cannot generate an Ed25519 key");
  return Of(k.get());
}

Result<ContentKey> ContentKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail("content key: a seed has 32 bytes");
  Pkey k = KeyOfSeed(seed);
  if (!k) return Fail("content key: not an Ed25519 seed");
  return Of(k.get());
}

Result<ContentKey> ContentKey::Load(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) return Fail(SystemError{"open", pem_file, errno}.ToError());
  Pkey k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!k) return Fail(StrCat("content key ", pem_file, ": not a PEM private key"));
  return Of(k.get());
}

Status ContentKey::Save(const std::string& pem_file) const {
  Pkey k = KeyOfSeed(seed_);
  if (!k) return Fail("content key: no key");
  int fd = ::open(pem_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError{"open", pem_file, errno}.ToError());
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return Fail(SystemError{"open", pem_file, errno}.ToError());
  }
  bool ok = PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return Fail(StrCat("content key ", pem_file, ": cannot write"));
  return {};
}

std::string ContentKey::Sign(std::string_view message) const {
  Pkey k = KeyOfSeed(seed_);
  if (!k) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return {};
  sig.resize(len);
  return base64::Encode(sig);
}

std::string ContentKey::Envelope(std::string_view manifest) const {
  nlohmann::json env = {{"manifest", std::string(manifest)}, {"signature", Sign(manifest)}};
  // Invalid UTF-8 cannot travel in JSON; it is replaced (and the signature
  // then no longer holds), never thrown.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- archives -------------------------------------------------------------------

struct ArchiveBuilder::Impl {
  struct archive* a = nullptr;
  std::string out;

  static la_ssize_t Write(struct archive*, void* user, const void* buf, size_t n) {
    static_cast<Impl*>(user)->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  void Entry(std::string_view name, unsigned type, unsigned mode, std::string_view content,
             std::string_view symlink = {}, std::string_view hardlink = {}) {
    if (a == nullptr) return;
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (!symlink.empty()) archive_entry_copy_symlink(e, std::string(symlink).c_str());
    if (!hardlink.empty()) archive_entry_copy_hardlink(e, std::string(hardlink).c_str());
    archive_write_header(a, e);
    if (!content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
};

ArchiveBuilder::ArchiveBuilder(bool gzip) : ArchiveBuilder(gzip ? ArchiveFormat::kTarGz : ArchiveFormat::kTar) {}

ArchiveBuilder::ArchiveBuilder(ArchiveFormat format) : impl_(std::make_unique<Impl>()) {
  impl_->a = archive_write_new();
  if (format == ArchiveFormat::kZip) {
    archive_write_set_format_zip(impl_->a);
  } else {
    if (format == ArchiveFormat::kTarGz) archive_write_add_filter_gzip(impl_->a);
    archive_write_set_format_pax_restricted(impl_->a);
    archive_write_set_bytes_in_last_block(impl_->a, 1);
  }
  archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::Write, nullptr);
}

ArchiveBuilder::~ArchiveBuilder() {
  if (impl_->a != nullptr) archive_write_free(impl_->a);
}

ArchiveBuilder& ArchiveBuilder::File(std::string_view name, std::string_view content, unsigned mode) {
  impl_->Entry(name, AE_IFREG, mode, content);
  return *this;
}
ArchiveBuilder& ArchiveBuilder::Dir(std::string_view name, unsigned mode) {
  impl_->Entry(name, AE_IFDIR, mode, {});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::Symlink(std::string_view name, std::string_view target) {
  impl_->Entry(name, AE_IFLNK, 0777, {}, target);
  return *this;
}
ArchiveBuilder& ArchiveBuilder::Hardlink(std::string_view name, std::string_view target) {
  impl_->Entry(name, AE_IFREG, 0644, {}, {}, target);
  return *this;
}
ArchiveBuilder& ArchiveBuilder::Fifo(std::string_view name) {
  impl_->Entry(name, AE_IFIFO, 0644, {});
  return *this;
}

std::string ArchiveBuilder::Finish() {
  if (impl_->a != nullptr) {
    archive_write_close(impl_->a);
    archive_write_free(impl_->a);
    impl_->a = nullptr;
  }
  return std::move(impl_->out);
}

std::string Gzip(std::string_view data) {
  struct archive* a = archive_write_new();
  std::string out;
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Result<std::string> PackFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  ArchiveBuilder b;
  std::vector<fs::path> paths;
  const fs::path base = Base(folder);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  if (ec) return Fail(StrCat("pack ", folder, ": ", ec.message()));
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::string rel = p.lexically_relative(base).generic_string();
    auto st = fs::symlink_status(p, ec);
    if (ec) return Fail(StrCat("pack ", p.string(), ": ", ec.message()));
    unsigned mode = static_cast<unsigned>(st.permissions()) & 0777;
    if (fs::is_symlink(st)) {
      b.Symlink(rel, fs::read_symlink(p, ec).string());
    } else if (fs::is_directory(st)) {
      b.Dir(rel, mode);
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      if (!in) return Fail(StrCat("pack ", p.string(), ": cannot read"));
      b.File(rel, buf.str(), mode);
    }
  }
  return b.Finish();
}

Result<std::map<std::string, std::string>> FilesBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::map<std::string, std::string> out;
  const fs::path base = Base(folder);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    out[it->path().lexically_relative(base).generic_string()] = buf.str();
  }
  if (ec) return Fail(StrCat("read ", folder, ": ", ec.message()));
  return out;
}

}  // namespace tessary::testsupport
