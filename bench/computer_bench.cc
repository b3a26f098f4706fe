// The page's file commands through the desktop, each beside a reference on
// the same file in the same run:
//   - computer_thumbnail of a 24-megapixel JPEG at 256 px (the node's stat,
//     the blocking pool, the thumbnailer, the PNG) beside the system's
//     gdk-pixbuf-thumbnailer making the same thumbnail, and beside a
//     direct gdk-pixbuf scale and PNG save in this process;
//   - computer_read_file of 4 MiB chunks (the dispatch, node_request, the
//     node, the supervisor's reader, the answer's JSON) beside the node's
//     own `read` of the same chunks asked on its desktop channel by hand,
//     timed to the end of the answer line (nothing parsed).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/node_child.h"
#include "desktop/platform/thumbnailer.h"
#include "desktop/shell/lib.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace {

using namespace tessary::desktop::supervisor;
using tessary::bench::Fatal;
using tessary::bench::ScratchDir;
using tessary::desktop::framework::Json;

constexpr const char* kNoContentHost = "TESSARY_CONTENT_ORIGIN=http://127.0.0.1:9";
constexpr std::string_view kSite = "https://cloud.invalid";
constexpr int kPhotoWidth = 6000, kPhotoHeight = 4000;  // 24 megapixels
constexpr uint32_t kThumbEdge = 256;
constexpr int64_t kChunk = 4 << 20;
constexpr int kChunks = 8;

// A camera-sized JPEG with some detail in it, made once in a folder of its
// own.
const std::string& Photo() {
  static ScratchDir folder("computer-bench-photo");
  static std::string path;
  if (!path.empty()) return path;
  path = folder.path() + "/photo.jpg";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kPhotoWidth, kPhotoHeight);
  guint8* px = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < kPhotoHeight; ++y)
    for (int x = 0; x < kPhotoWidth; ++x) {
      guint8* p = px + static_cast<size_t>(y) * stride + x * 3;
      p[0] = static_cast<guint8>(x ^ y), p[1] = static_cast<guint8>(x * 3 + y), p[2] = static_cast<guint8>(y * 5);
    }
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", nullptr, "quality", "90", nullptr)) Fatal("cannot save the JPEG");
  g_object_unref(pixbuf);
  return path;
}

// A desktop with the page commands, the real node signed in to an account
// that shares `folder`.
struct SharedDesktop {
  SharedDesktop(const std::string& root, const std::string& folder)
      : desktop(root, std::nullopt, tessary::desktop::shell::InvokeHandler()) {
    std::filesystem::create_directories(desktop.DataDir() / "node");
    std::ofstream(desktop.DataDir() / "node" / "account") << "bench";
    NodeOptions o = desktop.Options(testing::NodeBinary());
    o.child_environment.push_back(kNoContentHost);
    // The keychain is not asked for a signed-in account without a device.
    o.open_keychain = testing::OpenMemory(std::make_shared<testing::MemoryStore>());
    if (!start_node_with(desktop.app(), kSite, std::move(o)) ||
        !desktop.WaitForStatus([](const std::string& s) { return s.find("\"unpaired\"") != std::string::npos; }))
      Fatal("the node did not start");
    if (!node_request(*desktop.node(), "add_folder", Json{{"path", folder}})) Fatal("add_folder failed");
    // Thumbnails from the picture itself, not from the user's cache.
    desktop.app().Manage<tessary::desktop::platform::Thumbnailer>(
        tessary::desktop::platform::MakeFreedesktopThumbnailer({.cache_home = root + "/no-cache"}));
  }
  testing::Desktop desktop;
};

void BM_ComputerThumbnail(benchmark::State& state) {
  ScratchDir dir("computer-bench");
  const std::string& photo = Photo();
  std::filesystem::path shared = std::filesystem::path(photo).parent_path();
  SharedDesktop d(dir.path(), shared.string());
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = d.desktop.Call("computer_thumbnail", {{"path", photo}, {"size", kThumbEdge}});
    if (!png || !png->IsRaw()) state.SkipWithError("no thumbnail");
    else bytes = png->bytes().size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  d.desktop.Finish();
}
BENCHMARK(BM_ComputerThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_GdkPixbufThumbnailer(benchmark::State& state) {
  ScratchDir dir("computer-bench");
  const std::string& photo = Photo();
  std::vector<std::string> argv{"/usr/bin/gdk-pixbuf-thumbnailer", "-s", std::to_string(kThumbEdge), photo,
                                dir.path() + "/thumb.png"};
  auto args = tessary::bench::Pointers(argv);
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) Fatal("no gdk-pixbuf-thumbnailer");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("gdk-pixbuf-thumbnailer failed");
  }
}
BENCHMARK(BM_GdkPixbufThumbnailer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PixbufScalePng(benchmark::State& state) {
  const std::string& photo = Photo();
  for (auto _ : state) {
    GdkPixbuf* scaled = gdk_pixbuf_new_from_file_at_scale(photo.c_str(), kThumbEdge, kThumbEdge, TRUE, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!scaled || !gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "png", nullptr, nullptr))
      state.SkipWithError("gdk-pixbuf failed");
    g_free(buffer);
    if (scaled) g_object_unref(scaled);
  }
}
BENCHMARK(BM_PixbufScalePng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A file of kChunks chunks of 4 MiB.
std::string BigFile(const std::string& folder) {
  std::string path = folder + "/shared/big.bin";
  std::filesystem::create_directories(folder + "/shared");
  std::ofstream out(path, std::ios::binary);
  std::string chunk(kChunk, '\0');
  for (int i = 0; i < kChunks; ++i) {
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(j * 31 + i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  return path;
}

void BM_ComputerReadFile(benchmark::State& state) {
  ScratchDir dir("computer-bench");
  const std::string file = BigFile(dir.path());
  SharedDesktop d(dir.path() + "/desktop", dir.path() + "/shared");
  int64_t i = 0;
  for (auto _ : state) {
    auto chunk = d.desktop.Call("computer_read_file", {{"path", file}, {"offset", (i++ % kChunks) * kChunk}, {"length", kChunk}});
    if (!chunk || chunk->json_text().size() < static_cast<size_t>(kChunk)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
  d.desktop.Finish();
}
BENCHMARK(BM_ComputerReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(64);

void BM_RawNodeRead(benchmark::State& state) {
  ScratchDir dir("computer-bench");
  const std::string file = BigFile(dir.path());
  tessary::bench::NodeChild node(dir.path(), {"--server", std::string(kSite), "--data", dir.path() + "/data",
                                              "--cache", dir.path() + "/cache"});
  node.Request("proxy", {{"proxy", ""}});
  node.Request("account", {{"account", "bench"}});
  if (node.Request("add_folder", {{"path", dir.path() + "/shared"}}).contains("error")) Fatal("add_folder failed");
  int64_t i = 0;
  for (auto _ : state) {
    std::string line =
        node.RawRequest("read", {{"path", file}, {"offset", (i++ % kChunks) * kChunk}, {"length", kChunk}});
    if (line.size() < static_cast<size_t>(kChunk)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_RawNodeRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(64);

}  // namespace

BENCHMARK_MAIN();
