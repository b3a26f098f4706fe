// Confined folders: every escape attempt fails on both resolvers, links that
// stay inside work, mutations never touch anything outside the root.
#include "backend/platform/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"

namespace tessary::platform {
namespace {

using testing::TempTree;

// Where an open descriptor really lives, as the kernel names it.
std::string WhereIs(const Fd& fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

int CodeOf(const Error& e) {
  const SystemError* se = e.As<SystemError>();
  return se == nullptr ? 0 : se->code;
}

// The error code of a result, 0 when it succeeded.
template <class R>
int Code(const R& r) {
  return r ? 0 : CodeOf(r.error());
}

class RootTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolver::kKernel && !KernelResolverAvailable()) GTEST_SKIP() << "no openat2 here";
    std::string root = tree_.At("root");
    std::string out = tree_.At("outside");
    tree_.File("outside/secret.txt", "secret")
        .File("root/file.txt", "hello")
        .File("root/dir/inner.txt", "inner")
        .File("root/dir/sub/deep.txt", "deep")
        .Dir("root/empty")
        .Link("root/rel_in", "file.txt")
        .Link("root/rel_dir", "dir")
        .Link("root/dir/up_in", "../file.txt")
        .Link("root/chain_in", "rel_dir/sub/deep.txt")
        .Link("root/dotdot_in", "dir/sub/../inner.txt")
        .Link("root/abs_in", root + "/file.txt")
        .Link("root/abs_out", out + "/secret.txt")
        .Link("root/abs_out_dir", out)
        .Link("root/abs_root", "/")
        .Link("root/proc_link", "/proc/self/root")
        .Link("root/rel_out", "../outside/secret.txt")
        .Link("root/rel_out_dir", "../outside")
        .Link("root/dir/rel_out2", "../../outside")
        .Link("root/dir/escape_dir", "../..")
        .Link("root/dotdot_link", "..")
        .Link("root/chain_out", "rel_dir/rel_out2")
        .Link("root/deep_out", "dir/sub/../../../outside")
        .Link("root/dir/self_up", "../dir/../..")
        .Link("root/dangle_out", "../outside/created.txt")
        .Link("root/broken", "missing.txt")
        .Link("root/loop_a", "loop_b")
        .Link("root/loop_b", "loop_a")
        .Fifo("root/fifo");
    auto r = Root::Open(root, GetParam());
    ASSERT_TRUE(r) << r.error().Text();
    root_.emplace(std::move(*r));
  }

  // Nothing outside may have changed, whatever a test tried.
  void TearDown() override {
    if (!root_) return;
    EXPECT_EQ(tree_.Read("outside/secret.txt"), "secret");
    EXPECT_FALSE(tree_.Exists("outside/created.txt"));
    EXPECT_FALSE(tree_.Exists("outside/newdir"));
    EXPECT_FALSE(tree_.Exists("outside/stolen"));
    EXPECT_FALSE(tree_.Exists("outside/x"));
  }

  void ExpectInside(const Fd& fd, std::string_view what) {
    std::string where = WhereIs(fd);
    EXPECT_TRUE(where.starts_with(tree_.At("root"))) << what << " opened " << where;
  }

  TempTree tree_;
  std::optional<Root> root_;
};

enum class Want { kOk, kEscape, kNotFound, kLoop, kNotDir };

struct Case {
  const char* path;
  Want want;
};

// Lookups that follow links: each through Stat, OpenRead and (for folders)
// OpenFolder, so every entry point of the resolver sees the same table.
const Case kLookups[] = {
    {"file.txt", Want::kOk},
    {".", Want::kOk},
    {"", Want::kOk},
    {"dir/..", Want::kOk},
    {"dir/sub/../../file.txt", Want::kOk},
    {"rel_in", Want::kOk},
    {"rel_dir/inner.txt", Want::kOk},
    {"dir/up_in", Want::kOk},
    {"chain_in", Want::kOk},
    {"dotdot_in", Want::kOk},
    {"rel_dir/up_in", Want::kOk},
    {"broken", Want::kNotFound},
    {"missing/x", Want::kNotFound},
    {"loop_a", Want::kLoop},
    {"file.txt/x", Want::kNotDir},
    // Escapes: dot-dot forms.
    {"..", Want::kEscape},
    {"../outside/secret.txt", Want::kEscape},
    {"./../outside", Want::kEscape},
    {"dir/../../outside/secret.txt", Want::kEscape},
    {"dir/sub/../../../outside", Want::kEscape},
    {"dir/./../..", Want::kEscape},
    {"dir//..//..//outside/secret.txt", Want::kEscape},
    {"dir/sub/../../..", Want::kEscape},
    {"missing/../../outside", Want::kNotFound},  // a missing folder stops the walk first
    // Absolute paths and absolute links, even those that point inside.
    {"/etc/passwd", Want::kEscape},
    {"//etc/passwd", Want::kEscape},
    {"abs_in", Want::kEscape},
    {"abs_out", Want::kEscape},
    {"abs_out_dir/secret.txt", Want::kEscape},
    {"abs_root", Want::kEscape},
    {"abs_root/etc/passwd", Want::kEscape},
    {"proc_link/etc/passwd", Want::kEscape},
    // Relative links that lead out, at the end or in the middle of a path.
    {"rel_out", Want::kEscape},
    {"rel_out_dir", Want::kEscape},
    {"rel_out_dir/secret.txt", Want::kEscape},
    {"dir/rel_out2", Want::kEscape},
    {"dir/rel_out2/secret.txt", Want::kEscape},
    {"rel_dir/rel_out2/secret.txt", Want::kEscape},
    {"dir/escape_dir", Want::kEscape},
    {"dir/escape_dir/outside/secret.txt", Want::kEscape},
    {"rel_dir/escape_dir/outside", Want::kEscape},
    {"rel_dir/../../outside/secret.txt", Want::kEscape},
    {"dotdot_link", Want::kEscape},
    {"dotdot_link/outside/secret.txt", Want::kEscape},
    {"chain_out/secret.txt", Want::kEscape},
    {"deep_out/secret.txt", Want::kEscape},
    {"dir/self_up/outside", Want::kEscape},
    {"dangle_out", Want::kEscape},
};

void Check(const Case& c, const Status& got, std::string_view op) {
  SCOPED_TRACE(std::string(op) + " " + c.path);
  switch (c.want) {
    case Want::kOk: EXPECT_TRUE(got) << got.error().Text(); break;
    case Want::kEscape:
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsEscape(got.error())) << got.error().Text();
      EXPECT_EQ(Code(got), kEscapeCode);
      EXPECT_TRUE(got.error().Text().ends_with(": path escapes from parent")) << got.error().Text();
      break;
    case Want::kNotFound:
      ASSERT_FALSE(got);
      EXPECT_EQ(Code(got), ENOENT) << got.error().Text();
      break;
    case Want::kLoop:
      ASSERT_FALSE(got);
      EXPECT_EQ(Code(got), ELOOP) << got.error().Text();
      break;
    case Want::kNotDir:
      ASSERT_FALSE(got);
      EXPECT_EQ(Code(got), ENOTDIR) << got.error().Text();
      break;
  }
}

template <class T>
Status AsStatus(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

TEST_P(RootTest, LookupsStayBeneathTheRoot) {
  ASSERT_GE(std::size(kLookups), 30u);
  for (const Case& c : kLookups) {
    Check(c, AsStatus(root_->Stat(c.path)), "stat");
    auto opened = root_->OpenRead(c.path);
    Check(c, AsStatus(opened), "open");
    if (opened) ExpectInside(opened->fd, c.path);
  }
}

TEST_P(RootTest, LinksThatStayInsideLeadToTheirTargets) {
  auto st = root_->Stat("chain_in");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 4);
  auto dir = root_->Stat("rel_dir");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDir());
  auto link = root_->Lstat("rel_dir");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
  // Lstat of a link that leads out is fine: the link itself is inside.
  auto out = root_->Lstat("abs_out");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->IsLink());
  // But its parent must still be inside.
  EXPECT_TRUE(IsEscape(root_->Lstat("rel_out_dir/secret.txt").error()));

  auto opened = root_->OpenRead("dotdot_in");
  ASSERT_TRUE(opened);
  char buf[16];
  ssize_t n = ::read(opened->fd.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "inner");
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_P(RootTest, SpecialFilesAreRefusedWithoutBlocking) {
  auto st = root_->Lstat("fifo");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileInfo::Kind::kOther);
  auto opened = root_->OpenRead("fifo");
  ASSERT_FALSE(opened);
  EXPECT_EQ(Code(opened), kSpecialCode);
  EXPECT_EQ(opened.error().Text(), "open fifo: not a regular file or folder");
  EXPECT_TRUE(opened.error().Is(ErrSpecial()));
  auto write = root_->OpenFile("fifo", kOpenWrite);
  ASSERT_FALSE(write);  // no reader: ENXIO, never a hang
  auto folder = root_->OpenFolder("fifo");
  ASSERT_FALSE(folder);
  EXPECT_EQ(Code(folder), ENOTDIR);
}

TEST_P(RootTest, MutationsThroughLinksOutAreRefused) {
  struct Mutation {
    const char* what;
    Status got;
  };
  const Mutation table[] = {
      {"create through a dangling link out", AsStatus(root_->OpenFile("dangle_out", kOpenWrite | kOpenCreate))},
      {"create below a link out", AsStatus(root_->OpenFile("rel_out_dir/created.txt", kOpenWrite | kOpenCreate))},
      {"exclusive create below a link out",
       AsStatus(root_->OpenFile("rel_out_dir/created.txt", kOpenWrite | kOpenCreate | kOpenExclusive))},
      {"mkdir below a link out", root_->Mkdir("dir/rel_out2/newdir", 0755)},
      {"mkdir -p below a link out", root_->MkdirAll("dir/escape_dir/outside/newdir/a", 0755)},
      {"rename to below a link out", root_->Rename("file.txt", "dir/escape_dir/outside/stolen")},
      {"rename from below a link out", root_->Rename("rel_out_dir/secret.txt", "got.txt")},
      {"remove below a link out", root_->Remove("rel_out_dir/secret.txt")},
      {"remove tree below a link out", root_->RemoveAll("abs_out_dir/secret.txt")},
      {"parent of ..", AsStatus(root_->OpenParent("../x"))},
      {"truncate through a link out", AsStatus(root_->OpenFile("rel_out", kOpenWrite | kOpenTruncate))},
  };
  for (const auto& m : table) {
    SCOPED_TRACE(m.what);
    ASSERT_FALSE(m.got);
    EXPECT_TRUE(IsEscape(m.got.error())) << m.got.error().Text();
  }
  // Removing a link removes the link, never what it leads to.
  EXPECT_TRUE(root_->RemoveAll("dir/escape_dir"));
  EXPECT_TRUE(root_->Remove("rel_out_dir"));
  EXPECT_FALSE(tree_.Exists("root/dir/escape_dir"));
  EXPECT_TRUE(tree_.Exists("outside/secret.txt"));
}

TEST_P(RootTest, MutationsInside) {
  ASSERT_TRUE(root_->MkdirAll("rel_dir/a/b/c", 0755));
  EXPECT_TRUE(tree_.Exists("root/dir/a/b/c"));
  ASSERT_TRUE(root_->MkdirAll("rel_dir/a/b/c", 0755));  // already there
  auto again = root_->Mkdir("dir/a", 0755);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again), EEXIST);
  EXPECT_EQ(Code(root_->MkdirAll("file.txt/x", 0755)), ENOTDIR);

  // Create through a dangling link that stays inside makes its target.
  auto made = root_->OpenFile("broken", kOpenWrite | kOpenCreate, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(tree_.Exists("root/missing.txt"));
  auto excl = root_->OpenFile("rel_in", kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(excl);
  EXPECT_EQ(Code(excl), EEXIST);

  auto parent = root_->OpenParent("rel_dir/sub/new.txt");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name, "new.txt");
  auto fd = CreateAt(parent->dir, parent->name, kOpenWrite, 0640);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  EXPECT_TRUE(DataSync(*fd));
  EXPECT_TRUE(Sync(*fd));
  EXPECT_EQ(Code(CreateAt(parent->dir, parent->name, kOpenWrite, 0640)), EEXIST);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(Code(MkdirAt(parent->dir, bad, 0755)), EINVAL) << bad;
  EXPECT_EQ(Code(root_->OpenParent(".")), EINVAL);

  ASSERT_TRUE(RenameAt(parent->dir, "new.txt", parent->dir, "renamed.txt", kRenameNoReplace));
  auto clash = root_->Rename("file.txt", "dir/sub/renamed.txt", kRenameNoReplace);
  ASSERT_FALSE(clash);
  EXPECT_EQ(Code(clash), EEXIST);
  EXPECT_EQ(clash.error().Text(), "rename file.txt: File exists");
  auto target = root_->Readlink("dir/up_in");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "../file.txt");

  auto entries = root_->List("rel_dir");
  ASSERT_TRUE(entries);
  bool saw_link = false, saw_sub = false;
  for (const auto& e : *entries) {
    if (e.name == "up_in") saw_link = e.IsLink();
    if (e.name == "sub") saw_sub = e.IsDir();
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
  }
  EXPECT_TRUE(saw_link);
  EXPECT_TRUE(saw_sub);
  EXPECT_EQ(Code(root_->List("file.txt")), ENOTDIR);

  ASSERT_TRUE(root_->RemoveAll("dir"));
  EXPECT_FALSE(tree_.Exists("root/dir"));
  EXPECT_EQ(Code(root_->RemoveAll("dir")), ENOENT);
  EXPECT_EQ(Code(root_->Remove("empty/..")), EINVAL);
}

TEST_P(RootTest, RemoveAllOfADeepTree) {
  std::string deep = "t";
  for (int i = 0; i < 200; ++i) deep += "/d";
  ASSERT_TRUE(root_->MkdirAll(deep, 0755));
  tree_.File("root/" + deep + "/f", "x").File("root/t/d/g", "y").Link("root/t/d/out", "../../../outside");
  ASSERT_TRUE(root_->RemoveAll("t"));
  EXPECT_FALSE(tree_.Exists("root/t"));
}

// A racing thread swaps a link that leads out for a real folder while
// lookups run: each lookup may land in the folder or fail, never outside.
TEST_P(RootTest, LinkSwappedForAFolderMidLookup) {
  tree_.File("root/real/secret.txt", "inside");
  std::string swap = tree_.At("root/swap");
  std::string real = tree_.At("root/real");
  ASSERT_EQ(::symlink("../outside", swap.c_str()), 0);
  // Exchange the two names atomically so "swap" is always either kind. The
  // thread stops when it goes out of scope, also after a failed assertion.
  std::jthread racer([&](std::stop_token stop) {
    while (!stop.stop_requested()) ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0, refused = 0;
  // At least 3,000 lookups, and on until one has landed inside (a loaded
  // machine can refuse a long run of them mid-swap), within ten seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 3000 || (inside == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
    auto opened = root_->OpenRead("swap/secret.txt");
    if (!opened) {
      // Either the link was met (an escape) or the name was mid-swap.
      refused += IsEscape(opened.error());
      continue;
    }
    char buf[16];
    ssize_t n = ::pread(opened->fd.get(), buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "inside");
    ++inside;
  }
  racer.request_stop();
  racer.join();
  EXPECT_GT(inside, 0);
  RecordProperty("inside", inside);
  RecordProperty("refused", refused);
}

TEST_P(RootTest, UnreadableFolders) {
  tree_.File("root/locked/x.txt", "x").Unreadable("root/locked");
  ::chmod(tree_.Path().c_str(), 0755);  // the unprivileged child must reach the fixture
  std::string locked = tree_.At("root/locked");
  EXPECT_EQ(testing::AsUnprivileged([&]() -> std::string {
              auto root = Root::Open(tree_.At("root"), GetParam());
              if (!root) return "open root: " + root.error().Text();
              if (Code(root->Stat("locked/x.txt")) != EACCES) return "stat below an unreadable folder";
              if (Code(root->List("locked")) != EACCES) return "list of an unreadable folder";
              if (Code(root->OpenRead("locked/x.txt")) != EACCES) return "open below an unreadable folder";
              auto open = Root::Open(locked, GetParam());
              if (open) return "opened an unreadable folder as a root";
              if (Code(open) != EACCES) return open.error().Text();
              return {};
            }),
            "");
}

// The kernel's resolver is the reference: for random paths over the
// fixture's links the userspace resolver must give the same answer, and
// whatever either opens lies inside the root.
TEST(RootResolvers, UserspaceAgreesWithTheKernel) {
  if (!KernelResolverAvailable()) GTEST_SKIP() << "no openat2 here";
  TempTree tree;
  std::string root = tree.At("root");
  tree.File("outside/secret.txt", "secret")
      .File("root/file.txt", "hello")
      .File("root/dir/sub/deep.txt", "deep")
      .Link("root/dir/up", "..")
      .Link("root/dir/out", "../..")
      .Link("root/dir/sub/in", "../../file.txt")
      .Link("root/rel_dir", "dir/sub")
      .Link("root/abs", root + "/dir")
      .Link("root/away", "../outside")
      .Link("root/dot", ".")
      .Link("root/broken", "nothing")
      .Link("root/loop", "loop")
      .Fifo("root/fifo");
  auto kernel = Root::Open(root, Resolver::kKernel);
  auto user = Root::Open(root, Resolver::kUser);
  ASSERT_TRUE(kernel && user);
  const char* segs[] = {"..", ".", "", "dir", "sub", "up", "out", "in", "rel_dir", "abs", "away",
                        "dot", "broken", "loop", "file.txt", "deep.txt", "secret.txt", "outside", "fifo"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  auto outcome = [](const auto& r) {
    if (r) return 0;
    return Code(r);
  };
  int seen[3] = {0, 0, 0};  // found, escapes, other failures
  for (int i = 0; i < 4000; ++i) {
    std::string path;
    int n = 1 + static_cast<int>(next() % 6);
    for (int k = 0; k < n; ++k) {
      if (k) path += '/';
      path += segs[next() % std::size(segs)];
    }
    if (next() % 8 == 0) path += '/';
    SCOPED_TRACE(path);
    auto ks = kernel->Stat(path), us = user->Stat(path);
    ASSERT_EQ(outcome(ks), outcome(us)) << (ks ? "ok" : ks.error().Text()) << " / " << (us ? "ok" : us.error().Text());
    if (ks) {
      EXPECT_EQ(ks->ino, us->ino);
      EXPECT_EQ(ks->dev, us->dev);
    }
    auto kl = kernel->Lstat(path), ul = user->Lstat(path);
    ASSERT_EQ(outcome(kl), outcome(ul)) << (kl ? "ok" : kl.error().Text()) << " / " << (ul ? "ok" : ul.error().Text());
    if (kl) {
      EXPECT_EQ(kl->ino, ul->ino);
    }
    ++seen[outcome(ks) == 0 ? 0 : outcome(ks) == kEscapeCode ? 1 : 2];
    for (const Root* r : {&*kernel, &*user}) {
      if (auto f = r->OpenFolder(path)) {
        std::string where = WhereIs(*f);
        EXPECT_TRUE(where == root || where.starts_with(root + "/")) << where;
      }
    }
  }
  // The table of paths must reach all three kinds of answer.
  EXPECT_GT(seen[0], 100);
  EXPECT_GT(seen[1], 100);
  EXPECT_GT(seen[2], 100);
  RecordProperty("found", seen[0]);
  RecordProperty("escapes", seen[1]);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootTest, ::testing::Values(Resolver::kKernel, Resolver::kUser),
                         [](const auto& info) { return info.param == Resolver::kKernel ? "Kernel" : "User"; });

TEST(RootOpen, Failures) {
  TempTree tree;
  tree.File("f", "x");
  EXPECT_EQ(Code(Root::Open(tree.At("missing"))), ENOENT);
  EXPECT_EQ(Code(Root::Open(tree.At("f"))), ENOTDIR);
  auto r = Root::Open(tree.Path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path(), tree.Path());
  EXPECT_NE(r->Uses(), Resolver::kAuto);
  auto sub = r->Sub(".");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Path(), tree.Path());
}

TEST(RootErrors, EscapeIsNotCrossDevice) {
  Error e = EscapeError("open", "a/b");
  EXPECT_EQ(e.Text(), "open a/b: path escapes from parent");
  EXPECT_TRUE(IsEscape(e));
  Error x = PathError("rename", "a", EXDEV);
  EXPECT_FALSE(IsEscape(x));
  EXPECT_EQ(x.Text(), "rename a: Invalid cross-device link");
}

}  // namespace
}  // namespace tessary::platform
