// The grant roots: locate among shared folders, temp and tasks roots and
// readable paths, folder checks before sharing, folder status, the temp and
// tasks roots, and confinement through the opened roots on both resolvers.
#include "backend/cmd/tessary-node/grants/grants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/grants/tasks.h"
#include "backend/cmd/tessary-node/grants/temp.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

using platform::testing::TempTree;

RemoteError RemoteOf(const Error& e) {
  const RemoteError* re = e.As<RemoteError>();
  return re == nullptr ? RemoteError{"<none>", e.Text()} : *re;
}

// The file error of a result that should have failed.
template <class R>
RemoteError Failure(const R& r) {
  if (r) return RemoteError{"<success>", ""};
  return RemoteOf(r.error());
}

class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("Work/Docs/Report/x.txt", "x")
        .File("p/a/x", "ax")
        .File("p/b", "b")
        .File("other/f.txt", "f")
        .File("other/g.txt", "g")
        .File("open/dir/y.txt", "y")
        .Dir("temp/tessary")
        .Dir("tasks/acc");
    docs_ = tree_.At("Work/Docs");
  }
  std::string At(std::string_view rel) const { return tree_.At(rel); }

  TempTree tree_;
  std::string docs_;
};

TEST_F(GrantsTest, LocateAmongRoots) {
  Grants g(At("temp/tessary"));
  g.Set({docs_, At("p"), At("p/a")});
  g.SetTasks(At("tasks/acc"));
  const struct {
    std::string path, root, rel;
  } table[] = {
      {docs_ + "/Report/x.txt", docs_, "Report/x.txt"},
      {docs_, docs_, "."},
      {docs_ + "/", docs_, "."},
      {docs_ + "//Report/./x.txt", docs_, "Report/x.txt"},
      {docs_ + "/Report/../Report/x.txt", docs_, "Report/x.txt"},
      {"  " + docs_ + "/Report\\x.txt ", docs_, "Report/x.txt"},  // trimmed, "\" turned to "/"
      {At("p/a/x"), At("p/a"), "x"},                              // the nested folder takes its paths
      {At("p/b"), At("p"), "b"},
      {At("p/ab"), At("p"), "ab"},  // a name that merely begins like a root
      {At("temp/tessary/up/1"), At("temp/tessary"), "up/1"},
      {At("tasks/acc/t1/log"), At("tasks/acc"), "t1/log"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.path);
    auto got = g.Locate(row.path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->root, row.root);
    EXPECT_EQ(got->rel, row.rel);
  }
}

TEST_F(GrantsTest, LocateFailures) {
  Grants g(At("temp/tessary"));
  g.Set({docs_});
  const struct {
    std::string path;
    std::string_view message;
  } table[] = {
      {"", kMsgNotAbsolute},
      {"   ", kMsgNotAbsolute},
      {"relative/x", kMsgNotAbsolute},
      {"C:/Work/Docs", kMsgNotAbsolute},  // a drive path names nothing here
      {"c:", kMsgNotAbsolute},
      {"//server/share/x", kMsgNotAbsolute},
      {"\\\\server\\share", kMsgNotAbsolute},
      {std::string("/a\0b", 4), kMsgNotAbsolute},
      {"/", kMsgNotShared},
      {At("Work"), kMsgNotShared},
      {docs_ + "/../Docs2", kMsgNotShared},
      {docs_ + "/..", kMsgNotShared},
      {At("work/docs/Report/x.txt"), kMsgNotShared},  // names compare byte for byte on Linux
      {At("Work/DocsX"), kMsgNotShared},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.path);
    auto got = g.Locate(row.path);
    ASSERT_FALSE(got);
    RemoteError re = Failure(got);
    EXPECT_EQ(re.code, "not_shared");
    EXPECT_EQ(re.message, row.message);
  }
}

TEST_F(GrantsTest, TiesGoToTheEarlierCandidate) {
  std::string same = At("temp/tessary");
  // A shared folder beats the temp root of the same text; the temp root
  // beats the tasks root.
  Grants g(same);
  g.SetTasks(same);
  auto t = g.Locate(same + "/x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root, same);
  // Roots are returned as stored, the list order decides between equals.
  g.Set({same + "/", same});
  auto s = g.Locate(same + "/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, same + "/");

  // With no folders and no account, the temp root still resolves.
  Grants bare(same);
  auto b = bare.Locate(same + "/up");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rel, "up");
  Grants none("");
  EXPECT_EQ(Failure(none.Locate(same)).message, kMsgNotShared);
}

TEST_F(GrantsTest, ReadablePaths) {
  Grants g("");
  g.Set({docs_});
  const std::vector<std::string> readable = {"relative/other", "C:/x", At("other/f.txt"), At("open")};
  const struct {
    std::string path, root, rel;
  } ok[] = {
      {At("other/f.txt"), At("other"), "f.txt"},  // a readable file opens its parent, for its own name
      {At("open"), At("open"), "."},
      {At("open/dir/y.txt"), At("open"), "dir/y.txt"},
      {docs_ + "/Report", docs_, "Report"},  // grant roots first
  };
  for (const auto& row : ok) {
    SCOPED_TRACE(row.path);
    auto got = g.LocateReading(row.path, readable);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->root, row.root);
    EXPECT_EQ(got->rel, row.rel);
  }
  // Only the readable file's own name, not its siblings.
  EXPECT_EQ(Failure(g.LocateReading(At("other/g.txt"), readable)).message, kMsgNotShared);
  EXPECT_EQ(Failure(g.LocateReading(At("other"), readable)).message, kMsgNotShared);
  EXPECT_EQ(Failure(g.LocateReading("relative/other", readable)).message, kMsgNotAbsolute);
  // A missing readable entry counts as a folder.
  auto missing = g.LocateReading(At("gone/x"), {At("gone")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rel, "x");
  // A readable "/" file-parent case: the root folder.
  // Writing requests resolve without readable paths.
  auto write = g.ResolveReading(At("other/f.txt"));
  ASSERT_FALSE(write);
  EXPECT_EQ(Failure(write).code, "not_shared");

  auto read = g.ResolveReading(At("other/f.txt"), readable);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->folder.Path(), At("other"));
  auto st = read->folder.Stat(read->rel);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 1);
}

TEST_F(GrantsTest, MissingAndReplacedFolders) {
  tree_.File("afile", "x");
  Grants g("");
  g.Set({docs_, At("gone"), At("afile"), At("afile/below")});
  auto status = g.FolderStatuses();
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0].path, docs_);
  EXPECT_FALSE(status[0].missing);
  EXPECT_FALSE(status[0].denied);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(status[i].missing) << status[i].path;
    EXPECT_FALSE(status[i].denied);
  }
  for (std::string root : {At("gone"), At("afile"), At("afile/below")}) {
    auto got = g.ResolveReading(root + "/x");
    ASSERT_FALSE(got);
    RemoteError re = Failure(got);
    EXPECT_EQ(re.code, "folder_missing");
    EXPECT_EQ(re.message, root);
  }
}

TEST_F(GrantsTest, DeniedFolders) {
  tree_.File("locked/x", "x").Unreadable("locked");
  ::chmod(tree_.Path().c_str(), 0755);  // the unprivileged child must reach the fixture
  std::string locked = At("locked");
  EXPECT_EQ(platform::testing::AsUnprivileged([&]() -> std::string {
              Grants g("");
              g.Set({locked, docs_});
              auto status = g.FolderStatuses();
              if (status.size() != 2 || !status[0].denied || status[0].missing) return "status of the locked folder";
              if (status[1].denied || status[1].missing) return "status of the open folder";
              RemoteError re = Failure(g.ResolveReading(locked + "/x"));
              if (re.code != "denied") return "resolve: " + re.code;
              if (re.message != locked + ": Permission denied") return "message: " + re.message;
              return {};
            }),
            "");
}

TEST_F(GrantsTest, Add) {
  tree_.File("afile", "x").Link("linked", "Work/Docs");
  Grants g("");
  g.Set({docs_});
  auto same = g.Add(docs_ + "/");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, docs_);
  EXPECT_EQ(same->folders, std::vector<std::string>{docs_});

  auto added = g.Add(At("p") + "//");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->path, At("p"));
  EXPECT_EQ(added->folders, (std::vector<std::string>{docs_, At("p")}));
  EXPECT_EQ(g.Paths(), std::vector<std::string>{docs_});  // add changes nothing itself

  auto via_link = g.Add(At("linked"));
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, At("linked"));

  const struct {
    std::string path, code, message;
  } bad[] = {
      {At("afile"), "not_dir", "not a folder"},
      {At("missing"), "not_found", "No such file or directory"},
      {At("afile/x"), "not_dir", "Not a directory"},
      {"//server/share", "invalid_name", std::string(kMsgChooseLocalFolder)},
      {"\\\\server\\share", "invalid_name", std::string(kMsgChooseLocalFolder)},
      {"C:/Users", "invalid_name", std::string(kMsgChooseLocalFolder)},
      {"relative", "invalid_name", std::string(kMsgChooseLocalFolder)},
      {"", "invalid_name", std::string(kMsgChooseLocalFolder)},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.path);
    auto got = g.Add(row.path);
    ASSERT_FALSE(got);
    RemoteError re = Failure(got);
    EXPECT_EQ(re.code, row.code);
    EXPECT_EQ(re.message, row.message);
  }
}

// Links inside a shared folder that lead out fail with link_outside on
// both resolvers; links that stay inside work.
class GrantsResolverTest : public ::testing::TestWithParam<platform::Resolver> {};

TEST_P(GrantsResolverTest, LinksOutOfASharedFolder) {
  if (GetParam() == platform::Resolver::kKernel && !platform::KernelResolverAvailable()) GTEST_SKIP();
  TempTree tree;
  tree.File("outside/secret", "s")
      .File("shared/in.txt", "in")
      .Link("shared/out", "../outside/secret")
      .Link("shared/abs", tree.At("shared/in.txt"))
      .Link("shared/ok", "in.txt");
  Grants g("", GetParam());
  g.Set({tree.At("shared")});
  for (const char* name : {"out", "abs"}) {
    SCOPED_TRACE(name);
    auto r = g.ResolveReading(tree.At("shared") + "/" + name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->folder.Uses(), GetParam());
    auto st = r->folder.Stat(r->rel);
    ASSERT_FALSE(st);
    RemoteError re = RemoteOf(Classify(st.error()));
    EXPECT_EQ(re.code, "link_outside");
    EXPECT_EQ(re.message, "path escapes from parent");
  }
  auto r = g.ResolveReading(tree.At("shared/ok"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->folder.Stat(r->rel));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, GrantsResolverTest,
                         ::testing::Values(platform::Resolver::kKernel, platform::Resolver::kUser),
                         [](const auto& info) { return info.param == platform::Resolver::kKernel ? "Kernel" : "User"; });

// A rename between a folder in /tmp and one in /dev/shm is a real EXDEV,
// classified cross_device, never link_outside.
TEST(CrossDevice, RenameBetweenFileSystems) {
  struct stat a, b;
  if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/tmp and /dev/shm are one device here";
  TempTree tmp("/tmp");
  TempTree shm("/dev/shm");
  tmp.File("f.txt", "x");
  auto from = OpenFolder(tmp.Path());
  auto to = OpenFolder(shm.Path());
  ASSERT_TRUE(from && to);
  auto src = from->OpenParent("f.txt");
  auto dst = to->OpenParent("f.txt");
  ASSERT_TRUE(src && dst);
  auto moved = platform::RenameAt(src->dir, src->name, dst->dir, dst->name, platform::kRenameNoReplace);
  ASSERT_FALSE(moved);
  EXPECT_FALSE(Escapes(moved.error()));
  RemoteError re = RemoteOf(Classify(moved.error()));
  EXPECT_EQ(re.code, "cross_device");
  EXPECT_EQ(re.message, "Invalid cross-device link");
  EXPECT_TRUE(tmp.Exists("f.txt"));
}

TEST(TempRoot, MadeAndChecked) {
  TempTree tree;
  std::string want = tree.At("tessary");
  EXPECT_EQ(OpenTemp(tree.Path()), want);
  struct stat st;
  ASSERT_EQ(::lstat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(OpenTemp(tree.Path()), want);  // an existing private folder is fine
  EXPECT_TRUE(OwnedDir(want));

  // Open to others' writes: someone could plant files in it.
  ASSERT_EQ(::chmod(want.c_str(), 0777), 0);
  EXPECT_EQ(OpenTemp(tree.Path()), "");
  ASSERT_EQ(::chmod(want.c_str(), 0720), 0);
  EXPECT_EQ(OpenTemp(tree.Path()), "");
  ASSERT_EQ(::chmod(want.c_str(), 0755), 0);
  EXPECT_EQ(OpenTemp(tree.Path()), want);  // others may read, not write

  // Owned by another user (made first by someone else).
  if (platform::testing::RunningAsRoot()) {
    ASSERT_EQ(::chown(want.c_str(), 4242, 4242), 0);
    EXPECT_EQ(OpenTemp(tree.Path()), "");
  }

  // A link to a folder, even our own, or a file.
  TempTree linked;
  linked.Dir("real", 0700).Link("tessary", linked.At("real"));
  EXPECT_EQ(OpenTemp(linked.Path()), "");
  EXPECT_FALSE(OwnedDir(linked.At("tessary")));
  TempTree file;
  file.File("tessary", "x");
  EXPECT_EQ(OpenTemp(file.Path()), "");
  EXPECT_EQ(OpenTemp(file.At("missing-parent")), "");

  EXPECT_TRUE(TempRoot().ends_with("/tessary"));
}

TEST(TasksRoot, Made) {
  TempTree tree;
  std::string want = tree.At("tasks/deep/acc_1-x");
  EXPECT_EQ(OpenTasks(tree.At("tasks/deep") + "/", "acc_1-x"), want);
  struct stat st;
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tree.At("tasks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(OpenTasks(tree.At("tasks/deep"), "acc_1-x"), want);  // again: already there

  tree.File("file", "x");
  EXPECT_EQ(OpenTasks("", "acc"), "");
  EXPECT_EQ(OpenTasks(tree.At("tasks"), ""), "");
  EXPECT_EQ(OpenTasks(tree.At("tasks"), ".."), "");
  EXPECT_EQ(OpenTasks(tree.At("tasks"), "a/b"), "");
  EXPECT_EQ(OpenTasks(tree.At("file"), "acc"), "");
  EXPECT_FALSE(tree.Exists("acc"));
}

}  // namespace
}  // namespace tessary::node
