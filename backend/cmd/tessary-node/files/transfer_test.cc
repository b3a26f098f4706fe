// Copies, moves, renames and containment between the grant roots,
// including the cases where a link, a special file or a nested target must
// not let a transfer reach or destroy anything it should not.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "backend/cmd/tessary-node/files/contained.h"
#include "backend/cmd/tessary-node/files/fs_testing.h"

namespace tessary::node {
namespace {

using testing::CodeOfResult;
using testing::FilesTest;
using testing::Outcome;

pb::TransferRequest Transfer(const std::string& from, const std::string& to, std::vector<std::string> readable = {}) {
  pb::TransferRequest r;
  r.set_from(from);
  r.set_to(to);
  for (auto& p : readable) r.add_readable(std::move(p));
  return r;
}

unsigned ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

TEST_P(FilesTest, CopyTable) {
  tree_.File("s/f", "file")
      .File("s/g", "other")
      .File("s/tree/a", "A")
      .File("s/tree/sub/b", "B")
      .Link("s/tree/tofile", "a")
      .Link("s/tree/todir", "sub")
      .File("out/o", "outside")
      .Dir("s/nested");
  const struct {
    std::string from, to, want;
  } table[] = {
      {"s/f", "s/f2", "ok"},
      {"s/f", "t/f", "ok"},
      {"s/f", "s/g", "exists: the target already exists"},
      {"s/none", "s/x", "not_found"},
      {"s/f", "out/f", "not_shared: the path is not in a shared folder"},
      {"out/o", "s/o", "not_shared: the path is not in a shared folder"},  // not readable here
      {"s/tree", "s/tree/inside", "invalid_name: the target lies inside the source"},
      {"s/tree", "s/tree/sub/deeper", "invalid_name: the target lies inside the source"},
      {"s", "t/whole", "ok"},
      {"s/f", "s/missing/f", "not_found"},
  };
  for (const auto& c : table) {
    auto r = files_->Copy(Transfer(At(c.from), At(c.to)));
    std::string got = Outcome(r);
    if (c.want.find(':') == std::string::npos && got != "ok") got = got.substr(0, got.find(':'));
    EXPECT_EQ(got, c.want) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(tree_.Read("s/f2"), "file");
  EXPECT_EQ(tree_.Read("s/g"), "other");
  EXPECT_FALSE(tree_.Exists("s/tree/inside"));
  EXPECT_EQ(tree_.Read("t/whole/tree/sub/b"), "B");
  // A link to a file becomes a file; a link to a folder is left out.
  EXPECT_EQ(tree_.Read("t/whole/tree/tofile"), "A");
  EXPECT_FALSE(std::filesystem::is_symlink(At("t/whole/tree/tofile")));
  EXPECT_FALSE(tree_.Exists("t/whole/tree/todir"));
  // A readable path may be the source of a copy.
  auto r = files_->Copy(Transfer(At("out/o"), At("s/o"), {At("out/o")}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path(), At("s/o"));
  EXPECT_EQ(tree_.Read("s/o"), "outside");
}

TEST_P(FilesTest, CopyIntoANestedGrantRootInsideTheSourceIsRefused) {
  tree_.File("s/inner/f", "x");
  grants_.Set({s_, At("s/inner")});
  EXPECT_EQ(Outcome(files_->Copy(Transfer(s_ + "/inner", At("s/inner/copy")))),
            "invalid_name: the target lies inside the source");
  // Through a link to the source, as well.
  tree_.Link("s/alias", "inner");
  EXPECT_EQ(Outcome(files_->Copy(Transfer(At("s/alias"), At("s/inner/x")))),
            "invalid_name: the target lies inside the source");
  EXPECT_FALSE(tree_.Exists("s/inner/copy") || tree_.Exists("s/inner/x"));
}

TEST_P(FilesTest, FailedCopyRemovesOnlyWhatItMade) {
  tree_.File("s/src/a", "a").File("s/src/m/b", "b").Link("s/src/z", "../../out/o").File("out/o", "o");
  EXPECT_EQ(CodeOfResult(files_->Copy(Transfer(At("s/src"), At("t/dst")))), "link_outside");
  EXPECT_FALSE(tree_.Exists("t/dst"));
  tree_.Fifo("s/fifo/p").File("s/fifo/a", "a");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(CodeOfResult(files_->Copy(Transfer(At("s/fifo"), At("t/fifo")))), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(tree_.Exists("t/fifo"));
  EXPECT_EQ(tree_.Read("out/o"), "o");
}

// Another program creates the target while copies run: whatever a copy
// cleans up after losing the race, the other program's files stay.
TEST_P(FilesTest, CopyNeverDeletesATargetItDidNotMake) {
  for (int i = 0; i < 40; ++i) tree_.File("s/src/f" + std::to_string(i), std::string(2000, 'x'));
  for (int round = 0; round < 30; ++round) {
    const std::string to = "t/race" + std::to_string(round);
    std::thread other([&] {
      std::error_code ec;
      while (!std::filesystem::create_directory(At(to), ec) && !tree_.Exists(to)) {
      }
      std::ofstream(At(to + "/theirs")) << "theirs";
    });
    auto r = files_->Copy(Transfer(At("s/src"), At(to)));
    other.join();
    if (!r) {
      EXPECT_EQ(tree_.Read(to + "/theirs"), "theirs") << Outcome(r);
    }
  }
}

TEST_P(FilesTest, MoveTable) {
  tree_.File("s/a", "a").File("s/b", "b").File("s/Case.txt", "c").File("s/ro", "r").File("s/d/x", "x");
  ::chmod(At("s/ro").c_str(), 0444);
  const struct {
    std::string from, to, want;
  } table[] = {
      {"s/a", "s/a2", "ok"},
      {"s/b", "s/a2", "exists: the target already exists"},
      {"s/Case.txt", "s/case.txt", "ok"},
      {"s/ro", "t/ro", "ok"},
      {"s/d", "t/d", "ok"},
      {"s/none", "s/x", "not_found"},
      {"s/a2", "s/a2/deeper", "not_dir"},
  };
  for (const auto& c : table) {
    std::string got = Outcome(files_->Move(Transfer(At(c.from), At(c.to))));
    if (c.want.find(':') == std::string::npos && got != "ok") got = got.substr(0, got.find(':'));
    EXPECT_EQ(got, c.want) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(tree_.Read("s/a2"), "a");
  EXPECT_EQ(tree_.Read("s/b"), "b");
  EXPECT_EQ(tree_.Read("s/case.txt"), "c");
  EXPECT_EQ(ModeOf(At("t/ro")), 0444u);
  EXPECT_FALSE(tree_.Exists("s/ro") || tree_.Exists("s/d"));
  EXPECT_EQ(tree_.Read("t/d/x"), "x");
  // A move may not take its source from a readable path.
  tree_.File("out/o", "o");
  EXPECT_EQ(CodeOfResult(files_->Move(Transfer(At("out/o"), At("s/o"), {At("out/o")}))), "not_shared");
  // A grant root moved to another one: copied, then the removal of the
  // root itself fails, and the source stays whole.
  auto r = files_->Move(Transfer(s_, At("t/all")));
  EXPECT_EQ(CodeOfResult(r), "os_error");
  EXPECT_EQ(tree_.Read("t/all/a2"), "a");
  EXPECT_EQ(tree_.Read("s/a2"), "a");
}

TEST_P(FilesTest, MovingALinkThatLeadsOutAnswersTheLinkItself) {
  tree_.File("out/o", "outside").Link("s/away", At("out/o")).Link("s/nowhere", "missing").File("s/f", "in");
  tree_.Link("s/inside", "f");
  const struct {
    std::string from, to, target;
    bool own;  // the link's own entry, not what it leads to
  } table[] = {
      {"s/away", "s/away2", At("out/o"), true},
      {"s/nowhere", "s/nowhere2", "missing", true},
      {"s/inside", "s/inside2", "f", false},
  };
  for (const auto& c : table) {
    auto r = files_->Move(Transfer(At(c.from), At(c.to)));
    ASSERT_TRUE(r) << c.from << ": " << r.error().Text();
    EXPECT_EQ(r->path(), At(c.to));
    EXPECT_FALSE(r->dir());
    EXPECT_EQ(r->size(), c.own ? static_cast<int64_t>(c.target.size()) : 2) << c.from;
    EXPECT_EQ(std::filesystem::read_symlink(At(c.to)).string(), c.target);
    EXPECT_FALSE(tree_.Exists(c.from));
  }
  EXPECT_EQ(tree_.Read("out/o"), "outside");
}

TEST_P(FilesTest, Relocate) {
  tree_.File("s/a", "a").File("s/b", "b").File("s/A.txt", "A").Dir("out/far").Link("s/away", At("out/far"));
  tree_.Link("s/relaway", "../out/far");
  EXPECT_EQ(Outcome(files_->Relocate(Transfer(At("s/a"), At("t/a")))), "ok");
  EXPECT_EQ(tree_.Read("t/a"), "a");
  EXPECT_EQ(Outcome(files_->Relocate(Transfer(At("s/b"), At("t/a")))), "exists: the target already exists");
  // Neither end may pass through a link out of its grant root.
  EXPECT_EQ(CodeOfResult(files_->Relocate(Transfer(At("s/b"), At("s/away/b")))), "link_outside");
  EXPECT_EQ(CodeOfResult(files_->Relocate(Transfer(At("s/b"), At("s/relaway/b")))), "link_outside");
  EXPECT_FALSE(std::filesystem::exists(At("out/far/b")));
  EXPECT_EQ(CodeOfResult(files_->Relocate(Transfer(At("s/b"), At("out/b")))), "not_shared");
  EXPECT_EQ(Outcome(files_->Relocate(Transfer(At("s/A.txt"), At("s/a.txt")))), "ok");  // a case-sensitive system
}

TEST_P(FilesTest, RelocateAcrossDevicesFailsAndMoveCopies) {
  struct stat a, b;
  if (::stat("/dev/shm", &b) != 0 || ::stat(s_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  platform::testing::TempTree shm("/dev/shm");
  shm.Dir("u");
  grants_.Set({s_, shm.At("u")});
  tree_.File("s/x", "x").File("s/y", "y");
  auto r = files_->Relocate(Transfer(At("s/x"), shm.At("u/x")));
  ASSERT_FALSE(r);
  const RemoteError e = testing::RemoteOf(r.error());
  EXPECT_EQ(e.code, "cross_device");
  EXPECT_EQ(e.message.rfind("rename " + At("s/x") + " " + shm.At("u/x") + ": ", 0), 0u) << e.message;
  EXPECT_EQ(Outcome(files_->Move(Transfer(At("s/y"), shm.At("u/y")))), "ok");
  EXPECT_EQ(shm.Read("u/y"), "y");
}

pb::ContainedRequest ContainedOf(std::vector<std::string> roots, std::vector<std::string> paths) {
  pb::ContainedRequest r;
  for (auto& p : roots) r.add_roots(std::move(p));
  for (auto& p : paths) r.add_paths(std::move(p));
  return r;
}

TEST_P(FilesTest, Contained) {
  tree_.File("s/p/a.txt").File("s/p/b.Txt").File("s/p/c.md").Link("s/p/out.TXT", At("out/o")).File("out/o");
  tree_.Link("s/p/in.txt", "a.txt");
  const struct {
    std::vector<std::string> paths;
    bool want;
  } table[] = {
      {{}, true},
      {{At("s/p/nothing")}, true},
      {{At("s/p/a.txt"), At("s/p/in.txt")}, true},
      {{At("s/p/out.TXT")}, false},
      {{At("out/o")}, false},
      {{At("s/p/*.md")}, true},
      {{At("s/p/*.TXT")}, false},  // matches out.TXT, whose link leads outside
      {{At("s/p/[ab].txt")}, false},  // "[" matches every name beginning with the text before it
      {{At("s/p/a[x].txt")}, true},
  };
  for (const auto& c : table) {
    auto r = files_->Contained(ContainedOf({At("s/p")}, c.paths));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->contained(), c.want) << (c.paths.empty() ? "" : c.paths[0]);
  }
  EXPECT_EQ(CodeOfResult(files_->Contained(ContainedOf({At("out")}, {}))), "not_shared");
  // A root that does not exist is dropped: nothing existing is inside.
  auto none = files_->Contained(ContainedOf({At("s/gone")}, {At("s/p/a.txt")}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contained());
}

TEST_P(FilesTest, ExpandListsTheLiteralAndEveryMatch) {
  tree_.File("s/a1.txt").File("s/A2.TXT").File("s/b.txt").Dir("s/ad");
  int64_t budget = 100;
  auto got = Expand(At("s/a[12].txt"), budget);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{At("s/a[12].txt"), At("s/A2.TXT"), At("s/a1.txt"), At("s/ad")}));
  EXPECT_EQ(budget, 96);
  got = Expand(At("s/*.txt/../b.txt"), budget);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front(), At("s/b.txt"));  // "." and ".." resolve as segments are joined
  int64_t tiny = 3;
  EXPECT_FALSE(Expand(At("s/*"), tiny));
}

TEST_P(FilesTest, ContainedBudget) {
  tree_.Dir("s/many");
  for (int64_t i = 0; i <= kContainedBudget; ++i) {
    const std::string p = At("s/many/" + std::to_string(i));
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto r = files_->Contained(ContainedOf({s_}, {At("s/many/*")}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contained());
  ASSERT_EQ(::unlink(At("s/many/0").c_str()), 0);
  r = files_->Contained(ContainedOf({s_}, {At("s/many/*")}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contained());
}

}  // namespace
}  // namespace tessary::node
