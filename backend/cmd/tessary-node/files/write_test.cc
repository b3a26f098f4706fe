// Uploads and the write journal: chunks, handles, modes, links, appends,
// expiry, the journal's clean-up at start, and a run killed mid-upload.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/cmd/tessary-node/files/fs_testing.h"

namespace tessary::node {
namespace {

using testing::CodeOfResult;
using testing::FilesTest;
using testing::Outcome;

pb::WriteRequest Chunk(const std::string& path, const std::string& handle, std::string data, bool more,
                       bool append = false) {
  pb::WriteRequest r;
  r.set_path(path);
  r.set_handle(handle);
  r.set_data(std::move(data));
  r.set_more(more);
  r.set_append(append);
  return r;
}

std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (IsTempName(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

unsigned ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

TEST_P(FilesTest, SingleChunkWrite) {
  auto r = files_->Write(Chunk(At("s/new.txt"), "", "hello", false));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->handle().empty());
  EXPECT_EQ(r->entry().path(), At("s/new.txt"));
  EXPECT_EQ(r->entry().size(), 5);
  EXPECT_EQ(tree_.Read("s/new.txt"), "hello");
  EXPECT_TRUE(TempsIn(s_).empty());
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
  const unsigned mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(ModeOf(At("s/new.txt")), 0644u & ~mask);
}

TEST_P(FilesTest, ChunkedUploadKeepsTheTargetUntilTheEnd) {
  tree_.File("s/doc", "old");
  ::chmod(At("s/doc").c_str(), 0640);
  const std::string full(kChunkBytes, 'a');
  auto first = files_->Write(Chunk(At("s/doc"), "", full, true));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->handle().size(), 36u);
  // While it waits: one private temporary file beside the target, in the journal.
  auto temps = TempsIn(s_);
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0].size(), 49u);
  EXPECT_EQ(ModeOf(At("s/" + temps[0])), 0600u);
  EXPECT_EQ(tree_.Read("data/writes.json"), R"([{"folder":")" + s_ + R"(","path":")" + temps[0] + R"("}])");
  EXPECT_EQ(tree_.Read("s/doc"), "old");
  // One byte too many is refused first, whatever the handle.
  for (const std::string& h : {first->handle(), std::string("never-issued")})
    EXPECT_EQ(Outcome(files_->Write(Chunk("", h, std::string(kChunkBytes + 1, 'x'), true))),
              "invalid_name: a write chunk is larger than ChunkBytes");
  EXPECT_EQ(Outcome(files_->Write(Chunk("", "never-issued", "x", true))),
            "invalid_name: the write was abandoned; start it again");
  auto second = files_->Write(Chunk("", first->handle(), "tail", true));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->handle(), first->handle());
  auto last = files_->Write(Chunk("", first->handle(), "", false));
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->entry().size(), kChunkBytes + 4);
  EXPECT_EQ(tree_.Read("s/doc"), full + "tail");
  EXPECT_EQ(ModeOf(At("s/doc")), 0640u);  // the replaced file's mode carries over
  EXPECT_TRUE(TempsIn(s_).empty());
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
  EXPECT_EQ(Outcome(files_->Write(Chunk("", first->handle(), "x", false))),
            "invalid_name: the write was abandoned; start it again");
}

TEST_P(FilesTest, WriteFailuresLeaveNothingBehind) {
  tree_.Dir("s/folder").Link("s/toFolder", "folder").Link("s/abs", At("s/f")).File("s/f", "f").Link("s/out", "../out");
  const struct {
    std::string path, want;
  } table[] = {
      {At("s/missing/x"), "not_found"}, {At("s/folder"), "is_dir"}, {At("s/toFolder"), "is_dir"},
      {s_, "is_dir"},                   {At("s/abs"), "link_outside"}, {At("s/out/x"), "link_outside"},
      {At("out/x"), "not_shared"},      {"relative", "not_shared"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(CodeOfResult(files_->Write(Chunk(c.path, "", "data", true))), c.want) << c.path;
    EXPECT_TRUE(TempsIn(s_).empty()) << c.path;
    EXPECT_EQ(tree_.Read("data/writes.json"), "null") << c.path;
  }
  EXPECT_EQ(Outcome(files_->Write(Chunk(At("s/folder"), "", "d", false))), "is_dir: is a folder");
  EXPECT_EQ(writes_->Waiting(), 0u);
}

TEST_P(FilesTest, UploadThroughALinkWritesTheFileItLeadsTo) {
  tree_.File("s/real", "old").Link("s/link", "real");
  auto r = files_->Write(Chunk(At("s/link"), "", "new content", false));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->entry().path(), At("s/link"));
  EXPECT_EQ(tree_.Read("s/real"), "new content");
  EXPECT_EQ(std::filesystem::read_symlink(At("s/link")).string(), "real");
  EXPECT_TRUE(TempsIn(s_).empty());
}

TEST_P(FilesTest, Append) {
  tree_.File("s/log", "one ");
  auto r = files_->Write(Chunk(At("s/log"), "", "two", true, true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->handle().empty());  // complete at once, `more` notwithstanding
  EXPECT_EQ(r->entry().size(), 7);
  EXPECT_EQ(tree_.Read("s/log"), "one two");
  EXPECT_EQ(CodeOfResult(files_->Write(Chunk(At("s/none"), "", "x", false, true))), "not_found");
  EXPECT_FALSE(tree_.Exists("s/none"));
}

TEST_P(FilesTest, AFailedAppendLeavesTheOldContent) {
  // A file size limit lets the first bytes of the chunk through and fails
  // the rest, as a full disk does; the signal it raises is ignored, as the
  // node ignores it.
  tree_.File("s/log", "one ");
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 6;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = files_->Write(Chunk(At("s/log"), "", "two three four", false, true));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(tree_.Read("s/log"), "one ");
  // Within the limit the same append goes through.
  ASSERT_TRUE(files_->Write(Chunk(At("s/log"), "", "two", false, true)));
  EXPECT_EQ(tree_.Read("s/log"), "one two");
}

TEST_P(FilesTest, ExpireAndDiscard) {
  const auto now = std::chrono::system_clock::now();  // before either upload was stamped
  auto a = files_->Write(Chunk(At("s/a"), "", "a", true));
  auto b = files_->Write(Chunk(At("s/b"), "", "b", true));
  ASSERT_TRUE(a && b);
  files_->Expire(now + std::chrono::seconds(600), false);
  EXPECT_EQ(writes_->Waiting(), 2u);
  files_->Discard(b->handle());
  files_->Discard("unknown");
  EXPECT_EQ(writes_->Waiting(), 1u);
  files_->Expire(now + std::chrono::seconds(602), false);
  EXPECT_EQ(writes_->Waiting(), 0u);
  EXPECT_EQ(Outcome(files_->Write(Chunk("", a->handle(), "x", false))),
            "invalid_name: the write was abandoned; start it again");
  EXPECT_TRUE(TempsIn(s_).empty());
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
  // A lost connection abandons every waiting upload at once.
  ASSERT_TRUE(files_->Write(Chunk(At("s/c"), "", "c", true)));
  files_->Expire(now, true);
  EXPECT_EQ(writes_->Waiting(), 0u);
  EXPECT_TRUE(TempsIn(s_).empty());
  EXPECT_FALSE(tree_.Exists("s/a") || tree_.Exists("s/b") || tree_.Exists("s/c"));
}

TEST_P(FilesTest, JournalCleanupRemovesOnlyUploadTemporaries) {
  const std::string ours = ".tessary-01890a5d-ac96-774b-bcce-b302099a8057.tmp";
  const std::string link = ".tessary-01890a5d-ac96-774b-bcce-b302099a8058.tmp";
  tree_.File("s/sub/" + ours, "left over")
      .File("s/precious", "keep")
      .File("out/victim", "keep")
      .Link("s/" + link, At("out/victim"))
      .File("s/.tessary-not-a-uuid.tmp", "keep");
  nlohmann::json j = nlohmann::json::array();
  for (const std::string& p : {"sub/" + ours, std::string("precious"), link, std::string(".tessary-not-a-uuid.tmp")})
    j.push_back({{"FOLDER", s_}, {"path", p}, {"extra", 1}});
  j.push_back({{"folder", At("gone")}, {"path", ours}});
  tree_.File("data/writes.json", j.dump());
  auto w = Writes::Create(At("data"));
  EXPECT_FALSE(tree_.Exists("s/sub/" + ours));
  EXPECT_FALSE(tree_.Exists("s/" + link));       // the link itself went
  EXPECT_EQ(tree_.Read("out/victim"), "keep");  // not what it leads to
  EXPECT_EQ(tree_.Read("s/precious"), "keep");
  EXPECT_TRUE(tree_.Exists("s/.tessary-not-a-uuid.tmp"));
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
  // A journal that is not JSON is overwritten and removes nothing.
  tree_.File("data/writes.json", "{not json");
  w = Writes::Create(At("data"));
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
}

TEST(JournalCodec, RoundTrip) {
  std::vector<TempFile> list{{"/a<b>&c", "x\\y/.tessary-1.tmp"}};
  const std::string text = EncodeJournal(list);
  EXPECT_EQ(text, R"([{"folder":"/a\u003cb\u003e\u0026c","path":"x\\y/.tessary-1.tmp"}])");
  auto back = DecodeJournal(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].folder, "/a<b>&c");
  EXPECT_TRUE(DecodeJournal("[]")->empty());
  EXPECT_TRUE(DecodeJournal("null")->empty());
  EXPECT_FALSE(DecodeJournal("{}"));
}

// A run killed in the middle of a 20 MiB upload: the next start removes its
// temporary file and the target keeps its old content.
TEST_P(FilesTest, UploadSurvivesAKilledRun) {
  tree_.File("s/big.bin", "old content");
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    const std::string data = At("data"), target = At("s/big.bin");
    ::execl(TESSARY_FS_UPLOAD_HELPER, "fs_upload_helper", data.c_str(), s_.c_str(), target.c_str(), "5",
            std::to_string(kChunkBytes).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string said;
  char buf[64];
  // Two chunks in (8 MiB written), then the kill, while it waits for more.
  for (const char* wanted : {"chunk 1\n", "chunk 2\n"}) {
    while (said.find(wanted) == std::string::npos) {
      ssize_t n = ::read(from_child[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << said;
      said.append(buf, static_cast<size_t>(n));
    }
    if (said.find("chunk 2\n") == std::string::npos) {
      ASSERT_EQ(::write(to_child[1], "\n", 1), 1);
    }
  }
  ASSERT_EQ(::write(to_child[1], "\n", 1), 1);  // the third chunk starts
  ::usleep(2000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(to_child[1]);
  ::close(from_child[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto left = TempsIn(s_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(tree_.Read("data/writes.json").find(left[0]), std::string::npos);
  EXPECT_EQ(tree_.Read("s/big.bin"), "old content");

  auto restarted = Writes::Create(At("data"));
  EXPECT_TRUE(TempsIn(s_).empty());
  EXPECT_EQ(tree_.Read("data/writes.json"), "null");
  EXPECT_EQ(tree_.Read("s/big.bin"), "old content");
  // And a whole 20 MiB upload in five chunks goes through afterwards.
  FileOps files(grants_, *restarted);
  std::string handle;
  for (int i = 0; i < 5; ++i) {
    auto r = files.Write(Chunk(At("s/big.bin"), handle, std::string(kChunkBytes, static_cast<char>('a' + i)), i < 4));
    ASSERT_TRUE(r) << r.error().Text();
    handle = r->handle();
    if (i == 4) {
      EXPECT_EQ(r->entry().size(), 5 * kChunkBytes);
    }
  }
  EXPECT_EQ(std::filesystem::file_size(At("s/big.bin")), static_cast<uintmax_t>(5 * kChunkBytes));
}

}  // namespace
}  // namespace tessary::node
