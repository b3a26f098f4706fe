// UUID version 7 with random bits from getrandom(2).
#include "backend/pkg/id/id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tessary::id {

namespace {

bool ReadUrandom(uint8_t* p, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

// Fills `p` from the kernel's cryptographic source. getrandom blocks only
// until the pool is first seeded; /dev/urandom covers kernels without it.
// Without any secure source there is no safe identifier to give, so the
// process stops rather than hand out guessable names.
void SecureRandom(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      if (ReadUrandom(p + got, n - got)) return;
      std::abort();
    }
  }
}

}  // namespace

std::array<uint8_t, 16> UUIDv7(uint64_t unix_ms, const std::array<uint8_t, 10>& random) {
  std::array<uint8_t, 16> u{};
  for (int i = 0; i < 6; ++i) u[i] = static_cast<uint8_t>(unix_ms >> (40 - 8 * i));
  u[6] = static_cast<uint8_t>(0x70 | (random[0] & 0x0F));
  u[7] = random[1];
  u[8] = static_cast<uint8_t>(0x80 | (random[2] & 0x3F));
  for (int i = 9; i < 16; ++i) u[i] = random[i - 6];
  return u;
}

std::string UUIDText(const std::array<uint8_t, 16>& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[u[i] >> 4]);
    s.push_back(kHex[u[i] & 0x0F]);
  }
  return s;
}

std::string NewUUID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::array<uint8_t, 10> random;
  SecureRandom(random.data(), random.size());
  return UUIDText(UUIDv7(ms, random));
}

}  // namespace tessary::id
