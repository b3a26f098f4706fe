// The node's file layer against the plain system calls on the same file:
// reading a 1 GiB file in 4 MiB chunks (`read` of the file operations
// beside a raw pread loop) and a 20 MiB upload in 4 MiB chunks (`write`
// with its temporary file, journal, sync and rename, beside a raw write
// loop with fdatasync). The files live in TESSARY_BENCH_DIR, else the
// system temp folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/files/write.h"

namespace {

using namespace tessary::node;

constexpr int64_t kReadFileBytes = int64_t{1} << 30;
constexpr int kUploadChunks = 5;  // 20 MiB

// A scratch folder with a shared folder and a data folder, the node's file
// layer over them, and the 1 GiB file, made once for the whole run.
struct Scratch {
  Scratch() {
    const char* base = std::getenv("TESSARY_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/tessary-fs-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/s");
    std::filesystem::create_directories(dir + "/data");
    writes = Writes::Create(dir + "/data");
    roots = std::make_unique<Grants>("");
    roots->Set({dir + "/s"});
    files = std::make_unique<FileOps>(*roots, *writes);
    big = dir + "/s/big.bin";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string chunk(kChunkBytes, 'b');
    for (int64_t at = 0; at < kReadFileBytes; at += kChunkBytes)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, big;
  std::unique_ptr<Writes> writes;
  std::unique_ptr<Grants> roots;
  std::unique_ptr<FileOps> files;
};

Scratch& Shared() {
  static Scratch s;
  return s;
}

void BM_NodeRead(benchmark::State& state) {
  auto& s = Shared();
  pb::ReadRequest req;
  req.set_path(s.big);
  req.set_length(kChunkBytes);
  for (auto _ : state) {
    for (int64_t at = 0; at < kReadFileBytes; at += kChunkBytes) {
      req.set_offset(at);
      auto r = s.files->Read(req);
      if (!r || static_cast<int64_t>(r->data().size()) != kChunkBytes) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * kReadFileBytes);
}
BENCHMARK(BM_NodeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPread(benchmark::State& state) {
  auto& s = Shared();
  int fd = ::open(s.big.c_str(), O_RDONLY);
  std::string buf(kChunkBytes, '\0');
  for (auto _ : state) {
    for (int64_t at = 0; at < kReadFileBytes; at += kChunkBytes) {
      // Each chunk in a buffer of its own, as a reply needs it.
      std::string data;
      data.resize_and_overwrite(kChunkBytes, [&](char* p, size_t n) {
        ssize_t r = ::pread(fd, p, n, at);
        return r < 0 ? 0 : static_cast<size_t>(r);
      });
      benchmark::DoNotOptimize(data);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kReadFileBytes);
}
BENCHMARK(BM_RawPread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeUpload(benchmark::State& state) {
  auto& s = Shared();
  const std::string target = s.dir + "/s/upload.bin";
  // The chunks arrive decoded in their requests; building them is not the
  // file layer's work.
  std::vector<pb::WriteRequest> reqs(kUploadChunks);
  for (int i = 0; i < kUploadChunks; ++i) {
    reqs[i].set_path(target);
    reqs[i].set_data(std::string(kChunkBytes, 'u'));
    reqs[i].set_more(i + 1 < kUploadChunks);
  }
  for (auto _ : state) {
    std::string handle;
    for (auto& req : reqs) {
      req.set_handle(handle);
      auto r = s.files->Write(req);
      if (!r) {
        state.SkipWithError(r.error().what());
        break;
      }
      handle = r->handle();
    }
  }
  state.SetBytesProcessed(state.iterations() * kUploadChunks * kChunkBytes);
}
BENCHMARK(BM_NodeUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  auto& s = Shared();
  const std::string target = s.dir + "/s/upload.bin";
  const std::string chunk(kChunkBytes, 'u');
  for (auto _ : state) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < kUploadChunks; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) state.SkipWithError("write");
    ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kUploadChunks * kChunkBytes);
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
