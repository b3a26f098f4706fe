// File operations on single paths: read bounds, hashes, stat, list, tree,
// mkdir, remove and the repository search, on real files.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend/cmd/tessary-node/files/fs_testing.h"

namespace tessary::node {
namespace {

using testing::CodeOfResult;
using testing::FilesTest;
using testing::Outcome;

pb::ReadRequest ReadOf(const std::string& path, int64_t offset, int64_t length) {
  pb::ReadRequest r;
  r.set_path(path);
  r.set_offset(offset);
  r.set_length(length);
  return r;
}

TEST_P(FilesTest, ReadBounds) {
  const std::string big(kChunkBytes + 100, 'x');
  tree_.File("s/big", big).File("s/small", "0123456789abcdefghij").Dir("s/d");
  const std::string bad_length = "invalid_name: read length must be 1 to ChunkBytes";
  // The bounds are checked before the path: even outside every grant.
  for (const std::string& path : {At("s/big"), std::string("/nowhere/at/all")}) {
    EXPECT_EQ(Outcome(files_->Read(ReadOf(path, 0, 0))), bad_length) << path;
    EXPECT_EQ(Outcome(files_->Read(ReadOf(path, 0, kChunkBytes + 1))), bad_length) << path;
    EXPECT_EQ(Outcome(files_->Read(ReadOf(path, -1, 10))), bad_length) << path;
  }
  auto whole = files_->Read(ReadOf(At("s/big"), 0, kChunkBytes));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->data().size(), static_cast<size_t>(kChunkBytes));
  EXPECT_EQ(whole->size(), kChunkBytes + 100);

  const struct {
    int64_t offset, length;
    std::string data;
  } table[] = {
      {0, 5, "01234"},
      {10, 100, "abcdefghij"},  // 10 bytes before the end
      {20, 1, ""},              // at the end
      {1000, 4, ""},            // past the end
  };
  for (const auto& c : table) {
    auto r = files_->Read(ReadOf(At("s/small"), c.offset, c.length));
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(r->data(), c.data) << c.offset;
    EXPECT_EQ(r->size(), 20);
    EXPECT_GT(r->modified_ns(), 0);
  }
  EXPECT_EQ(Outcome(files_->Read(ReadOf(At("s/d"), 0, 1))), "is_dir: is a folder");
  EXPECT_EQ(CodeOfResult(files_->Read(ReadOf(At("out/x"), 0, 1))), "not_shared");
}

TEST_P(FilesTest, ReadRefusesFifoWithoutBlocking) {
  tree_.Fifo("s/pipe");
  EXPECT_NE(CodeOfResult(files_->Read(ReadOf(At("s/pipe"), 0, 1))), "ok");
  EXPECT_NE(CodeOfResult(files_->Hash(At("s/pipe"), {})), "ok");
}

TEST_P(FilesTest, Hash) {
  tree_.File("s/empty").File("s/abc", "abc").Dir("s/d");
  auto e = files_->Hash(At("s/empty"), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sha256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e->size(), 0);
  auto a = files_->Hash(At("s/abc"), {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a->size(), 3);
  // A folder opens; its first read fails.
  EXPECT_EQ(CodeOfResult(files_->Hash(At("s/d"), {})), "is_dir");
  // A file larger than the stream buffer hashes whole.
  tree_.File("s/large", std::string(100'000, 'q'));
  auto l = files_->Hash(At("s/large"), {});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 100'000);
}

TEST_P(FilesTest, StatTable) {
  tree_.File("s/a/f.txt", "hello")
      .Link("s/rel", "a/f.txt")
      .Link("s/reldir", "a")
      .Link("s/broken", "nothing")
      .Link("s/abs", At("s/a/f.txt"))  // absolute, though inside
      .Link("s/up", "../out")
      .File("out/secret", "s");
  const struct {
    std::string path, want;
    bool dir = false;
    int64_t size = 0;
  } table[] = {
      {At("s/a/f.txt"), "ok", false, 5},
      {At("s") + "//a/./f.txt", "ok", false, 5},
      {At("s/rel"), "ok", false, 5},
      {At("s/reldir"), "ok", true, 0},
      {At("s/a"), "ok", true, 0},
      {At("s"), "ok", true, 0},
      {At("s/broken"), "not_found"},
      {At("s/missing"), "not_found"},
      {At("s/abs"), "link_outside"},
      {At("s/up/secret"), "link_outside"},
      {At("s/a/../../out/secret"), "not_shared"},
      {At("out/secret"), "not_shared"},
      {"relative/path", "not_shared"},
  };
  for (const auto& c : table) {
    auto e = files_->Stat(c.path, {});
    EXPECT_EQ(CodeOfResult(e), c.want) << c.path;
    if (!e) continue;
    EXPECT_EQ(e->dir(), c.dir) << c.path;
    EXPECT_EQ(e->size(), c.size) << c.path;
  }
  // The reply spells the path as the request did, cleaned.
  auto e = files_->Stat(At("s") + "//a/./f.txt", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path(), At("s/a/f.txt"));
  auto via_link = files_->Stat(At("s/rel"), {});
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path(), At("s/rel"));
  // A readable path outside the grants may be stat'ed by a request that names it.
  EXPECT_EQ(CodeOfResult(files_->Stat(At("out/secret"), {At("out/secret")})), "ok");
}

TEST_P(FilesTest, ListLeavesOutWhatCannotBeShown) {
  tree_.File("s/d/f", "12")
      .Dir("s/d/sub")
      .Link("s/d/broken", "nope")
      .Link("s/d/abs", At("s/d/f"))
      .Link("s/d/up", "../../out")
      .Link("s/d/tosub", "sub")
      .Link("s/d/tof", "f")
      .File("s/d/bad\xff\xfe", "x");
  auto l = files_->List(At("s/d"), {});
  ASSERT_TRUE(l) << l.error().Text();
  std::vector<std::string> got;
  for (const auto& e : *l) got.push_back(e.path().substr(At("s/d/").size()) + (e.dir() ? "/" : ":" + std::to_string(e.size())));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"f:2", "sub/", "tof:2", "tosub/"}));
  EXPECT_EQ(Outcome(files_->List(At("s/d/f"), {})).substr(0, 8), "not_dir:");
  EXPECT_EQ(CodeOfResult(files_->List(At("s/none"), {})), "not_found");
}

pb::TreeRequest TreeOf(const std::string& root, int limit) {
  pb::TreeRequest r;
  r.set_root(root);
  r.set_limit(limit);
  return r;
}

std::vector<std::string> PathsOf(const pb::TreeResponse& r, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : r.entries()) out.push_back(e.path().substr(base.size() + 1));
  return out;
}

TEST_P(FilesTest, TreeLimits) {
  tree_.File("s/three/a").File("s/three/b").File("s/three/c").File("s/two/a").File("s/two/b").Dir("s/none/x");
  const struct {
    std::string folder;
    int limit;
    size_t entries;
    bool more;
  } table[] = {
      {"s/three", 2, 2, true}, {"s/two", 2, 2, false}, {"s/three", 0, 0, true},
      {"s/none", 0, 0, false}, {"s/three", -1, 3, false}, {"s/three", 3, 3, false},
  };
  for (const auto& c : table) {
    auto r = files_->Tree(Context::Background(), TreeOf(At(c.folder), c.limit));
    ASSERT_TRUE(r) << c.folder << " " << r.error().Text();
    EXPECT_EQ(static_cast<size_t>(r->entries_size()), c.entries) << c.folder << " " << c.limit;
    EXPECT_EQ(r->more(), c.more) << c.folder << " " << c.limit;
  }
}

TEST_P(FilesTest, TreeWalksInByteOrderAndKeepsOnlyFiles) {
  tree_.File("s/p/a.txt", "1")
      .File("s/p/B.txt", "22")
      .File("s/p/sub/z", "")
      .File("s/p/node_modules/dep/index.js")
      .File("s/p/.gitignore", "*.log\n")
      .File("s/p/x.log")
      .File("s/p/sub/keep.log")
      .File("s/p/sub/.gitignore", "!keep.log\n")
      .Link("s/p/link", "a.txt")
      .Link("s/p/linkdir", "sub")
      .Fifo("s/p/pipe")
      .File("s/p/odd\xff", "x")
      .File("s/p/odd\xff" "dir/inner", "x");
  auto r = files_->Tree(Context::Background(), TreeOf(At("s/p"), -1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(PathsOf(*r, At("s/p")),
            (std::vector<std::string>{".gitignore", "B.txt", "a.txt", "sub/.gitignore", "sub/keep.log", "sub/z"}));
  EXPECT_EQ(r->entries(1).size(), 2);
  EXPECT_FALSE(r->more());
  // A walk whose root lies inside an ignored folder walks it.
  auto inside = files_->Tree(Context::Background(), TreeOf(At("s/p/node_modules"), -1));
  ASSERT_TRUE(inside);
  EXPECT_EQ(PathsOf(*inside, At("s/p/node_modules")), (std::vector<std::string>{"dep/index.js"}));
  EXPECT_EQ(Outcome(files_->Tree(Context::Background(), TreeOf(At("s/p/a.txt"), -1))), "not_dir: not a folder");
}

TEST_P(FilesTest, TreeOfADeepFolder) {
  std::string deep = "s/deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  tree_.File(deep + "/leaf", "x").File("s/deep/top", "y");
  auto r = files_->Tree(Context::Background(), TreeOf(At("s/deep"), -1));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->entries_size(), 2);
  EXPECT_EQ(r->entries(0).path(), At(deep + "/leaf"));  // "d" sorts before "top"
  EXPECT_EQ(r->entries(1).path(), At("s/deep/top"));
}

// A racing thread swaps a folder for a link out of the shared folder and
// back while trees are walked: no walk ever lists what lies outside.
TEST_P(FilesTest, TreeNeverFollowsAFolderSwappedForALink) {
  tree_.File("s/w/sub/inside", "i").File("out/secret", "s").Link("s/w/alias", "../../out");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string sub = At("s/w/sub"), held = At("s/w/held"), alias = At("s/w/alias");
    while (!stop) {
      ::rename(sub.c_str(), held.c_str());
      ::rename(alias.c_str(), sub.c_str());
      ::rename(sub.c_str(), alias.c_str());
      ::rename(held.c_str(), sub.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto r = files_->Tree(Context::Background(), TreeOf(At("s/w"), -1));
    if (!r) continue;  // a folder that vanished mid-walk may fail it
    for (const auto& e : r->entries()) EXPECT_EQ(e.path().find("secret"), std::string::npos) << e.path();
  }
  stop = true;
  swapper.join();
}

TEST_P(FilesTest, TreeStopsWhenTheRequestEnds) {
  tree_.File("s/c/a").File("s/c/b");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(std::nullopt);
  EXPECT_EQ(CodeOfResult(files_->Tree(ctx, TreeOf(At("s/c"), -1))), "os_error");
}

TEST_P(FilesTest, TreeDeniedBelowTheStart) {
  if (platform::testing::RunningAsRoot()) GTEST_SKIP() << "root reads every folder";
  tree_.File("s/u/a").File("s/u/b").Unreadable("s/u/closed");
  EXPECT_EQ(Outcome(files_->Tree(Context::Background(), TreeOf(At("s/u"), -1))), "denied: " + At("s/u/closed"));
  EXPECT_EQ(Outcome(files_->Tree(Context::Background(), TreeOf(At("s/u"), 0))), "ok");
}

TEST_P(FilesTest, MkdirAndRemove) {
  EXPECT_EQ(Outcome(files_->Mkdir(At("s/a/b/c"))), "ok");
  struct stat st;
  ASSERT_EQ(::stat(At("s/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Outcome(files_->Mkdir(At("s/a/b/c"))), "ok");
  EXPECT_EQ(CodeOfResult(files_->Mkdir(At("out/new"))), "not_shared");
  // Writing requests never reach readable paths.
  tree_.File("s/a/b/c/f").Link("s/a/b/c/outlink", At("out")).File("out/keep", "k");
  const std::string root_msg =
      "denied: a shared folder itself cannot be deleted; remove it from the shared folders instead";
  EXPECT_EQ(Outcome(files_->Remove(s_)), root_msg);
  EXPECT_EQ(Outcome(files_->Remove(s_ + "/")), root_msg);
  EXPECT_EQ(CodeOfResult(files_->Remove(At("s/none"))), "not_found");
  EXPECT_EQ(Outcome(files_->Remove(At("s/a"))), "ok");
  EXPECT_FALSE(tree_.Exists("s/a"));
  EXPECT_EQ(tree_.Read("out/keep"), "k");  // the link was removed, not followed
}

TEST_P(FilesTest, Repositories) {
  tree_.Dir("s/r/.git").Dir("s/r/a/.git").File("s/r/b/c/.git", "gitdir: x").Dir("s/r/node_modules/m/.git").File("s/r/f");
  pb::RepositoriesRequest req;
  req.set_root(At("s/r"));
  auto r = files_->Repositories(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::vector<std::string>(r->paths().begin(), r->paths().end()),
            (std::vector<std::string>{At("s/r"), At("s/r/a"), At("s/r/b/c")}));
  EXPECT_FALSE(r->more());
  req.set_limit(1);
  r = files_->Repositories(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths_size(), 1);
  EXPECT_TRUE(r->more());
  req.set_root(At("s/r/f"));
  EXPECT_EQ(Outcome(files_->Repositories(Context::Background(), req)), "not_dir: not a folder");
}

TEST_P(FilesTest, DesktopReadAndStat) {
  tree_.File("s/f", "desk");
  auto c = files_->Read(Context::Background(), At("s/f"), 1, 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "esk");
  EXPECT_EQ(c->size, 4);
  EXPECT_TRUE(files_->Stat(Context::Background(), At("s/f")));
  EXPECT_FALSE(files_->Stat(Context::Background(), At("s/none")));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, FilesTest,
                         ::testing::Values(platform::Resolver::kKernel, platform::Resolver::kUser),
                         testing::ResolverName);

}  // namespace
}  // namespace tessary::node
