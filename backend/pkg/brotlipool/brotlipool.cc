// Brotli writer pool. Encoder states cannot be reset in place, so each new
// stream gets a new state, but its allocations are served from blocks the
// writer kept from its earlier streams.
#include "backend/pkg/brotlipool/brotlipool.h"

#include <brotli/encode.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tessary::brotlipool {

// Caches freed encoder blocks by size. Quality 4 allocates the same handful
// of sizes for every stream of a similar length.
struct Writer::Arena {
  static constexpr size_t kMaxKept = 16 << 20;
  struct Block {
    size_t size;
    void* ptr;
  };
  std::vector<Block> free;
  size_t kept = 0;

  static void* Alloc(void* opaque, size_t size) {
    auto* a = static_cast<Arena*>(opaque);
    for (size_t i = 0; i < a->free.size(); ++i) {
      if (a->free[i].size == size) {
        void* p = a->free[i].ptr;
        a->kept -= size;
        a->free[i] = a->free.back();
        a->free.pop_back();
        return static_cast<char*>(p) + kHeader;
      }
    }
    auto* p = static_cast<char*>(std::malloc(size + kHeader));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + kHeader;
  }

  static void Free(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* a = static_cast<Arena*>(opaque);
    char* p = static_cast<char*>(address) - kHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    if (a->kept + size > kMaxKept) {
      std::free(p);
      return;
    }
    a->kept += size;
    a->free.push_back({size, p});
  }

  ~Arena() {
    for (auto& b : free) std::free(b.ptr);
  }

  static constexpr size_t kHeader = 16;  // keeps the block 16-byte aligned
};

Writer::Writer() : arena_(std::make_unique<Arena>()) {}

Writer::~Writer() {
  if (state_) BrotliEncoderDestroyInstance(static_cast<BrotliEncoderState*>(state_));
}

void Writer::Reset(std::string* out) {
  if (state_) BrotliEncoderDestroyInstance(static_cast<BrotliEncoderState*>(state_));
  state_ = nullptr;
  out_ = out;
  if (out == nullptr) return;
  auto* s = BrotliEncoderCreateInstance(&Arena::Alloc, &Arena::Free, arena_.get());
  if (s != nullptr) {
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, kQuality);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, kWindow);
  }
  state_ = s;
}

Status Writer::Pump(int op, std::string_view data) {
  auto* s = static_cast<BrotliEncoderState*>(state_);
  if (s == nullptr || out_ == nullptr) return Fail("brotli: writer not reset");
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  for (;;) {
    if (out_->capacity() - out_->size() < 4096) out_->reserve(out_->capacity() * 2 + 65536);
    const size_t old = out_->size();
    const size_t room = out_->capacity() - old;
    // The encoder writes straight into the spare capacity: no zero fill of
    // a room that can be megabytes for a large frame.
    bool ok = true;
    out_->resize_and_overwrite(old + room, [&](char* p, size_t) {
      uint8_t* next_out = reinterpret_cast<uint8_t*>(p + old);
      size_t avail_out = room;
      ok = BrotliEncoderCompressStream(s, static_cast<BrotliEncoderOperation>(op), &avail_in, &next_in, &avail_out,
                                       &next_out, nullptr) != 0;
      return ok ? old + (room - avail_out) : old;
    });
    if (!ok) return Fail("brotli: compression failed");
    bool more = BrotliEncoderHasMoreOutput(s);
    if (op == BROTLI_OPERATION_FINISH) {
      if (BrotliEncoderIsFinished(s)) return {};
    } else if (avail_in == 0 && !more) {
      return {};
    }
  }
}

Status Writer::Write(std::string_view data) { return Pump(BROTLI_OPERATION_PROCESS, data); }

Status Writer::Close() { return Pump(BROTLI_OPERATION_FINISH, {}); }

namespace {
std::mutex pool_mu;
std::vector<std::unique_ptr<Writer>>& Pool() {
  static auto* p = new std::vector<std::unique_ptr<Writer>>();
  return *p;
}
constexpr size_t kMaxPooled = 64;
}  // namespace

std::unique_ptr<Writer> Get(std::string* out) {
  std::unique_ptr<Writer> w;
  {
    std::lock_guard g(pool_mu);
    if (!Pool().empty()) {
      w = std::move(Pool().back());
      Pool().pop_back();
    }
  }
  if (!w) w = std::make_unique<Writer>();
  w->Reset(out);
  return w;
}

void Put(std::unique_ptr<Writer> w) {
  if (!w) return;
  w->Reset(nullptr);
  std::lock_guard g(pool_mu);
  if (Pool().size() < kMaxPooled) Pool().push_back(std::move(w));
}

}  // namespace tessary::brotlipool
