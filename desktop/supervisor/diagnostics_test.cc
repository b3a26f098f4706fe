// The diagnostic logs from a log folder made in the test, with modification
// times set by the test: the budget over the newest files, which names count,
// the text's shape, links and pipes left out, and the two page commands
// through the program's dispatch on the fake.
#include "desktop/supervisor/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "backend/platform/root_testing.h"
#include "desktop/shell/lib.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using tessary::platform::testing::TempTree;

constexpr uint64_t kMiB = 1 << 20;

void SetModified(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Header(std::string_view name) { return "===== " + std::string(name) + " =====\n"; }

// `n` bytes of lines naming `tag`, each line "tag NNNNNNN\n", the last one
// cut short but ending with a line feed.
std::string Lines(char tag, uint64_t n) {
  std::string out;
  for (uint64_t i = 0; out.size() < n; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%c %07llu\n", tag, static_cast<unsigned long long>(i % 10000000));
    out += line;
  }
  out.resize(n);
  out.back() = '\n';
  return out;
}

// The names in the folder as the system lists them.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

TEST(CollectLogs, TheBudgetGoesToTheNewestFiles) {
  TempTree tmp;
  const std::string a = Lines('a', 3 * kMiB), b = Lines('b', 3 * kMiB), c = Lines('c', 3 * kMiB);
  tmp.File("logs/Tessary.log", a).File("logs/node.log", b).File("logs/old.log", c);
  SetModified(tmp.At("logs/Tessary.log"), 1'700'000'300);
  SetModified(tmp.At("logs/node.log"), 1'700'000'200);
  SetModified(tmp.At("logs/old.log"), 1'700'000'100);
  const std::string text = collect_logs(tmp.At("logs"), kLogBudget);
  const std::string want = Header("Tessary.log") + a + Header("node.log") + b.substr(kMiB) + Header("old.log") + "\n";
  // Compared by hand: a text diff of megabytes takes gtest minutes.
  EXPECT_EQ(text.size(), want.size());
  auto differ = std::mismatch(text.begin(), text.end(), want.begin(), want.end());
  EXPECT_TRUE(text == want) << "first difference at byte " << (differ.first - text.begin()) << ": "
                            << text.substr(differ.first - text.begin(), 40);
  EXPECT_EQ(collect_logs(tmp.At("missing"), kLogBudget), "");
  tmp.Dir("empty");
  EXPECT_EQ(collect_logs(tmp.At("empty"), kLogBudget), "");
}

TEST(CollectLogs, WhichFilesCountAndHowTheyAreWritten) {
  TempTree tmp;
  tmp.File("outside.log", "not ours\n");
  tmp.File("logs/x.log.1", "rotated\n").File("logs/node.LOG", "upper\n").File("logs/.log", "hidden\n");
  tmp.File("logs/notes.txt", "text\n").Dir("logs/folder.log").Link("logs/link.log", tmp.At("outside.log"));
  tmp.Fifo("logs/pipe.log");
  tmp.File("logs/ends.log", "one\n").File("logs/empty.log", "").File("logs/open.log", "no line end");
  // Newest first: ends, then empty, then open.
  SetModified(tmp.At("logs/ends.log"), 1'700'000'300);
  SetModified(tmp.At("logs/empty.log"), 1'700'000'200);
  SetModified(tmp.At("logs/open.log"), 1'700'000'100);
  SetModified(tmp.At("logs/link.log"), 1'700'000'400);
  EXPECT_EQ(collect_logs(tmp.At("logs"), kLogBudget),
            Header("ends.log") + "one\n" + Header("empty.log") + "\n" + Header("open.log") + "no line end\n");
}

TEST(CollectLogs, CutsAtTheFrontAndEqualTimesKeepTheListingOrder) {
  TempTree tmp;
  // "x€y" cut 3 bytes from its end: the euro sign's last two bytes remain.
  tmp.File("cut/a.log", "x\xE2\x82\xACy");
  EXPECT_EQ(collect_logs(tmp.At("cut"), 3), Header("a.log") + "\xEF\xBF\xBD\xEF\xBF\xBDy\n");
  // A character cut short at the end is one replacement character.
  tmp.File("cut/a.log", "ab\xF0\x9F\x98");
  EXPECT_EQ(collect_logs(tmp.At("cut"), kLogBudget), Header("a.log") + "ab\xEF\xBF\xBD\n");
  // Once the budget is spent, later files give their header only.
  tmp.File("cut/b.log", "second\n");
  SetModified(tmp.At("cut/a.log"), 1'700'000'200);
  SetModified(tmp.At("cut/b.log"), 1'700'000'100);
  EXPECT_EQ(collect_logs(tmp.At("cut"), 2), Header("a.log") + "\xEF\xBF\xBD\xEF\xBF\xBD\n" + Header("b.log") + "\n");

  for (const char* name : {"m.log", "c.log", "x.log", "a.log", "q.log"}) {
    tmp.File(std::string("same/") + name, name);
    SetModified(tmp.At(std::string("same/") + name), 1'700'000'000);
  }
  std::string want;
  for (const auto& name : Listing(tmp.At("same")))
    if (name.ends_with(".log")) want += Header(name) + name + "\n";
  EXPECT_EQ(collect_logs(tmp.At("same"), kLogBudget), want);
}

TEST(DiagnosticsCommands, LogsAndTheLogFolder) {
  TempTree tmp;
  testing::Desktop desktop(tmp.At("desktop"), std::nullopt, shell::InvokeHandler());
  const auto folder = desktop.LogDir();
  // No folder yet: nothing to read, and opening it makes it.
  EXPECT_EQ(desktop.Call("desktop_logs")->json_text(), R"("")");
  auto opened = desktop.Call("desktop_open_logs");
  ASSERT_TRUE(opened) << opened.error().json_text();
  EXPECT_EQ(opened->json_text(), "null");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  auto ops = desktop.app().journal().Select([](const framework::fake::Op& op) { return op.target == "opener"; });
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].name, "open_path");
  EXPECT_EQ(ops[0].detail, folder.string());

  std::ofstream(folder / "Tessary.log") << "started\n";
  EXPECT_EQ(desktop.Call("desktop_logs")->json_text(), R"("===== Tessary.log =====\nstarted\n")");
  desktop.app().faults().FailNext("opener.open_path", "no file manager");
  EXPECT_EQ(desktop.Call("desktop_open_logs").error().json_text(), R"("no file manager")");
}

}  // namespace
}  // namespace tessary::desktop::supervisor
