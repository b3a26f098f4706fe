// The runtime manager against the devcloud content host on loopback, with
// archives and signatures made here: install and start-up loading,
// resuming, stalls, Range past the end, digests, signatures, manifest
// limits, offline and failed states, version switches and cleanup, the
// confined unpacking, `ready` and switching the runtime off.
#include "backend/cmd/tessary-node/runtime/runtime.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/host.h"
#include "backend/platform/osinfo.h"
#include "backend/platform/root_testing.h"
#include "backend/testsupport/archives.h"

namespace tessary::node {
namespace {

namespace fs = std::filesystem;
using testsupport::ArchiveBuilder;
using devcloud::Content;
using testsupport::ContentKey;
using devcloud::Fault;
using devcloud::RuntimeRelease;
using devcloud::Server;
using platform::testing::TempTree;

constexpr std::string_view kPython = "#!/bin/sh\necho python\n";
constexpr std::string_view kBash = "#!/bin/sh\necho bash\n";
constexpr std::string_view kRc = "backend: Agg\n";

// A runtime as the rest of the node expects it, with a link of each kind.
std::string SampleArchive(std::string_view marker = "one") {
  ArchiveBuilder b;
  b.Dir("python").Dir("python/bin");
  b.File(gate::kInterpreterPath, kPython, 0755);
  b.Symlink("python/bin/python", "python3");
  b.File(gate::kPlotConfigName, kRc);
  b.File("git/usr/bin/bash", kBash, 0755);
  b.Hardlink("git/usr/bin/sh", "git/usr/bin/bash");
  b.File("VERSION", marker);
  b.Fifo("pipe");
  return b.Finish();
}
// Bytes of regular files in SampleArchive(marker); the hard link counts
// again as a file of its own.
int64_t SampleSize(std::string_view marker = "one") {
  return static_cast<int64_t>(kPython.size() + kRc.size() + 2 * kBash.size() + marker.size());
}

// A large archive whose body takes many pieces.
std::string BigArchive(size_t bytes) {
  std::string data(bytes, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  ArchiveBuilder b;
  b.File("blob", data);
  return b.Finish();
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto k = ContentKey::Generate();
    ASSERT_TRUE(k) << k.error().Text();
    content_ = std::make_unique<Content>(*server_, std::move(*k));
    cache_ = tree_.At("cache");
  }
  void TearDown() override { server_->Stop(); }

  RuntimeOptions Opts() {
    RuntimeOptions o;
    o.manifest_url = content_->URL(kManifestPath);
    o.key = content_->key().PublicBase64();
    o.retry_delays = {std::chrono::hours(1)};
    o.check_every = std::chrono::hours(1);
    o.first_check = std::chrono::hours(1);
    o.manifest_timeout = std::chrono::seconds(5);
    o.stall_after = std::chrono::seconds(10);
    return o;
  }
  std::unique_ptr<DownloadedRuntime> Make(RuntimeOptions o) {
    return NewRuntimeManager(cache_, [this] { ++publishes_; }, [this] { return enabled_.load(); }, client_,
                             std::move(o));
  }
  std::unique_ptr<DownloadedRuntime> Make() { return Make(Opts()); }

  RuntimeRelease Release(std::string version, std::string archive) {
    RuntimeRelease r;
    r.version = std::move(version);
    r.archive = std::move(archive);
    r.platform = platform::ArchiveKey();
    return r;
  }
  std::string ArchivePath(std::string_view version) { return StrCat("/desktop/runtime/", version, ".tar.gz"); }
  std::string Rt(std::string_view rel) { return StrCat(cache_, "/runtime/", rel); }
  bool Exists(std::string_view rel) {
    struct stat st;
    return ::lstat(Rt(rel).c_str(), &st) == 0;
  }
  int64_t FileSize(std::string_view rel) {
    std::error_code ec;
    auto n = fs::file_size(Rt(rel), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Rt(""), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void WriteFile(const std::string& path, std::string_view data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  TempTree tree_;
  std::string cache_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Content> content_;
  httpclient::Client client_{httpclient::Options{}};
  std::atomic<int> publishes_{0};
  std::atomic<bool> enabled_{true};
};

TEST_F(RuntimeTest, InstallsUnpacksAndLoadsAtStart) {
  content_->Publish(Release("1.0", SampleArchive()));
  auto m = Make();
  EXPECT_EQ(m->Progress().state, "pending");
  ASSERT_TRUE(m->Check(Context::Background())) << "install";

  EXPECT_EQ(m->Version(), "1.0");
  EXPECT_EQ(m->Path(), Rt("1.0"));
  EXPECT_EQ(m->Current(), Rt("1.0"));
  RuntimeStatus st = m->Progress();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.size, SampleSize());
  EXPECT_GT(publishes_.load(), 0);

  // The layout the command environment and tqx rely on, executable bits and
  // links kept, the FIFO skipped.
  std::ifstream cur(Rt("current"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cur), {}), "1.0");
  EXPECT_EQ(::access(Rt(StrCat("1.0/", gate::kInterpreterPath)).c_str(), X_OK), 0);
  EXPECT_EQ(::access(Rt("1.0/git/usr/bin/bash").c_str(), X_OK), 0);
  EXPECT_NE(::access(Rt("1.0/matplotlibrc").c_str(), X_OK), 0);
  EXPECT_EQ(fs::read_symlink(Rt("1.0/python/bin/python")), "python3");
  EXPECT_EQ(fs::hard_link_count(Rt("1.0/git/usr/bin/bash")), 2u);
  EXPECT_FALSE(Exists("1.0/pipe"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"1.0", "current"}));

  // A manifest naming the installed version downloads nothing, even with
  // another digest and URL.
  auto same = Release("1.0", SampleArchive("two"));
  same.path = "/elsewhere.tar.gz";
  content_->Publish(same);
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(content_->Count("/elsewhere.tar.gz"), 0u);

  // A new manager finds it installed; the size comes with the loop's start.
  auto again = Make();
  EXPECT_EQ(again->Version(), "1.0");
  EXPECT_EQ(again->Progress().state, "ready");
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  again->Run(done);
  EXPECT_EQ(again->Progress().size, SampleSize());
}

TEST_F(RuntimeTest, CurrentFileThatNamesNothingCountsAsNotInstalled) {
  fs::create_directories(Rt("1.0"));
  const std::vector<std::string> cases = {"1.0\n", " 1.0", "current", ".hidden", "missing", "a/b", "..",
                                          std::string("1.0\0x", 5), ""};
  for (const auto& c : cases) {
    WriteFile(Rt("current"), c);
    if (c == ".hidden") fs::create_directories(Rt(".hidden"));
    EXPECT_EQ(Make()->Version(), "") << c;
  }
  WriteFile(Rt("current"), "1.0");
  EXPECT_EQ(Make()->Version(), "1.0");
}

TEST_F(RuntimeTest, VersionRules) {
  for (std::string_view ok : {"1.0", "2024-01-02", "v1_x"}) EXPECT_TRUE(ValidRuntimeVersion(ok)) << ok;
  for (std::string_view bad : std::vector<std::string_view>{"", "current", ".x", "..", "a/b", "a\\b", "c:",
                                                            std::string_view("v\0x", 3)})
    EXPECT_FALSE(ValidRuntimeVersion(bad)) << bad;
}

TEST_F(RuntimeTest, ResumesAfterEarlyCloseWithRange) {
  const std::string archive = SampleArchive();
  ASSERT_GT(archive.size(), 100u);
  content_->Publish(Release("1.0", archive));
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kEarlyClose, 0, 40});
  auto m = Make();

  auto first = m->Check(Context::Background());
  ASSERT_FALSE(first);
  EXPECT_TRUE(Offline(first.error())) << first.error().Text();
  RuntimeStatus st = m->Progress();
  EXPECT_EQ(st.state, "waiting");
  EXPECT_EQ(st.received, 40);
  EXPECT_EQ(st.total, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(FileSize(".download-1.0"), 40);

  ASSERT_TRUE(m->Check(Context::Background()));
  auto seen = content_->seen();
  std::vector<std::string> ranges;
  for (const auto& s : seen)
    if (s.path == ArchivePath("1.0")) ranges.push_back(s.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=40-"}));
  EXPECT_EQ(m->Progress().state, "ready");
  EXPECT_FALSE(Exists(".download-1.0"));
}

TEST_F(RuntimeTest, ServerIgnoringRangeStartsTheFileAgain) {
  const std::string archive = SampleArchive();
  content_->Publish(Release("1.0", archive));
  WriteFile(Rt(".download-1.0"), archive.substr(0, 40));
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kIgnoreRange});
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(content_->seen().back().range, "bytes=40-");
  EXPECT_EQ(m->Progress().size, SampleSize());
}

TEST_F(RuntimeTest, PartialLongerThanSizeIsEmptiedAndWholeOneIsOnlyChecked) {
  const std::string archive = SampleArchive();
  content_->Publish(Release("1.0", archive));
  WriteFile(Rt(".download-1.0"), archive + "trailing junk");
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  ASSERT_EQ(content_->Count(ArchivePath("1.0")), 1u);
  EXPECT_EQ(content_->seen().back().range, "");

  // Exactly size bytes on disk: no request; a wrong file is deleted.
  auto r2 = Release("2.0", SampleArchive("two"));
  content_->Publish(r2);
  WriteFile(Rt(".download-2.0"), std::string(r2.archive.size(), 'x'));
  auto failed = m->Check(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrChecksum())) << failed.error().Text();
  EXPECT_EQ(content_->Count(ArchivePath("2.0")), 0u);
  EXPECT_FALSE(Exists(".download-2.0"));
  EXPECT_EQ(m->Version(), "1.0");  // a failed update keeps what is installed
  EXPECT_EQ(m->Progress().state, "ready");
}

TEST_F(RuntimeTest, StallEndsTheAttemptAndKeepsTheBytes) {
  const std::string archive = SampleArchive();
  content_->Publish(Release("1.0", archive));
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kStall, 0, 40});
  auto o = Opts();
  o.stall_after = std::chrono::milliseconds(300);
  auto m = Make(o);
  auto began = std::chrono::steady_clock::now();
  auto r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kStalledText);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(m->Progress().state, "waiting");
  EXPECT_EQ(FileSize(".download-1.0"), 40);
}

TEST_F(RuntimeTest, RangePastTheEndOfAWholeFile) {
  // Size unknown: a request is always made, and total stays 0.
  const std::string archive = SampleArchive();
  auto r = Release("1.0", archive);
  r.size = 0;
  content_->Publish(r);

  // The whole archive already on disk: 416, the digest matches, installed.
  WriteFile(Rt(".download-1.0"), archive);
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(content_->Count(ArchivePath("1.0")), 1u);
  EXPECT_EQ(m->Version(), "1.0");

  // A file as long as the archive but wrong: 416, then again from 0.
  auto r2 = Release("2.0", SampleArchive("two"));
  r2.size = 0;
  content_->Publish(r2);
  WriteFile(Rt(".download-2.0"), std::string(r2.archive.size(), 'x'));
  int before = publishes_.load();
  ASSERT_TRUE(m->Check(Context::Background()));
  std::vector<std::string> ranges;
  for (const auto& s : content_->seen())
    if (s.path == ArchivePath("2.0")) ranges.push_back(s.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{StrCat("bytes=", r2.archive.size(), "-"), ""}));
  EXPECT_EQ(m->Version(), "2.0");
  EXPECT_GT(publishes_.load(), before);
}

TEST_F(RuntimeTest, UnknownSizeDownloadShowsNoTotal) {
  auto r = Release("1.0", SampleArchive());
  r.size = 0;
  content_->Publish(r);
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kEarlyClose, 0, 30});
  auto m = Make();
  ASSERT_FALSE(m->Check(Context::Background()));
  RuntimeStatus st = m->Progress();
  EXPECT_EQ(st.received, 30);
  EXPECT_EQ(st.total, 0);
}

TEST_F(RuntimeTest, DigestMismatchDeletesTheFile) {
  const std::string archive = SampleArchive();
  std::string upper = digest::Sha256Hex(archive);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& digest : {std::string(64, '0'), upper}) {
    auto r = Release("1.0", archive);
    r.sha256 = digest;
    content_->Publish(r);
    auto m = Make();
    auto got = m->Check(Context::Background());
    ASSERT_FALSE(got) << digest;
    EXPECT_EQ(got.error().Text(), kChecksumText);
    EXPECT_EQ(m->Progress().state, "failed");
    EXPECT_FALSE(Exists(".download-1.0"));
    EXPECT_FALSE(Exists("1.0"));
  }
}

TEST_F(RuntimeTest, ManifestFailures) {
  auto good = Release("1.0", SampleArchive());
  const std::string text = content_->ManifestFor(good);
  auto other = ContentKey::Generate();
  ASSERT_TRUE(other);
  auto sign = [&](const std::string& manifest) { return content_->key().Envelope(manifest); };
  auto with_sig = [](const std::string& manifest, const std::string& sig) {
    return nlohmann::json{{"manifest", manifest}, {"signature", sig}}.dump();
  };
  std::string sig = content_->key().Sign(text);
  std::string tampered = text;
  tampered.insert(tampered.size() - 1, " ");
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // a prefix of the error text
    std::string state;
  };
  const std::vector<Case> cases = {
      {"other key", other->Envelope(text), std::string(kNotSignedText), "failed"},
      {"text changed after signing", with_sig(tampered, sig), std::string(kNotSignedText), "failed"},
      {"signature not base64", with_sig(text, "!!" + sig.substr(2)), std::string(kNotSignedText), "failed"},
      {"signature without padding", with_sig(text, sig.substr(0, sig.size() - 2)), std::string(kNotSignedText),
       "failed"},
      {"no signature", nlohmann::json{{"manifest", text}}.dump(), std::string(kNotSignedText), "failed"},
      {"inner not json", sign("{\"version\":"), std::string(kMalformedText), "failed"},
      {"version invalid", sign(R"({"version":".x","archives":{}})"), std::string(kMalformedText), "failed"},
      {"version with NUL", sign(R"({"version":"v\u0000x","archives":{}})"), std::string(kMalformedText), "failed"},
      {"version climbs", sign(R"({"version":"..","archives":{}})"), std::string(kMalformedText), "failed"},
      {"no archive here", sign(R"({"version":"1.0","archives":{"other-os":{"url":"x"}}})"),
       "the runtime manifest has nothing for " + platform::ArchiveKey(), "failed"},
      {"no archives", sign(R"({"version":"1.0"})"), "the runtime manifest has nothing for ", "failed"},
      {"envelope not json", "<html>", "", "failed"},
      {"envelope cut off", sign(text).substr(0, 20), "", "waiting"},
  };
  for (const auto& c : cases) {
    content_->SetManifest(c.body);
    auto m = Make();
    auto r = m->Check(Context::Background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(m->Progress().state, c.state) << c.name << ": " << r.error().Text();
    EXPECT_EQ(m->Version(), "") << c.name;
    EXPECT_FALSE(Exists("")) << c.name << ": nothing is created before a manifest is good";
  }
}

TEST_F(RuntimeTest, NoKeyTrustsNothing) {
  content_->Publish(Release("1.0", SampleArchive()));
  for (std::string key : {std::string(), std::string("AAAA"), std::string(44, '!')}) {
    auto o = Opts();
    o.key = key;
    auto m = Make(o);
    auto r = m->Check(Context::Background());
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().Is(ErrManifestNotSigned())) << r.error().Text();
    EXPECT_EQ(m->Progress().state, "failed");
  }
  auto o = Opts();
  o.key = std::string();
  auto r = Make(o)->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no valid manifest key"), std::string::npos) << r.error().Text();
  // A build configured without a key behaves the same with the built-in one.
  if (BuiltinRuntimeKey().empty()) {
    o.key.reset();
    auto b = Make(o)->Check(Context::Background());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrManifestNotSigned()));
  }
}

TEST_F(RuntimeTest, OversizedManifestFailsRatherThanWaits) {
  auto o = Opts();
  o.manifest_limit = 4096;
  auto r = Release("1.0", SampleArchive());
  content_->Publish(r);
  std::string manifest = content_->ManifestFor(r);
  std::string padded = manifest.substr(0, manifest.size() - 1) + ",\"pad\":\"" + std::string(5000, 'p') + "\"}";
  content_->SetManifest(content_->key().Envelope(padded));
  auto m = Make(o);
  auto got = m->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrManifestMalformed())) << got.error().Text();
  EXPECT_EQ(m->Progress().state, "failed");

  // Just below the limit it is read.
  o.manifest_limit = content_->key().Envelope(padded).size();
  ASSERT_TRUE(Make(o)->Check(Context::Background()));
}

TEST_F(RuntimeTest, OfflineAndServerErrors) {
  // Nothing listens: waiting.
  std::string closed_url;
  {
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s);
    closed_url = (*s)->Origin() + std::string(kManifestPath);
  }
  auto o = Opts();
  o.manifest_url = closed_url;
  auto m = Make(o);
  auto r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Offline(r.error())) << r.error().Text();
  EXPECT_EQ(m->Progress().state, "waiting");

  // A manifest that takes too long: waiting.
  content_->Publish(Release("1.0", SampleArchive()));
  content_->Script(std::string(kManifestPath), Fault{Fault::Kind::kStall, 0, 10});
  o = Opts();
  o.manifest_timeout = std::chrono::milliseconds(300);
  m = Make(o);
  r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(m->Progress().state, "waiting") << r.error().Text();

  // Status errors: failed, with the status text.
  content_->Script(std::string(kManifestPath), Fault{Fault::Kind::kStatus, 503});
  m = Make();
  r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch failed: 503 Service Unavailable");
  EXPECT_EQ(m->Progress().state, "failed");

  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kStatus, 404});
  r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "download failed: 404 Not Found");
  EXPECT_EQ(m->Progress().state, "failed");

  // A check cut short by the node's end records nothing.
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kStall, 0, 10});
  auto o2 = Opts();
  o2.stall_after = std::chrono::seconds(30);
  auto m2 = Make(o2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread stopper([&, c = cancel] {
    (void)Eventually([&] { return m2->Progress().state == "downloading"; });
    c();
  });
  r = m2->Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Text();
  EXPECT_EQ(m2->Progress().state, "downloading");
}

TEST_F(RuntimeTest, SwitchesVersionsAndCleansUp) {
  content_->Publish(Release("1.0", SampleArchive()));
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  WriteFile(Rt(".download-old"), "partial");

  // A newer version: the previous one stays until the next start, every
  // partial download goes.
  content_->Publish(Release("2.0", SampleArchive("second")));
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(m->Version(), "2.0");
  EXPECT_EQ(m->Progress().size, SampleSize("second"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"1.0", "2.0", "current"}));

  // An older version is installed too; the one before the previous goes.
  content_->Publish(Release("0.9", SampleArchive("older")));
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(m->Version(), "0.9");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"0.9", "2.0", "current"}));

  // At start: the installed version, `current` and partial downloads stay.
  WriteFile(Rt(".download-next"), "partial");
  WriteFile(Rt(".current.tmp"), "x");
  fs::create_directories(Rt(".install-123/sub"));
  WriteFile(Rt("stray"), "x");
  auto again = Make();
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  again->Run(done);
  EXPECT_EQ(Entries(), (std::vector<std::string>{".download-next", "0.9", "current"}));
}

TEST_F(RuntimeTest, VersionFolderWithoutCurrentGoesStraightToSwitching) {
  content_->Publish(Release("1.0", SampleArchive()));
  // An earlier attempt unpacked the folder but could not write `current`.
  fs::create_directories(Rt("1.0"));
  WriteFile(Rt("1.0/VERSION"), "left");
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  EXPECT_EQ(content_->Count(ArchivePath("1.0")), 0u);
  EXPECT_EQ(m->Version(), "1.0");
  EXPECT_EQ(m->Progress().size, 4);
}

// ---- confined unpacking -----------------------------------------------------------------

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.At("box/root"));
    fs::create_directories(tree_.At("box/outside"));
    WriteOutside("victim", "safe");
  }
  void WriteOutside(const std::string& name, std::string_view data) {
    std::ofstream(tree_.At("box/outside/" + name), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  Status Unpack(const std::string& archive) {
    auto root = platform::Root::Open(tree_.At("box/root"));
    if (!root) return Fail(root.error());
    return ExtractMemory(archive, *root);
  }
  // Nothing was made or changed beside the root or in outside/.
  void ExpectOutsideUntouched(const std::string& name) {
    std::vector<std::string> box;
    for (const auto& e : fs::directory_iterator(tree_.At("box"))) box.push_back(e.path().filename().string());
    std::sort(box.begin(), box.end());
    EXPECT_EQ(box, (std::vector<std::string>{"outside", "root"})) << name;
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(tree_.At("box/outside"))) outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, (std::vector<std::string>{"victim"})) << name;
    EXPECT_EQ(tree_.Read("box/outside/victim"), "safe") << name;
    EXPECT_EQ(fs::hard_link_count(tree_.At("box/outside/victim")), 1u) << name;
  }
  TempTree tree_;
};

TEST_F(UnpackTest, RefusesEveryEntryThatLeavesTheFolder) {
  const std::string outside = tree_.At("box/outside");
  struct Case {
    std::string name;
    std::function<void(ArchiveBuilder&)> build;
    bool escape = true;  // refused by the confinement (else by the file system)
  };
  const std::vector<Case> cases = {
      {"dot-dot file", [](ArchiveBuilder& b) { b.File("../outside/victim", "owned"); }},
      {"dot-dot new file", [](ArchiveBuilder& b) { b.File("a/../../evil", "x"); }},
      {"absolute file", [&](ArchiveBuilder& b) { b.File(outside + "/victim", "owned"); }},
      {"absolute folder", [&](ArchiveBuilder& b) { b.Dir(outside + "/newdir"); }},
      {"file through absolute link", [&](ArchiveBuilder& b) { b.Symlink("l", outside).File("l/victim", "owned"); }},
      {"file through climbing link", [](ArchiveBuilder& b) { b.Symlink("l", "../outside").File("l/evil", "x"); }},
      {"folder through link", [](ArchiveBuilder& b) { b.Symlink("l", "../outside").Dir("l/newdir"); }},
      {"hard link to outside", [](ArchiveBuilder& b) { b.Hardlink("h", "../outside/victim"); }},
      {"hard link absolute", [&](ArchiveBuilder& b) { b.Hardlink("h", outside + "/victim"); }},
      {"hard link through link", [](ArchiveBuilder& b) { b.Symlink("l", "../outside").Hardlink("h", "l/victim"); }},
      {"hard link placed through link",
       [](ArchiveBuilder& b) { b.File("f", "x").Symlink("l", "../outside").Hardlink("l/h", "f"); }},
      {"symlink placed through link", [](ArchiveBuilder& b) { b.Symlink("l", "../outside").Symlink("l/s", "x"); }},
      {"same file twice", [](ArchiveBuilder& b) { b.File("f", "1").File("f", "2"); }, false},
      {"file over a link", [](ArchiveBuilder& b) { b.Symlink("l", "../outside/victim").File("l", "owned"); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tree_.At("box/root"));
    fs::create_directories(tree_.At("box/root"));
    ArchiveBuilder b;
    c.build(b);
    auto st = Unpack(b.Finish());
    ASSERT_FALSE(st) << c.name;
    if (c.escape) {
      EXPECT_TRUE(platform::IsEscape(st.error())) << c.name << ": " << st.error().Text();
    }
    ExpectOutsideUntouched(c.name);
  }
}

TEST_F(UnpackTest, KeepsWhatStaysInside) {
  ArchiveBuilder b;
  b.Dir("d").Symlink("l", "d").File("l/f", "through", 0700).Symlink("abs", "/etc/passwd");
  b.File("./x/../top", "top").Hardlink("d/h", "top").Fifo("fifo").Dir("./");
  b.File("数据/файл.txt", "utf-8").Symlink("数据/链接", "файл.txt");
  ASSERT_TRUE(Unpack(b.Finish()));
  EXPECT_EQ(tree_.Read("box/root/d/f"), "through");
  EXPECT_EQ(fs::status(tree_.At("box/root/d/f")).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link may point anywhere; nothing is ever written through it.
  EXPECT_EQ(fs::read_symlink(tree_.At("box/root/abs")), "/etc/passwd");
  EXPECT_EQ(tree_.Read("box/root/d/h"), "top");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.At("box/root/fifo"))));
  EXPECT_FALSE(fs::exists(tree_.At("box/root/x")));
  EXPECT_EQ(tree_.Read("box/root/数据/链接"), "utf-8");
  ExpectOutsideUntouched("inside");

  // Not gzip: refused.
  EXPECT_FALSE(Unpack("plain bytes, no archive"));
}

TEST_F(RuntimeTest, BadArchiveLeavesNoFoldersAndKeepsTheDownload) {
  ArchiveBuilder b;
  b.File("ok", "fine").File("../escape", "x");
  content_->Publish(Release("1.0", b.Finish()));
  auto m = Make();
  auto r = m->Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::IsEscape(r.error())) << r.error().Text();
  EXPECT_EQ(m->Progress().state, "failed");
  EXPECT_EQ(Entries(), (std::vector<std::string>{".download-1.0"}));
  EXPECT_FALSE(fs::exists(tree_.At("cache/escape")));
}

// ---- the loop, ready and switching off ------------------------------------------------------

// Runs a manager's loop on its own thread until the fixture's end.
struct Loop {
  explicit Loop(RuntimeManager& m, const Context& parent = Context::Background()) : ctx_(Context::WithCancel(parent)) {
    thread_ = std::jthread([&m, c = ctx_.first] { m.Run(c); });
  }
  ~Loop() {
    ctx_.second();
    thread_.join();
  }
  std::pair<Context, CancelFunc> ctx_;
  std::jthread thread_;
};

TEST_F(RuntimeTest, LoopRetriesAfterItsDelays) {
  content_->Script(std::string(kManifestPath), Fault{Fault::Kind::kStatus, 500, 0, 2});
  content_->Publish(Release("1.0", SampleArchive()));
  auto o = Opts();
  o.first_check = std::chrono::milliseconds(1);
  o.retry_delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::hours(1)};
  auto m = Make(o);
  const std::string log_path = tree_.At("node.log");
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto logger = std::make_shared<const log::Logger>(fd);
    Loop loop(*m, log::WithLogger(Context::Background(), logger));
    ASSERT_TRUE(Eventually([&] { return m->Version() == "1.0"; }));
  }
  ::close(fd);
  EXPECT_EQ(content_->Count(kManifestPath), 3u);
  // Each failed check is logged as a warning with its error.
  std::ifstream in(log_path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "warn");
    EXPECT_EQ(l["message"], kRuntimeFailedLog);
    EXPECT_EQ(l["error"], "fetch failed: 500 Internal Server Error");
  }
}

TEST_F(RuntimeTest, ReadyWaitsForACheckThatBeginsAfterIt) {
  content_->Script(std::string(kManifestPath), Fault{Fault::Kind::kStatus, 500, 0, -1});
  auto m = Make();
  ASSERT_FALSE(m->Check(Context::Background()));
  ASSERT_EQ(m->Progress().state, "failed");
  Loop loop(*m);

  // An old "failed" is reported, not returned; the kick brings a new check.
  std::vector<std::string> reported;
  auto r = m->Ready(Context::Background(), [&](const RuntimeStatus& s) { reported.push_back(s.state); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), gate::kRuntimeFailedError);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "failed");
  EXPECT_EQ(content_->Count(kManifestPath), 2u);

  // Offline: the waiting text.
  auto o = Opts();
  {
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s);
    o.manifest_url = (*s)->Origin() + std::string(kManifestPath);
  }
  auto off = Make(o);
  Loop off_loop(*off);
  r = off->Ready(Context::Background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), gate::kRuntimeOfflineError);
}

TEST_F(RuntimeTest, ReadyReportsProgressAndGivesTheFolder) {
  content_->Publish(Release("1.0", BigArchive(512 << 10)));
  auto o = Opts();
  o.read_size = 4096;
  o.progress_every = std::chrono::hours(1);
  auto m = Make(o);
  Loop loop(*m);
  std::vector<RuntimeStatus> reported;
  auto r = m->Ready(Context::Background(), [&](const RuntimeStatus& s) { reported.push_back(s); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Rt("1.0"));
  // Many pieces, but progress is announced only for the first and the last
  // one: the waiter looks at most a few times.
  EXPECT_GE(content_->seen().size(), 2u);
  EXPECT_LE(reported.size(), 4u);
  EXPECT_LE(publishes_.load(), 4);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front().state, "pending");

  // Installed: ready answers at once, without a kick or a report.
  reported.clear();
  auto again = m->Ready(Context::Background(), [&](const RuntimeStatus& s) { reported.push_back(s); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(reported.empty());
}

TEST_F(RuntimeTest, ReadyEndsWithItsCaller) {
  content_->Publish(Release("1.0", SampleArchive()));
  content_->Script(ArchivePath("1.0"), Fault{Fault::Kind::kStall, 0, 10});
  auto o = Opts();
  o.stall_after = std::chrono::seconds(30);
  auto m = Make(o);
  Loop loop(*m);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> saw_downloading{false};
  std::jthread stopper([&, c = cancel] {
    (void)Eventually([&] { return saw_downloading.load(); });
    c();
  });
  auto r = m->Ready(ctx, [&](const RuntimeStatus& s) {
    if (s.state == "downloading") saw_downloading = true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Text();
}

TEST_F(RuntimeTest, SwitchedOffDeletesTheRuntimeAndPackages) {
  content_->Publish(Release("1.0", SampleArchive()));
  auto m = Make();
  ASSERT_TRUE(m->Check(Context::Background()));
  WriteFile(StrCat(cache_, "/packages/lib/x.py"), "x");

  auto o = Opts();
  o.first_check = std::chrono::milliseconds(1);
  m = Make(o);
  enabled_ = false;
  EXPECT_EQ(m->Progress().state, "off");  // at once, before anything is deleted
  EXPECT_EQ(m->Progress().size, 0);
  EXPECT_TRUE(Exists("1.0"));

  Loop loop(*m);
  // The files go first, then what the manager remembers.
  ASSERT_TRUE(Eventually([&] {
    return !fs::exists(Rt("")) && !fs::exists(StrCat(cache_, "/packages")) && m->Version().empty();
  }));
  EXPECT_EQ(m->Path(), "");
  EXPECT_EQ(m->Progress().state, "off");

  // A waiter meanwhile sees "pending" at every wake and returns only when
  // its caller goes away.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> reports{0};
  std::jthread stopper([&, c = cancel] {
    (void)Eventually([&] { return reports.load() >= 2; });
    c();
  });
  auto r = m->Ready(ctx, [&](const RuntimeStatus& s) {
    EXPECT_EQ(s.state, "pending");
    ++reports;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_FALSE(fs::exists(Rt("")));

  // Switched on again and kicked: it installs at once.
  enabled_ = true;
  m->Kick();
  ASSERT_TRUE(Eventually([&] { return m->Version() == "1.0"; }));
  EXPECT_EQ(m->Progress().state, "ready");
}

// What the devcloud program serves: a folder packed as the runtime, signed
// with a key kept in a file, and the files of another folder.
TEST_F(RuntimeTest, ServedContentFolderInstalls) {
  tree_.File("rt/python/bin/python3", kPython).File("rt/matplotlibrc", kRc).File("rt/git/usr/bin/bash", kBash);
  ::chmod(tree_.At("rt/git/usr/bin/bash").c_str(), 0755);
  tree_.Link("rt/python/bin/python", "python3");
  tree_.File("files/skills/a/SKILL.md", "# a\n");
  auto s = Server::Start("127.0.0.1", 0);
  ASSERT_TRUE(s);
  devcloud::ContentOptions co;
  co.runtime_dir = tree_.At("rt");
  co.runtime_version = "dev-1";
  co.key_file = tree_.At("content.pem");
  co.files_dir = tree_.At("files");
  auto served = devcloud::ServeContent(**s, co);
  ASSERT_TRUE(served) << served.error().Text();
  // The key file is made once and read back the same.
  EXPECT_EQ((fs::status(co.key_file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto reloaded = ContentKey::Load(co.key_file);
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  EXPECT_EQ(reloaded->PublicBase64(), (*served)->key().PublicBase64());
  EXPECT_EQ((*served)->key().PublicBase64().size(), 44u);

  auto o = Opts();
  o.manifest_url = (*s)->Origin() + std::string(kManifestPath);
  o.key = (*served)->key().PublicBase64();
  o.platform = "linux-amd64";  // what the devcloud program publishes under
  auto m = Make(o);
  auto checked = m->Check(Context::Background());
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(m->Version(), "dev-1");
  EXPECT_EQ(::access(Rt("dev-1/git/usr/bin/bash").c_str(), X_OK), 0);
  EXPECT_EQ(fs::read_symlink(Rt("dev-1/python/bin/python")), "python3");

  httpclient::Request get;
  get.url = (*s)->Origin() + "/skills/a/SKILL.md";
  auto skill = client_.Do(Context::Background(), get);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->status, 200);
  EXPECT_EQ(skill->body, "# a\n");
  (*s)->Stop();
}

// The download client's streamed exchange, which the skills use too.
TEST_F(RuntimeTest, StreamHandsOverTheHeadAndThePieces) {
  const std::string bytes(100000, 'z');
  content_->File("/blob", bytes);
  httpclient::Request req;
  req.url = content_->URL("/blob");
  req.headers.emplace_back("Range", "bytes=10-");
  req.piece = 4096;
  int heads = 0, status = 0;
  std::string range, got;
  size_t largest = 0;
  httpclient::StreamHandlers h;
  h.on_head = [&](int s, const std::vector<std::pair<std::string, std::string>>& headers) {
    ++heads;
    status = s;
    for (const auto& [k, v] : headers)
      if (k == "Content-Range") range = v;
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    EXPECT_EQ(heads, 1);
    largest = std::max(largest, piece.size());
    got.append(piece);
    return true;
  };
  auto r = client_.Stream(Context::Background(), req, h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 206);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(status, 206);
  EXPECT_EQ(range, "bytes 10-99999/100000");
  EXPECT_EQ(got, bytes.substr(10));
  EXPECT_LE(largest, 4096u);

  // A handler that stops ends the exchange without an error; a status
  // without a body still gets its head.
  size_t pieces = 0;
  h.on_data = [&](std::string_view) { return ++pieces < 2; };
  req.headers.clear();
  r = client_.Stream(Context::Background(), req, h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 200);
  EXPECT_EQ(pieces, 2u);
  heads = 0;
  req.url = content_->URL("/missing");
  r = client_.Stream(Context::Background(), req, httpclient::StreamHandlers{h.on_head, nullptr});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 404);
  EXPECT_EQ(heads, 1);

  // A stalled peer: the context ends the exchange at once.
  content_->Script("/blob", Fault{Fault::Kind::kStall, 0, 10});
  req.url = content_->URL("/blob");
  h.on_data = [](std::string_view) { return true; };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto began = std::chrono::steady_clock::now();
  r = client_.Stream(ctx, req, h);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(RuntimeTest, ContentOriginComesFromTheEnvironment) {
  ::setenv(std::string(kContentOriginVariable).c_str(), "http://127.0.0.1:1/", 1);
  EXPECT_EQ(ContentOrigin(), "http://127.0.0.1:1");
  EXPECT_EQ(RuntimeManifestURL(), "http://127.0.0.1:1/desktop/runtime/manifest.json");
  ::unsetenv(std::string(kContentOriginVariable).c_str());
  EXPECT_TRUE(ContentOrigin().starts_with("https://")) << ContentOrigin();
  EXPECT_EQ(platform::ArchiveKey(), StrCat(platform::PlatformName(), "-", platform::Arch()));
}

}  // namespace
}  // namespace tessary::node
