// A pool of brotli stream writers (quality 4, window lgwin 18).
//
// A writer compresses one stream into a caller's std::string at a time. The
// pool keeps writers together with the memory their encoders allocated, so
// after warm-up a frame's compression allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::brotlipool {

inline constexpr int kQuality = 4;
inline constexpr int kWindow = 18;

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a fresh stream whose compressed bytes are appended to `*out`.
  void Reset(std::string* out);
  Status Write(std::string_view data);
  // Finishes the stream.
  Status Close();

 private:
  struct Arena;
  Status Pump(int op, std::string_view data);
  std::unique_ptr<Arena> arena_;
  void* state_ = nullptr;  // BrotliEncoderState
  std::string* out_ = nullptr;
};

// Takes a writer from the pool (or makes one) reset onto `out`.
std::unique_ptr<Writer> Get(std::string* out);
// Detaches the writer from its output and returns it to the pool.
void Put(std::unique_ptr<Writer> w);

}  // namespace tessary::brotlipool
