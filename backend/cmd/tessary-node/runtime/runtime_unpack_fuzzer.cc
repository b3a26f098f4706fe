// Fuzzes the runtime unpacker: tar entries go into a fresh confined folder,
// and nothing may appear beside it or change in the folder next to it. The
// first byte picks the input's form: 0, a gzip stream as downloaded; 1, a
// plain tar that the fuzzer compresses first, so mutations reach the tar
// reader and the entry handling rather than the gzip checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/runtime/unpack.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"
#include "backend/platform/root.h"
#include "backend/testsupport/archives.h"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

struct World {
  std::string dir;  // holds "root" (unpacked into) and "outside/victim"
};

World* world() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/tessary-unpack-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    w->dir = tmpl;
    static const std::string scratch = w->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    });
    fs::create_directories(w->dir + "/outside");
    std::ofstream(w->dir + "/outside/victim") << "safe";
    return w;
  }();
  return w;
}

std::string Plain(const std::function<void(testsupport::ArchiveBuilder&)>& build) {
  testsupport::ArchiveBuilder b(false);
  build(b);
  return std::string(1, '\1') + b.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  World* w = world();
  std::vector<std::string> seeds = {
      Plain([](auto& b) {
        b.Dir("python/bin").File("python/bin/python3", "#!/bin/sh\n", 0755).Symlink("python/bin/python", "python3");
        b.File("matplotlibrc", "backend: Agg\n").Hardlink("python/bin/py", "python/bin/python3").Fifo("f");
      }),
      Plain([](auto& b) { b.File("../outside/victim", "owned").File("a/../../x", "y"); }),
      Plain([&](auto& b) { b.File(w->dir + "/outside/victim", "owned").Dir("/abs"); }),
      Plain([](auto& b) { b.Symlink("l", "../outside").File("l/victim", "owned").Dir("l/d"); }),
      Plain([](auto& b) { b.Symlink("l", "..").Hardlink("h", "l/outside/victim").Hardlink("k", "../outside/victim"); }),
      Plain([](auto& b) { b.File("f", "1").File("f", "2").Symlink("s", "f").File("s", "3"); }),
  };
  testsupport::ArchiveBuilder gz;
  gz.File("a", "b");
  seeds.push_back(std::string(1, '\0') + gz.Finish());
  tessary::fuzzseed::WriteIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World* w = world();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string archive = (data[0] & 1) ? testsupport::Gzip(rest) : std::string(rest);

  auto box = platform::Root::Open(w->dir);
  if (!box) std::abort();
  if (!box->Mkdir("root", 0700)) std::abort();
  if (auto root = box->Sub("root")) {
    (void)node::ExtractMemory(archive, *root);
  } else {
    std::abort();
  }
  // Confinement: beside "root" only "outside", which holds its one file
  // unchanged and not linked anywhere else.
  auto names = box->List("");
  if (!names || names->size() != 2) std::abort();
  for (const auto& e : *names)
    if (e.name != "root" && e.name != "outside") std::abort();
  auto inside = box->List("outside");
  if (!inside || inside->size() != 1 || (*inside)[0].name != "victim") std::abort();
  auto victim = box->Lstat("outside/victim");
  if (!victim || !victim->IsRegular() || victim->size != 4 || victim->nlink != 1) std::abort();
  if (!box->RemoveAll("root")) std::abort();
  return 0;
}
