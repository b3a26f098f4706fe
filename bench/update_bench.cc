// Fetching a desktop update: BM_UpdateDownloadVerify has the updater
// download a 200 MiB package from the devcloud's update server on loopback
// and check its minisign signature (BLAKE2b-512 of the bytes, Ed25519 over
// it and over the trusted comment), as one update attempt does after its
// manifest check. Its reference, BM_CurlMinisignReference, does the same
// with the standard tools on the same URL and signature: curl to a file,
// then minisign -V of that file.
//
// The package is pseudo-random bytes (an installer is already compressed),
// signed once by the devcloud with a key minisign made. The manifest is
// read once, outside the timed loops; every iteration must verify or the
// benchmark fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/desktop_updates.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/base64/base64.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"
#include "backend/platform/root.h"
#include "backend/platform/root_testing.h"
#include "desktop/updates/endpoint.h"
#include "desktop/updates/package.h"
#include "desktop/updates/testing/updates_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
namespace updates = tessary::desktop::updates;

constexpr int kIterations = 6;
constexpr uint64_t kPackageBytes = uint64_t{200} << 20;
constexpr const char* kVersion = "99.0.0";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "update_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string RandomBytes(uint64_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (uint64_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) Die(StrCat("create ", path));
  if (auto st = platform::WriteAll(fd.get(), bytes, path); !st) Die(st.error().Text());
}

struct Fixture {
  platform::testing::TempTree tree;
  updates::testing::MinisignKey key;
  std::unique_ptr<devcloud::Server> server;
  std::unique_ptr<devcloud::Content> content;
  std::unique_ptr<devcloud::DesktopUpdates> offers;
  updates::UpdateRecord record;
  std::string signature_file;

  Fixture() {
    auto k = updates::testing::MakeMinisignKey(tree.Path());
    if (!k) Die(k.error().Text());
    key = *k;
    auto s = devcloud::Server::Start("127.0.0.1", 0);
    if (!s) Die(s.error().Text());
    server = std::move(*s);
    auto content_key = testsupport::ContentKey::Generate();
    if (!content_key) Die(content_key.error().Text());
    content = std::make_unique<devcloud::Content>(*server, std::move(*content_key));
    auto signer = devcloud::MinisignKey::Load(key.sec_file);
    if (!signer) Die(signer.error().Text());
    offers = std::make_unique<devcloud::DesktopUpdates>(*server, *content, std::move(*signer));
    offers->Offer(devcloud::DesktopOffer{.version = kVersion, .package = RandomBytes(kPackageBytes)});

    // The manifest, as the updater reads it: the record both sides use.
    auto updater = updates::SelfUpdater::Build(
        updates::UpdaterSettings{.endpoints = {offers->ManifestUrl()},
                                 .pubkey = key.PubkeyText(),
                                 .current_version = "1.0.0",
                                 .insecure_transport = true},
        updates::UpdaterOptions{}, updates::UpdaterHooks{});
    if (!updater) Die(updater.error().Text());
    auto found = updates::CheckForUpdate(*updater);
    if (!found || !*found) Die(found ? "no update on offer" : found.error().Text());
    record = **found;
    auto sig = base64::Decode(record.signature);
    if (!sig) Die("the manifest's signature is no base64");
    signature_file = tree.At("package.minisig");
    WriteFile(signature_file, *sig);
  }
  ~Fixture() { server->Stop(); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_UpdateDownloadVerify(benchmark::State& state) {
  Fixture& f = Shared();
  uint64_t pieces = 0;
  for (auto _ : state) {
    auto bytes = updates::download_update_package(f.record, [&](size_t, std::optional<uint64_t>) { ++pieces; },
                                                  nullptr);
    state.PauseTiming();
    if (!bytes) Die(StrCat("download: ", bytes.error().Text()));
    if (bytes->size() != kPackageBytes) Die(StrCat("download: ", bytes->size(), " bytes"));
    bytes->clear();
    bytes->shrink_to_fit();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(kPackageBytes) * state.iterations());
  state.counters["pieces"] = static_cast<double>(pieces) / static_cast<double>(state.iterations());
}

void BM_CurlMinisignReference(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string file = f.tree.At("package.zip");
  for (auto _ : state) {
    if (auto st = updates::testing::RunTool({"curl", "-s", "-f", "--noproxy", "*", "-o", file, f.record.download_url});
        !st)
      Die(st.error().Text());
    if (auto st = updates::testing::RunTool({"minisign", "-V", "-q", "-p", f.key.pub_file, "-m", file, "-x",
                                             f.signature_file});
        !st)
      Die(st.error().Text());
    state.PauseTiming();
    if (fs::file_size(file) != kPackageBytes) Die("curl: the file is short");
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(kPackageBytes) * state.iterations());
}

BENCHMARK(BM_CurlMinisignReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_UpdateDownloadVerify)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
