// Frame encode+decode beside memcpy of the same bytes (plain frames) and
// beside libbrotli called directly with the same settings (brotli frames).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstring>
#include <random>
#include <string>

#include "backend/internal/protocol/worksyncwire/frame.h"

namespace {

using tessary::worksyncwire::Envelope;
using tessary::worksyncwire::FrameBuffer;

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Source-code-like text: compressible, but not trivially.
std::string Text(size_t n) {
  static const char* words[] = {"int ", "return ", "const ", "std::string ", "for (", "if (", "value", " = ",
                                "name", "();\n", "{\n", "}\n", "  ", "path", "offset", "// read the chunk\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 16];
  s.resize(n);
  return s;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = state.range(0);
  std::string src = RandomBytes(n), dst(n, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

// Plain frames: EncodePlainFrame is the encoder's path for every frame it
// sends uncompressed (random bytes here, which brotli could not shorten).
void BM_FramePlain(benchmark::State& state) {
  const size_t n = state.range(0);
  Envelope env;
  env.set_id(1);
  env.set_response(true);
  env.set_payload(RandomBytes(n));
  FrameBuffer buf;
  for (auto _ : state) {
    if (!tessary::worksyncwire::EncodePlainFrame(buf, env)) state.SkipWithError("encode");
    auto back = tessary::worksyncwire::DecodeFrame(buf.data);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_FrameBrotli(benchmark::State& state) {
  const size_t n = state.range(0);
  Envelope env;
  env.set_id(1);
  env.set_response(true);
  env.set_payload(Text(n));
  FrameBuffer buf;
  for (auto _ : state) {
    if (!tessary::worksyncwire::EncodeFrame(buf, env)) state.SkipWithError("encode");
    auto back = tessary::worksyncwire::DecodeFrame(buf.data);
    benchmark::DoNotOptimize(back);
  }
  state.counters["ratio"] = double(buf.data.size()) / double(n);
  state.SetBytesProcessed(state.iterations() * n);
}

// The reference: one-shot libbrotli at quality 4, lgwin 18, of the same
// encoded Envelope, then one-shot decompression.
void BM_BrotliDirect(benchmark::State& state) {
  const size_t n = state.range(0);
  Envelope env;
  env.set_id(1);
  env.set_response(true);
  env.set_payload(Text(n));
  std::string plain = env.SerializeAsString();
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::string back(plain.size(), '\0');
  for (auto _ : state) {
    size_t len = out.size();
    BrotliEncoderCompress(4, 18, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                          &len, reinterpret_cast<uint8_t*>(out.data()));
    size_t blen = back.size();
    BrotliDecoderDecompress(len, reinterpret_cast<const uint8_t*>(out.data()), &blen,
                            reinterpret_cast<uint8_t*>(back.data()));
    Envelope e;
    e.ParseFromArray(back.data(), static_cast<int>(blen));
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

#define SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_FramePlain)->SIZES;
BENCHMARK(BM_FrameBrotli)->SIZES;
BENCHMARK(BM_BrotliDirect)->SIZES;

}  // namespace

BENCHMARK_MAIN();
