// Installing the downloadable runtime: BM_RuntimeInstall has the node's
// runtime manager fetch the signed manifest, download a ~100 MiB .tar.gz
// from the local content host on loopback, check its SHA-256 and unpack it
// into a fresh cache folder, as one check() does. Its reference,
// BM_CurlShaTarReference, does the same three steps with the standard
// tools against the same URL: curl to a file, sha256sum of it, tar -xzf.
//
// The archive is made once: 384 files in 24 folders, 100 MiB in all.
// 320 of them (96 MiB) hold pseudo-random bytes, as compiled libraries and
// already compressed data do; 64 (4 MiB) are source-like text that gzip
// shrinks several times; a couple of symbolic links and executables like a
// real interpreter's. The archive is about 97 MiB. Each iteration starts
// from an empty folder; the previous one is deleted outside the timed
// region. Every iteration must install (or exit 0) or the benchmark fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/cmd/tessary-node/runtime/runtime.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/osinfo.h"
#include "backend/platform/root_testing.h"
#include "backend/testsupport/archives.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tessary;

constexpr int kIterations = 8;
constexpr int kFolders = 24;
constexpr int kBinaryFiles = 320;
constexpr int kTextFiles = 64;
constexpr uint64_t kBinaryBytes = 96ull << 20;
constexpr uint64_t kTextBytes = 4ull << 20;
constexpr const char* kVersion = "1.0";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "runtime_bench: %s\n", why.c_str());
  std::exit(1);
}

struct SplitMix {
  uint64_t x;
  uint64_t Next() {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// `n` sizes between about a tenth and three times their mean that add up
// to `total` exactly.
std::vector<uint64_t> Sizes(SplitMix& rng, int n, uint64_t total) {
  std::vector<double> w(n);
  double sum = 0;
  for (auto& v : w) {
    v = 0.1 + 2.9 * static_cast<double>(rng.Next() % 10000) / 10000.0;
    sum += v;
  }
  std::vector<uint64_t> out(n);
  uint64_t given = 0;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<uint64_t>(static_cast<double>(total) * w[i] / sum);
    given += out[i];
  }
  out.back() += total - given;
  return out;
}

std::string Random(SplitMix& rng, uint64_t n) {
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng.Next();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng.Next());
  return s;
}

std::string Text(SplitMix& rng, uint64_t n) {
  static const char* kWords[] = {"value", "result", "index", "buffer", "self", "name", "items", "count",
                                 "return", "import", "config", "path", "data", "options", "None", "True"};
  std::string s;
  s.reserve(n + 128);
  while (s.size() < n) {
    uint64_t r = rng.Next();
    s += StrCat("    def ", kWords[r & 15], "_", (r >> 8) % 997, "(", kWords[(r >> 20) & 15], ", ",
                kWords[(r >> 24) & 15], "=", (r >> 28) % 100, "):\n        return ", kWords[(r >> 36) & 15], ".",
                kWords[(r >> 40) & 15], "(", (r >> 44) % 4096, ")\n");
  }
  s.resize(n);
  return s;
}

struct Fixture {
  platform::testing::TempTree tree;
  std::unique_ptr<devcloud::Server> server;
  std::unique_ptr<devcloud::Content> content;
  std::string manifest_url;
  std::string archive_url;
  std::string key;
  uint64_t archive_bytes = 0;
  uint64_t unpacked_bytes = 0;
  int runs = 0;

  Fixture() {
    SplitMix rng{42};
    testsupport::ArchiveBuilder b;
    b.Dir("python").Dir("python/bin").Dir("python/lib");
    for (int d = 0; d < kFolders; ++d) b.Dir(StrCat("python/lib/pkg", d));
    auto bin = Sizes(rng, kBinaryFiles, kBinaryBytes);
    for (int i = 0; i < kBinaryFiles; ++i) {
      unsigned mode = i % 40 == 0 ? 0755 : 0644;
      b.File(StrCat("python/lib/pkg", i % kFolders, "/mod", i, ".so"), Random(rng, bin[i]), mode);
    }
    auto text = Sizes(rng, kTextFiles, kTextBytes);
    for (int i = 0; i < kTextFiles; ++i)
      b.File(StrCat("python/lib/pkg", i % kFolders, "/source", i, ".py"), Text(rng, text[i]));
    b.File("python/bin/python3", "#!/bin/sh\nexit 0\n", 0755);
    b.Symlink("python/bin/python", "python3");
    b.Symlink("python/lib/current", "pkg0");
    std::string archive = b.Finish();
    archive_bytes = archive.size();
    unpacked_bytes = kBinaryBytes + kTextBytes + std::string_view("#!/bin/sh\nexit 0\n").size();

    auto s = devcloud::Server::Start("127.0.0.1", 0);
    if (!s) Die(s.error().Text());
    server = std::move(*s);
    auto k = testsupport::ContentKey::Generate();
    if (!k) Die(k.error().Text());
    content = std::make_unique<devcloud::Content>(*server, std::move(*k));
    devcloud::RuntimeRelease r;
    r.version = kVersion;
    r.archive = std::move(archive);
    r.platform = platform::ArchiveKey();
    content->Publish(r);
    manifest_url = content->URL(node::kManifestPath);
    archive_url = content->URL(StrCat("/desktop/runtime/", kVersion, ".tar.gz"));
    key = content->key().PublicBase64();
  }
  ~Fixture() { server->Stop(); }

  // A folder for one iteration that does not exist yet.
  std::string Fresh() { return tree.At(StrCat("run", runs++)); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) Die(StrCat("remove ", path, ": ", ec.message()));
}

void BM_RuntimeInstall(benchmark::State& state) {
  Fixture& f = Shared();
  httpclient::Client client{httpclient::Options{}};
  node::RuntimeOptions opts;
  opts.manifest_url = f.manifest_url;
  opts.key = f.key;
  for (auto _ : state) {
    std::string cache = f.Fresh();
    auto m = node::NewRuntimeManager(cache, [] {}, [] { return true; }, client, opts);
    auto st = m->Check(Context::Background());
    state.PauseTiming();
    if (!st) Die(StrCat("install: ", st.error().Text()));
    if (m->Version() != kVersion || m->Progress().size != static_cast<int64_t>(f.unpacked_bytes))
      Die(StrCat("install: version ", m->Version(), ", ", m->Progress().size, " bytes"));
    m.reset();
    Remove(cache);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(f.archive_bytes) * state.iterations());
  state.counters["archive_MiB"] = static_cast<double>(f.archive_bytes) / (1 << 20);
}

// Runs `sh -c script` with output thrown away; its exit status.
int Shell(const std::string& script) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "sh", arg1 = "-c", arg2 = script;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) Die(StrCat("spawn sh: ", std::strerror(err)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_CurlShaTarReference(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::string dir = f.Fresh();
    if (::mkdir(dir.c_str(), 0755) != 0) Die(StrCat("mkdir ", dir));
    const std::string file = dir + "/runtime.tar.gz";
    const std::string out = dir + "/" + kVersion;
    int rc = Shell(StrCat("curl -s --noproxy '*' -o ", file, " ", f.archive_url, " && sha256sum ", file,
                          " && mkdir ", out, " && tar -xzf ", file, " -C ", out));
    state.PauseTiming();
    if (rc != 0) Die(StrCat("curl, sha256sum, tar: exit ", rc));
    if (!fs::exists(out + "/python/bin/python3")) Die("tar: nothing unpacked");
    Remove(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(f.archive_bytes) * state.iterations());
  state.counters["archive_MiB"] = static_cast<double>(f.archive_bytes) / (1 << 20);
}

BENCHMARK(BM_CurlShaTarReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RuntimeInstall)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
