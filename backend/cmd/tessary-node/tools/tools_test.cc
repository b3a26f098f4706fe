// The tools and skills on real files: tqx copied from a program folder made
// in the test, the shim run by the system's shell, and skill packages
// downloaded from the local cloud's content host.
#include "backend/cmd/tessary-node/tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/domain/errors.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/root_testing.h"
#include "backend/testsupport/archives.h"

namespace tessary::node {
namespace {

namespace wv = ::tessary::worksync::v1;
using platform::testing::TempTree;
using namespace std::chrono_literals;

class FixedGate : public Gate {
 public:
  std::string URL() override { return "http://127.0.0.1:4242/ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }
};

struct Stat {
  bool exists = false;
  unsigned mode = 0;
  ino_t ino = 0;
};
Stat StatOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned>(st.st_mode & 07777), st.st_ino};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- tqx, the shim and the variables ---------------------------------------------

TEST(CopyCLI, CopiesOnlyWhenTheBytesDiffer) {
  TempTree t;
  // Nothing beside the node: nothing to copy, nothing made.
  auto none = CopyCLI(t.At("program"), t.At("cache/bin"));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(t.Exists("cache"));

  t.File("program/tqx", "tool v1");
  auto first = CopyCLI(t.At("program"), t.At("cache/bin"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, t.At("cache/bin/tqx"));
  EXPECT_EQ(t.Read("cache/bin/tqx"), "tool v1");
  EXPECT_EQ(StatOf(*first).mode, 0755u);
  EXPECT_EQ(Names(t.At("cache/bin")), std::vector<std::string>{"tqx"});

  // The same bytes: the copy is left alone (not even rewritten).
  Stat before = StatOf(*first);
  ASSERT_TRUE(CopyCLI(t.At("program"), t.At("cache/bin")).has_value());
  EXPECT_EQ(StatOf(*first).ino, before.ino);

  // Other bytes, even of the same length: replaced through a new file.
  t.File("program/tqx", "tool v2");
  ASSERT_TRUE(CopyCLI(t.At("program"), t.At("cache/bin")).has_value());
  EXPECT_EQ(t.Read("cache/bin/tqx"), "tool v2");
  EXPECT_NE(StatOf(*first).ino, before.ino);
  EXPECT_EQ(Names(t.At("cache/bin")), std::vector<std::string>{"tqx"});
}

TEST(CopyCLI, FailuresAreReturned) {
  TempTree t;
  t.File("program/tqx", "tool");
  t.Dir("dirprogram/tqx");
  t.File("blocked", "a file where the cache folder should be");
  struct Case {
    std::string name, source, bin;
  };
  const std::vector<Case> cases = {
      {"source is a folder", t.At("dirprogram"), t.At("cache/bin")},
      {"bin cannot be made", t.At("program"), t.At("blocked/bin")},
      {"NUL in the bin path", t.At("program"), t.At("cache") + std::string("\0x", 2)},
      {"NUL in the source path", t.At("program") + std::string("\0x", 2), t.At("cache/bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CopyCLI(c.source, c.bin);
    EXPECT_FALSE(got.has_value());
  }
  EXPECT_FALSE(t.Exists("cache"));
}

TEST(PythonShim, QuotesThePathAndPassesEveryArgument) {
  EXPECT_EQ(PythonShim("/home/u/it's/cache/bin/tqx"), "#!/bin/sh\nexec '/home/u/it'\\''s/cache/bin/tqx' python \"$@\"\n");
  // Back-slashes are ordinary name characters here and stay.
  EXPECT_EQ(PythonShim("/c/a\\b/tqx"), "#!/bin/sh\nexec '/c/a\\b/tqx' python \"$@\"\n");

  // Run it: a stand-in tqx at a path with a quote, a blank and a dollar
  // prints the arguments it gets, one a line.
  TempTree t;
  std::string bin = t.At("it's a $HOME cache/bin");
  t.Dir("it's a $HOME cache/bin");
  std::string tool = bin + "/tqx";
  t.File("it's a $HOME cache/bin/tqx", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  ::chmod(tool.c_str(), 0755);
  ASSERT_TRUE(PythonLauncher(bin, tool).has_value());
  EXPECT_EQ(StatOf(bin + "/tessary-python").mode, 0755u);
  std::string out = t.At("out");
  std::string cmd = StrCat("cd '", t.Path(), "' && \"./it's a \\$HOME cache/bin/tessary-python\" 'a b' \"'q'\" '$HOME' '' >'",
                           out, "'");
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
  EXPECT_EQ(t.Read("out"), "python\na b\n'q'\n$HOME\n\n");
  // Rewriting replaces the whole content.
  ASSERT_TRUE(PythonLauncher(bin, "/x").has_value());
  EXPECT_EQ(t.Read("it's a $HOME cache/bin/tessary-python"), PythonShim("/x"));
}

// A logger writing into a file of the test.
struct LogFile {
  TempTree& t;
  int fd;
  std::shared_ptr<const log::Logger> logger;
  explicit LogFile(TempTree& tree) : t(tree), fd(::open(tree.At("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    logger = std::make_shared<log::Logger>(fd);
  }
  ~LogFile() { ::close(fd); }
  std::string Text() const { return t.Read("log"); }
};

TEST(NewTools, PlacesTheToolAndTheShim) {
  TempTree t;
  FixedGate g;
  httpclient::Client client({});
  LogFile log(t);

  // Without tqx beside the program: no bin, no message.
  ToolsOptions opts;
  opts.program_dir = t.At("program");
  auto bare = Tools::Create(t.At("cache"), g, client, log.logger, opts);
  EXPECT_FALSE(bare->HasTqx());
  EXPECT_EQ(bare->bin(), "");
  EXPECT_FALSE(t.Exists("cache/bin"));
  EXPECT_EQ(log.Text(), "");

  t.File("program/tqx", "tool");
  auto placed = Tools::Create(t.At("cache"), g, client, log.logger, opts);
  EXPECT_TRUE(placed->HasTqx());
  EXPECT_EQ(placed->bin(), t.At("cache/bin"));
  EXPECT_EQ(t.Read("cache/bin/tessary-python"), PythonShim(t.At("cache/bin/tqx")));

  // An identical copy stays; only the shim is written again.
  Stat tool = StatOf(t.At("cache/bin/tqx"));
  Stat shim = StatOf(t.At("cache/bin/tessary-python"));
  auto again = Tools::Create(t.At("cache"), g, client, log.logger, opts);
  EXPECT_TRUE(again->HasTqx());
  EXPECT_EQ(StatOf(t.At("cache/bin/tqx")).ino, tool.ino);
  EXPECT_NE(StatOf(t.At("cache/bin/tessary-python")).ino, shim.ino);
  EXPECT_EQ(log.Text(), "");

  // A failure is a warning and leaves bin empty.
  t.File("blocked", "");
  auto failed = Tools::Create(t.At("blocked"), g, client, log.logger, opts);
  EXPECT_FALSE(failed->HasTqx());
  EXPECT_NE(log.Text().find("\"level\":\"warn\""), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find(kLogToolsFailed), std::string::npos);
  // The failing tools still give commands the gate.
  auto vars = failed->Env({"PATH=/usr/bin"});
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"TESSARY_NODE", g.URL()}}));

  // Without a folder given, the tool is looked for beside the running
  // program (this test), where the build may have put one.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  bool beside = std::filesystem::exists(self + "/tqx");
  auto own = Tools::Create(t.At("cache2"), g, client, log.logger);
  EXPECT_EQ(own->HasTqx(), beside);
  EXPECT_EQ(t.Exists("cache2/bin/tqx"), beside);
  if (beside) {
    std::ifstream in(self + "/tqx", std::ios::binary);
    EXPECT_EQ(t.Read("cache2/bin/tqx"), std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

TEST(NewTools, EnvPutsTheBinFolderFirstOnThePath) {
  TempTree t;
  FixedGate g;
  httpclient::Client client({});
  t.File("program/tqx", "tool");
  ToolsOptions opts;
  opts.program_dir = t.At("program");
  auto tl = Tools::Create(t.At("cache"), g, client, nullptr, opts);
  ASSERT_TRUE(tl->HasTqx());
  const std::string bin = t.At("cache/bin");
  struct Case {
    std::vector<std::string> vars;
    std::string name, value;
  };
  const std::vector<Case> cases = {
      {{"PATH=/usr/bin:/bin"}, "PATH", bin + ":/usr/bin:/bin"},
      {{"PATH=/old", "X=1", "PATH=/new"}, "PATH", bin + ":/new"},
      {{"Path=/x"}, "Path", bin + ":/x"},
      {{"Path=/x", "PATH=/y"}, "PATH", bin + ":/y"},
      // No PATH at all: the bin folder alone, never an empty element that
      // would search the working folder.
      {{"HOME=/h"}, "PATH", bin},
      {{"PATH="}, "PATH", bin},
  };
  for (const auto& c : cases) {
    auto got = tl->Env(c.vars);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"TESSARY_NODE", g.URL()}, {c.name, c.value}}))
        << c.vars.front();
  }
  EXPECT_EQ(tl->SkillsPath(), computerspec::Clean(t.At("cache/skills")).first);
}

// ---- skills --------------------------------------------------------------------

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    auto key = testsupport::ContentKey::Generate();
    ASSERT_TRUE(key.has_value());
    content_ = std::make_unique<devcloud::Content>(*server_, std::move(*key));
    tools_ = Tools::Create(tree_.At("cache"), gate_, client_, nullptr, ToolsOptions{tree_.At("none"), 8});
  }
  void TearDown() override { server_->Stop(); }

  // A file served at /skills/{name}, and its entry.
  wv::SkillFile File(std::string path, std::string content, bool executable = false) {
    std::string served = StrCat("/skills/", ++served_, "/", path);
    content_->File(served, content);
    wv::SkillFile f;
    f.set_path(std::move(path));
    f.set_download_url(content_->URL(served));
    f.set_sha256(digest::Sha256Hex(content));
    f.set_size_bytes(static_cast<int64_t>(content.size()));
    f.set_executable(executable);
    return f;
  }
  static wv::SkillPackage Package(std::string name, std::string hash, std::vector<wv::SkillFile> files) {
    wv::SkillPackage p;
    p.set_name(std::move(name));
    p.set_content_hash(std::move(hash));
    for (auto& f : files) *p.add_files() = std::move(f);
    return p;
  }
  std::string Skills(std::string_view rel = {}) const {
    return rel.empty() ? tree_.At("cache/skills") : tree_.At(StrCat("cache/skills/", rel));
  }
  std::string Read(std::string_view rel) const { return tree_.Read(StrCat("cache/skills/", rel)); }

  TempTree tree_;
  FixedGate gate_;
  httpclient::Client client_{{}};
  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<devcloud::Content> content_;
  std::unique_ptr<Tools> tools_;
  int served_ = 0;
  Context ctx_;
};

TEST_F(SkillsTest, InstallsWhatChangedAndDeletesWhatTheRequestNoLongerNames) {
  auto a = Package("alpha", "h-a", {File("SKILL.md", "alpha")});
  auto b = Package("beta-2", "h-b", {File("SKILL.md", "beta"), File("bin/run", "#!/bin/sh\n", true),
                                     File("deep/er/data.txt", std::string(200000, 'd'))});
  // alpha is up to date by its marker; strays of every kind lie around.
  tree_.File("cache/skills/alpha/SKILL.md", "as installed").File("cache/skills/.alpha", "h-a");
  tree_.File("cache/skills/old/x", "x").File("cache/skills/.old", "h").Dir("cache/skills/.install-77/y");
  tree_.File("cache/skills/stray-file", "s");

  ASSERT_TRUE(tools_->InstallSkills(ctx_, {a, b}).has_value());
  EXPECT_EQ(content_->Count(StrCat("/skills/1/SKILL.md")), 0u);
  EXPECT_EQ(Read("alpha/SKILL.md"), "as installed");
  EXPECT_EQ(Read("beta-2/SKILL.md"), "beta");
  EXPECT_EQ(Read("beta-2/deep/er/data.txt"), std::string(200000, 'd'));
  EXPECT_EQ(StatOf(Skills("beta-2/bin/run")).mode, 0755u);
  EXPECT_EQ(StatOf(Skills("beta-2/SKILL.md")).mode, 0644u);
  EXPECT_EQ(Read(".beta-2"), "h-b");
  EXPECT_EQ(Names(Skills()), (std::vector<std::string>{".alpha", ".beta-2", "alpha", "beta-2"}));

  // A new content hash installs the package again, replacing its folder.
  auto a2 = Package("alpha", "h-a2", {File("other.md", "alpha 2")});
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {a2, b}).has_value());
  EXPECT_EQ(Names(Skills("alpha")), std::vector<std::string>{"other.md"});
  EXPECT_EQ(Read(".alpha"), "h-a2");

  // A folder deleted by hand is not noticed while its marker stays.
  std::filesystem::remove_all(Skills("beta-2"));
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {a2, b}).has_value());
  EXPECT_FALSE(tree_.Exists("cache/skills/beta-2"));

  // A package without files is an empty folder; size_bytes means nothing.
  auto f = File("f", "content");
  f.set_size_bytes(1);
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {Package("empty", "e", {}), Package("sized", "s", {f})}).has_value());
  EXPECT_EQ(Names(Skills("empty")), std::vector<std::string>{});
  EXPECT_EQ(Read("sized/f"), "content");

  // The empty request deletes everything.
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {}).has_value());
  EXPECT_EQ(Names(Skills()), std::vector<std::string>{});
}

TEST_F(SkillsTest, AnInvalidNameStopsTheRequestWithoutCleaning) {
  tree_.File("cache/skills/stray/x", "x");
  for (const std::string& bad : std::vector<std::string>{"Bad", "a/b", "..", "", "-x", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto st = tools_->InstallSkills(ctx_, {Package("first", "1", {File("f", "1")}), Package(bad, "2", {})});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(domain::InvalidInput()));
    EXPECT_EQ(Read("first/f"), "1");
    EXPECT_TRUE(tree_.Exists("cache/skills/stray/x"));
  }
}

TEST_F(SkillsTest, AFailedFileKeepsTheInstalledVersion) {
  tree_.File("cache/skills/pkg/SKILL.md", "v1").File("cache/skills/.pkg", "h1");
  auto bad = File("SKILL.md", "v2");
  bad.set_sha256(digest::Sha256Hex("something else"));
  auto missing = File("gone", "x");
  missing.set_download_url(content_->URL("/not/there"));
  auto nul_url = File("u", "x");
  nul_url.set_download_url(nul_url.download_url() + std::string("\0/../other", 10));
  auto same = File("a", "1");
  auto twice = same;
  struct Case {
    std::string name;
    wv::SkillFile file;
    std::string text;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"digest", bad, std::string(kChecksumMismatch)},
      {"status", missing, "download failed: 404 Not Found"},
      {"climbs out", File("../outside", "x"), "escapes"},
      {"climbs out later", File("a/../../outside", "x"), ""},
      {"absolute", File(tree_.At("abs"), "x"), "escapes"},
      {"NUL", File(std::string("a\0b", 3), "x"), ""},
      {"NUL in the URL", nul_url, ""},
      {"the folder itself", File("a/..", "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = tools_->InstallSkills(ctx_, {Package("pkg", "h2", {same, c.file})});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    EXPECT_EQ(Read("pkg/SKILL.md"), "v1");
    EXPECT_EQ(Read(".pkg"), "h1");
    EXPECT_EQ(Names(Skills()), (std::vector<std::string>{".pkg", "pkg"}));
  }
  EXPECT_FALSE(tree_.Exists("outside"));
  EXPECT_FALSE(tree_.Exists("cache/outside"));
  EXPECT_FALSE(tree_.Exists("abs"));
  EXPECT_FALSE(tree_.Exists("cache/skills/a"));
  // Two files with one path fail the package.
  auto st = tools_->InstallSkills(ctx_, {Package("pkg", "h2", {same, twice})});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(".pkg"), "h1");
}

TEST_F(SkillsTest, TheFirstFailureCancelsTheOtherDownloads) {
  content_->SetStallLimit(60s);
  std::vector<wv::SkillFile> files;
  for (int i = 0; i < 7; ++i) {
    auto f = File(StrCat("stall-", i), "content");
    std::string path = f.download_url().substr(server_->Origin().size());
    devcloud::Fault stall;
    stall.kind = devcloud::Fault::Kind::kStall;
    stall.after = 2;
    content_->Script(path, stall);
    files.push_back(f);
  }
  auto failing = File("fails", "x");
  devcloud::Fault status;
  status.kind = devcloud::Fault::Kind::kStatus;
  status.status = 500;
  content_->Script(failing.download_url().substr(server_->Origin().size()), status);
  files.push_back(failing);
  auto start = std::chrono::steady_clock::now();
  auto st = tools_->InstallSkills(ctx_, {Package("pkg", "h", files)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "download failed: 500 Internal Server Error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(Names(Skills()), std::vector<std::string>{});

  // A cancelled request installs nothing either.
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(tools_->InstallSkills(cctx, {Package("pkg", "h", {File("f", "x")})}).has_value());
  EXPECT_EQ(Names(Skills()), std::vector<std::string>{});
}

TEST_F(SkillsTest, NoMoreThanEightDownloadsAtOnce) {
  std::atomic<int> in_flight{0}, most{0};
  std::vector<wv::SkillFile> files;
  for (int i = 0; i < 20; ++i) {
    std::string path = StrCat("/slow/", i);
    std::string body = StrCat("file ", i);
    server_->Route("GET", path, [&, body](const devcloud::HttpRequest&) {
      int now = in_flight.fetch_add(1) + 1;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      server_->Sleep(50ms);
      in_flight.fetch_sub(1);
      devcloud::HttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = body;
      return r;
    });
    wv::SkillFile f;
    f.set_path(StrCat("f", i));
    f.set_download_url(server_->Origin() + path);
    f.set_sha256(digest::Sha256Hex(body));
    files.push_back(f);
  }
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {Package("many", "h", files)}).has_value());
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 2);
  EXPECT_EQ(Read("many/f19"), "file 19");
}

TEST_F(SkillsTest, ClearSkillsDeletesTheFolder) {
  ASSERT_TRUE(tools_->InstallSkills(ctx_, {Package("one", "1", {File("f", "x")})}).has_value());
  ASSERT_TRUE(tools_->ClearSkills().has_value());
  EXPECT_FALSE(tree_.Exists("cache/skills"));
  // Nothing to delete is no failure.
  EXPECT_TRUE(tools_->ClearSkills().has_value());
}

TEST_F(SkillsTest, TheSkillsMethodDecodesAndInstalls) {
  Methods methods({ToolMethods(*tools_)});
  wv::SkillsRequest req;
  *req.add_packages() = Package("via-method", "m", {File("f", "method")});
  auto got = methods.Handle(ctx_, "skills", req.SerializeAsString());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ByteSizeLong(), 0u);
  EXPECT_EQ(Read("via-method/f"), "method");

  wv::SkillsRequest bad;
  bad.add_packages()->set_name("No");
  auto failed = methods.Handle(ctx_, "skills", bad.SerializeAsString());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(domain::InvalidInput()));
  EXPECT_FALSE(methods.Handle(ctx_, "skills", "\xff\xff").has_value());
  EXPECT_FALSE(methods.Has("Skills"));
}

}  // namespace
}  // namespace tessary::node
