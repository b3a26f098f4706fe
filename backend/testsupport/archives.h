// Signing keys and archives made at test time: an Ed25519 key pair that
// signs runtime manifests (made on the spot, or from a fixed seed for
// fuzzers), tar archives built entry by entry, plain or gzip-compressed,
// and a folder packed whole. No key is ever committed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

// OpenSSL's EVP_PKEY.
struct evp_pkey_st;

namespace tessary::testsupport {

// An Ed25519 key pair for signing manifests.
class ContentKey {
 public:
  // A fresh key pair from the system's secure random source.
  static Result<ContentKey> Generate();
  // The key pair of a fixed 32-byte seed, for fuzzing where signatures
  // must hold from one run to the next; empty on a wrong length.
  static Result<ContentKey> FromSeed(std::string_view seed);
  // The private key from a PEM file (PKCS#8).
  static Result<ContentKey> Load(const std::string& pem_file);
  // Writes the private key as PEM to `pem_file` (0600).
  Status Save(const std::string& pem_file) const;

  // The 32-byte public key as standard base64 (44 characters).
  const std::string& PublicBase64() const { return public_b64_; }
  // The 64-byte signature over `message` as standard base64.
  std::string Sign(std::string_view message) const;
  // The signed envelope the node fetches: {"manifest": ..., "signature": ...}.
  std::string Envelope(std::string_view manifest) const;

 private:
  // The pair of an Ed25519 key OpenSSL holds.
  static Result<ContentKey> Of(::evp_pkey_st* k);

  std::string seed_;  // the 32-byte private seed
  std::string public_b64_;
};

enum class ArchiveFormat { kTarGz, kTar, kZip };

// Builds an archive in memory (a .tar.gz unless told otherwise). Names and
// link targets are stored exactly as given, so a test can make entries that
// climb out ("../x"), absolute ones and links of every kind.
class ArchiveBuilder {
 public:
  // `gzip` false: a plain tar.
  explicit ArchiveBuilder(bool gzip = true);
  explicit ArchiveBuilder(ArchiveFormat format);
  ~ArchiveBuilder();
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  ArchiveBuilder& File(std::string_view name, std::string_view content, unsigned mode = 0644);
  ArchiveBuilder& Dir(std::string_view name, unsigned mode = 0755);
  ArchiveBuilder& Symlink(std::string_view name, std::string_view target);
  ArchiveBuilder& Hardlink(std::string_view name, std::string_view target);
  ArchiveBuilder& Fifo(std::string_view name);
  // Ends the archive and gives its bytes; the builder is spent.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `data` compressed as one gzip stream.
std::string Gzip(std::string_view data);

// A .tar.gz of everything below `folder` (files, folders, symbolic links),
// names relative to it.
Result<std::string> PackFolder(const std::string& folder);

// Every regular file below `folder` (a link to one counts), by its path
// relative to it with "/" between segments, with its bytes.
Result<std::map<std::string, std::string>> FilesBelow(const std::string& folder);

}  // namespace tessary::testsupport
