// SHA-256 as 64 lower-case hexadecimal digits: of bytes given at once, of
// bytes given piece by piece, and of a whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::digest {

std::string Sha256Hex(std::string_view bytes);

// Bytes given in pieces; one object per digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest of everything given so far; the object then starts afresh.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of a file's bytes from its start to its end, and their count;
// read with pread(2), so the descriptor's offset does not move. A read
// error comes back as the platform's PathError naming `shown_path`.
struct FileDigest {
  std::string hex;
  int64_t size = 0;
};
Result<FileDigest> Sha256OfFile(int fd, std::string_view shown_path, size_t buffer_bytes = 256 << 10);

}  // namespace tessary::digest
