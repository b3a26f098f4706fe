// Start-up of the desktop program as a user sees it: the time from starting
// Tessary to its site page reported loaded (desktop_loaded answered by the
// program), under a test display, and the memory of the program with its
// web processes once the page has loaded. The reference is a bare WebKitGTK
// window program (bare_webview) loading the same page, whose one script
// message handler stands in for the program's bridge. Both are whole
// processes, started the same way; the page tells the benchmark's own
// server when the report was answered.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/context/context.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"
#include "desktop/testing/display.h"

namespace {

namespace fs = std::filesystem;
namespace tp = tessary::platform;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);
// How long a loaded page settles before the memory is read.
constexpr auto kSettle = std::chrono::milliseconds(500);

// The site page: the desktop program reports it loaded through its own
// start script (desktop_loaded); this page waits for that report's answer
// as the site's page would, or, in the bare window, makes the same round
// trip through the bare window's handler, then says so.
constexpr std::string_view kPage = R"html(<!doctype html>
<meta charset="utf-8"><title>Tessary</title>
<p>The site.</p>
<script>
(async () => {
  if (window.tessaryDesktop) await tessaryDesktop.invoke('desktop_loaded');
  else await window.webkit.messageHandlers.loaded.postMessage('loaded');
  fetch('/reported', {method: 'POST', cache: 'no-store'});
})();
</script>
)html";

fs::path BuildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// The page, and a wait for its report.
class Site {
 public:
  Site() {
    auto s = tessary::devcloud::Server::Start("127.0.0.1", 0);
    if (!s) std::abort();
    server_ = std::move(*s);
    server_->route("GET", "/app", [](const tessary::devcloud::HttpRequest&) {
      tessary::devcloud::HttpResponse r;
      r.content_type = "text/html; charset=utf-8";
      r.body = std::string(kPage);
      r.headers = {{"Cache-Control", "no-store"}};
      return r;
    });
    server_->route("POST", "/reported", [this](const tessary::devcloud::HttpRequest&) {
      {
        std::lock_guard g(mu_);
        reported_ = Clock::now();
      }
      cv_.notify_all();
      return tessary::devcloud::HttpResponse::Empty(204);
    });
  }
  std::string Origin() const { return server_->origin(); }
  void Reset() {
    std::lock_guard g(mu_);
    reported_.reset();
  }
  std::optional<Clock::time_point> Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return reported_.has_value(); });
    return reported_;
  }

 private:
  std::unique_ptr<tessary::devcloud::Server> server_;
  std::mutex mu_;  // guards reported_
  std::condition_variable cv_;
  std::optional<Clock::time_point> reported_;
};

// The resident memory, in kB, of a process and of its descendants: the
// program's own process, and the whole of the window (its web and network
// processes with it), leaving out the node child of the desktop program.
struct Memory {
  long own = 0, window = 0;
};

std::map<pid_t, std::pair<pid_t, std::string>> Processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    pid_t ppid = 0;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    all[pid] = {ppid, comm};
  }
  closedir(d);
  return all;
}

long RssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (in >> key) {
    long kb = 0;
    if (key == "Rss:" && in >> kb) return kb;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

Memory MemoryOf(pid_t root) {
  auto all = Processes();
  Memory m{.own = RssOf(root)};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    m.window += RssOf(p);
    for (const auto& [pid, info] : all)
      if (info.first == p && info.second != "tessary-node") todo.push_back(pid);
  }
  return m;
}

struct Env {
  tp::testing::TempTree dir;
  std::unique_ptr<tessary::desktop::testing::TestDisplay> display;
  Site site;
  Env() {
    auto d = tessary::desktop::testing::TestDisplay::Start(dir.Path());
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().what());
      std::abort();
    }
    display = std::move(*d);
  }
  static Env& Get() {
    static Env* env = new Env();
    return *env;
  }
};

void Run(benchmark::State& state, const std::vector<std::string>& argv) {
  Env& env = Env::Get();
  Memory mem;
  bool measured = false;
  int n = 0;
  for (auto _ : state) {
    tp::testing::TempTree home;
    auto folders = tessary::desktop::testing::UserFolders::Make(home.Path());
    tp::SpawnOptions spawn;
    spawn.argv = argv;
    spawn.env = env.display->Environment();
    for (auto& e : folders->Environment()) spawn.env.push_back(e);
    spawn.env.push_back("PATH=/usr/bin:/bin");
    spawn.env.push_back("TESSARY_SITE_ORIGIN=" + env.site.Origin());
    env.site.Reset();
    const auto start = Clock::now();
    auto program = tp::Spawn(spawn);
    if (!program) {
      state.SkipWithError(program.error().what());
      return;
    }
    auto reported = env.site.Wait();
    if (!reported) {
      state.SkipWithError("the page never reported itself loaded");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*reported - start).count());
    if (!measured) {
      std::this_thread::sleep_for(kSettle);
      mem = MemoryOf(program->Pid());
      measured = true;
    }
    (void)program->Signal(SIGTERM);
    auto [ctx, cancel] = tessary::Context::WithTimeout(tessary::Context::Background(), kPatience);
    if (!program->Wait(ctx)) (void)program->Signal(SIGKILL);
    ++n;
  }
  state.counters["rss_own_kb"] = static_cast<double>(mem.own);
  state.counters["rss_window_kb"] = static_cast<double>(mem.window);
}

void BM_DesktopStartToLoaded(benchmark::State& state) {
  Run(state, {(BuildDir() / "desktop/app/Tessary").string()});
}
BENCHMARK(BM_DesktopStartToLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareWebViewStartToLoaded(benchmark::State& state) {
  Run(state, {(BuildDir() / "bench/bare_webview").string(), Env::Get().site.Origin() + "/app"});
}
BENCHMARK(BM_BareWebViewStartToLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
