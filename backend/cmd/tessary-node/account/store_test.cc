// The account store on real files, and pairing, unpairing and forgetting
// against the local cloud over real HTTP (also through a proxy).
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/platform/root_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/platform/host.h"
#include "backend/platform/osinfo.h"
#include "backend/testsupport/proxy.h"
#include "backend/testsupport/scoped_env.h"

namespace tessary::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

mode_t Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A scratch folder, removed with everything in it.
struct TempDir : platform::testing::TempTree {
  fs::path Path() const { return TempTree::Path(); }
};

// --- account files ---------------------------------------------------------

TEST(PersistedTest, EncodesInKeyOrderLeavingOutEmptyValues) {
  EXPECT_EQ(EncodePersisted({}), "{}");
  Persisted p{"http://a<b", "dev_1", {"/x", "/y"}, true};
  EXPECT_EQ(EncodePersisted(p),
            R"({"server":"http://a\u003cb","device_id":"dev_1","folders":["/x","/y"],"runtime_off":true})");
  auto back = DecodePersisted(EncodePersisted(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PersistedTest, DecodesIgnoringKeyCaseAndUnknownKeysAndRefusesWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
    Persisted want;
  } cases[] = {
      {R"({"SERVER":"s","Device_Id":"d","extra":[1],"runtime_off":false})", true, {"s", "d", {}, false}},
      {R"({"folders":null,"server":null})", true, {}},
      {"null", true, {}},
      {R"({"folders":["/a"]} trailing)", true, {"", "", {"/a"}, false}},
      {R"({"folders":"/a"})", false, {}},
      {R"({"folders":[1]})", false, {}},
      {R"({"runtime_off":"yes"})", false, {}},
      {R"({"server":1})", false, {}},
      {"[]", false, {}},
      {"", false, {}},
      {"{", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodePersisted(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(AccountNameTest, Pattern) {
  EXPECT_TRUE(ValidAccountName(std::string(64, 'a')));
  EXPECT_TRUE(ValidAccountName("user_1-A"));
  for (std::string bad : {std::string(65, 'a'), std::string(""), std::string("a.b"), std::string("../x"),
                          std::string("a b"), std::string("ä"), std::string("a/b")})
    EXPECT_FALSE(ValidAccountName(bad)) << bad;
}

TEST(StoreTest, UpdateWritesAPrivateFileInAPrivateFolder) {
  TempDir tmp;
  Store s(tmp.Path().string());
  EXPECT_TRUE(s.Update([](Persisted&) {}).error().Is(ErrSignedOut()));
  ASSERT_TRUE(s.Open("alice", "http://cloud"));
  ASSERT_TRUE(s.Update([](Persisted& p) { p.folders = {"/home/a"}; }));
  fs::path file = tmp.Path() / "accounts" / "alice.json";
  EXPECT_EQ(ReadAll(file), R"({"folders":["/home/a"]})");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(tmp.Path() / "accounts"), 0700u);
  EXPECT_FALSE(fs::exists(tmp.Path() / "accounts" / "alice.json.tmp"));
  EXPECT_EQ(s.get().folders, std::vector<std::string>{"/home/a"});
}

TEST(StoreTest, FailedWriteKeepsOldFileAndState) {
  TempDir tmp;
  Store s(tmp.Path().string());
  ASSERT_TRUE(s.Open("alice", "http://cloud"));
  ASSERT_TRUE(s.Update([](Persisted& p) { p.device_id = "dev_1"; }));
  // The temporary sibling cannot be opened for writing: a folder is there.
  fs::create_directory(tmp.Path() / "accounts" / "alice.json.tmp");
  auto r = s.Update([](Persisted& p) { p.device_id = "dev_2"; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("alice.json.tmp"), std::string::npos) << r.error().Text();
  EXPECT_EQ(s.get().device_id, "dev_1");
  EXPECT_EQ(ReadAll(tmp.Path() / "accounts" / "alice.json"), R"({"device_id":"dev_1"})");
}

TEST(StoreTest, LeftoverTemporaryFileIsReplacedWithPrivateMode) {
  TempDir tmp;
  WriteAll(tmp.Path() / "accounts" / "bob.json.tmp", "junk junk junk junk");
  ::chmod((tmp.Path() / "accounts" / "bob.json.tmp").c_str(), 0666);
  Store s(tmp.Path().string());
  ASSERT_TRUE(s.Open("bob", "http://cloud"));
  ASSERT_TRUE(s.Update([](Persisted& p) { p.runtime_off = true; }));
  EXPECT_EQ(ReadAll(tmp.Path() / "accounts" / "bob.json"), R"({"runtime_off":true})");
  EXPECT_EQ(Mode(tmp.Path() / "accounts" / "bob.json"), 0600u);
}

TEST(StoreTest, OpenSelectsReadsAndRefuses) {
  TempDir tmp;
  fs::path dir = tmp.Path() / "accounts";
  WriteAll(dir / "alice.json", R"({"server":"http://other","device_id":"dev_9","folders":["/f"]})");
  WriteAll(dir / "carol.json", R"({"server":"http://cloud","device_id":"dev_3","folders":["/c"]})");
  WriteAll(dir / "broken.json", R"({"folders":)");
  Store s(tmp.Path().string());

  ASSERT_TRUE(s.Open("carol", "http://cloud"));
  s.SetCredential("tok");
  EXPECT_EQ(s.get(), (Persisted{"http://cloud", "dev_3", {"/c"}, false}));

  // Another cloud's pairing is not used, and the file stays until a change.
  ASSERT_TRUE(s.Open("alice", "http://cloud"));
  EXPECT_EQ(s.Current(), "alice");
  EXPECT_EQ(s.get(), Persisted{});
  EXPECT_EQ(s.Credential(), "") << "switching clears the token";
  EXPECT_NE(ReadAll(dir / "alice.json").find("dev_9"), std::string::npos);
  ASSERT_TRUE(s.Update([](Persisted& p) { p.runtime_off = true; }));
  EXPECT_EQ(ReadAll(dir / "alice.json"), R"({"runtime_off":true})");

  // Failures change nothing.
  EXPECT_TRUE(s.Open(std::string(65, 'a'), "http://cloud").error().Is(ErrInvalidAccount()));
  EXPECT_TRUE(s.Open("a.b", "http://cloud").error().Is(ErrInvalidAccount()));
  EXPECT_FALSE(s.Open("broken", "http://cloud"));
  EXPECT_EQ(s.Current(), "alice");
  EXPECT_TRUE(s.get().runtime_off);

  ASSERT_TRUE(s.Open("nobody_yet", "http://cloud"));
  EXPECT_EQ(s.get(), Persisted{});
  ASSERT_TRUE(s.Open("", "http://cloud"));
  EXPECT_EQ(s.Current(), "");
}

TEST(StoreTest, ConditionalUpdateAndClearActOnlyForTheTokenHeld) {
  TempDir tmp;
  Store s(tmp.Path().string());
  ASSERT_TRUE(s.Open("alice", "http://cloud"));
  s.SetCredential("new");
  auto r = s.UpdateIfCredential("old", [](Persisted& p) { p.device_id = "x"; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(tmp.Path() / "accounts" / "alice.json"));
  EXPECT_FALSE(s.ClearCredentialIf("old"));
  EXPECT_EQ(s.Credential(), "new");
  r = s.UpdateIfCredential("new", [](Persisted& p) { p.device_id = "x"; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(s.ClearCredentialIf("new"));
  EXPECT_EQ(s.Credential(), "");
}

TEST(StoreTest, ConcurrentUpdatesNeverInterleave) {
  TempDir tmp;
  Store s(tmp.Path().string());
  ASSERT_TRUE(s.Open("alice", "http://cloud"));
  constexpr int kThreads = 4, kEach = 25;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(s.Update([&](Persisted& p) { p.folders.push_back("/" + std::to_string(t)); }));
      });
  }
  EXPECT_EQ(s.get().folders.size(), size_t{kThreads * kEach});
  auto file = DecodePersisted(ReadAll(tmp.Path() / "accounts" / "alice.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, s.get());
}

// --- cloud API errors ----------------------------------------------------------

TEST(ResponseErrorTest, MapsStatusesAndCodes) {
  EXPECT_FALSE(ResponseError(200, "not json"));
  EXPECT_FALSE(ResponseError(299, R"({"code":"error.unsupported"})"));
  EXPECT_TRUE(ResponseError(300, R"({"code":"error.unsupported"})")->Is(ErrOutdated()));
  EXPECT_TRUE(ResponseError(401, R"({"code":"error.unsupported"})")->Is(ErrOutdated()));
  EXPECT_TRUE(ResponseError(401, "")->Is(ErrCredentialRejected()));
  EXPECT_TRUE(ResponseError(401, R"({"code":"Error.Unsupported"})")->Is(ErrCredentialRejected()));
  auto nf = ResponseError(404, R"({"CODE":"not_found"})");
  EXPECT_EQ(nf->Text(), "Not Found: not_found");
  ASSERT_NE(nf->As<RemoteStatus>(), nullptr);
  EXPECT_EQ(nf->As<RemoteStatus>()->status, 404);
  EXPECT_EQ(ResponseError(500, "<html>")->Text(), "Internal Server Error: ");
  EXPECT_EQ(ResponseError(599, R"({"code":7})")->Text(), ": ");
}

TEST(PairingLabelTest, CutsOnlyALowerCaseLocalEnding) {
  EXPECT_EQ(Accounts::PairingLabel("work.local"), "work");
  EXPECT_EQ(Accounts::PairingLabel("WORK.LOCAL"), "WORK.LOCAL");
  EXPECT_EQ(Accounts::PairingLabel("a.local"), "a");
  EXPECT_EQ(Accounts::PairingLabel(".local"), "");
  EXPECT_EQ(Accounts::PairingLabel("local"), "local");
  EXPECT_EQ(Accounts::PairingLabel("box.local.lan"), "box.local.lan");
  EXPECT_EQ(Accounts::PairingLabel(""), "");
}

TEST(ProxyTest, SettingReplacingAndRefusing) {
  ASSERT_TRUE(UseProxy("http://127.0.0.1:3128"));
  EXPECT_EQ(ProxyFor(), "http://127.0.0.1:3128");
  for (std::string bad : {"::not a url", "ftp://host:21", "http://", "file:///tmp/x"}) {
    auto r = UseProxy(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(ProxyFor(), "http://127.0.0.1:3128") << "a refused text keeps the old proxy";
  }
  auto secret = UseProxy("http://user:s3cret@[bad");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text().find("s3cret"), std::string::npos) << secret.error().Text();
  ASSERT_TRUE(UseProxy("socks5h://proxy.example:1080"));
  EXPECT_EQ(ProxyFor(), "socks5h://proxy.example:1080");
  ASSERT_TRUE(UseProxy(""));
  EXPECT_EQ(ProxyFor(), "");
}

// --- pairing against the local cloud ---------------------------------------

// The node's side of the account lines, recorded.
class RecordingHost : public AccountHost {
 public:
  bool LinkStarted() override { return started; }
  void StopLink() override { Log("stopLink"); }
  void StartLink(const Context&) override { Log("startLink"); }
  void WakeLink() override { Log("wakeLink"); }
  void ClosePeer() override { Log("closePeer"); }
  void StopCommands() override { Log("stopCommands"); }
  void ShareFolders(std::vector<std::string> f) override {
    std::lock_guard g(mu);
    folders = f;
    calls.push_back("shareFolders " + std::to_string(f.size()));
  }
  void SetTasksRoot(std::string root) override {
    std::lock_guard g(mu);
    tasks = root;
    calls.push_back("setTasksRoot");
  }
  void AskPrivacy(std::vector<std::string>) override { Log("askPrivacy"); }
  void KickRuntime() override { Log("kickRuntime"); }
  tessary::Status ClearSkills() override {
    Log("clearSkills");
    if (fail_skills) return Fail("skills folder busy");
    return {};
  }
  void SendCredential(const std::string& account, const std::string& token) override {
    std::lock_guard g(mu);
    credentials.emplace_back(account, token);
    calls.push_back("credential");
  }
  void Publish() override { Log("publish"); }

  void Log(std::string c) {
    std::lock_guard g(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Take() {
    std::lock_guard g(mu);
    return std::exchange(calls, {});
  }

  bool started = false;
  bool fail_skills = false;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> folders;
  std::string tasks;
  std::vector<std::pair<std::string, std::string>> credentials;
};

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    cloud = std::make_unique<devcloud::Cloud>(*server);
    ASSERT_TRUE(UseProxy(""));
    api = std::make_unique<httpclient::Client>(ApiClientOptions());
    store = std::make_unique<Store>(tmp.Path().string());
    logfile = tmp.Path() / "node.log";
    logfd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logger = std::make_shared<log::Logger>(logfd);
    accounts = std::make_unique<Accounts>(
        AccountsConfig{server->Origin(), (tmp.Path() / "tasks").string(), "1.0.5"}, *store, *api, host, logger);
  }
  void TearDown() override {
    if (server) server->Stop();
    (void)UseProxy("");
    ::close(logfd);
  }

  // Signs in as `account` and pairs with a fresh code.
  void SignInAndPair(const std::string& account = "alice") {
    ASSERT_TRUE(accounts->UseAccount(Context::Background(), account, "", false));
    auto r = accounts->Pair(Context::Background(), cloud->IssueCode());
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string AccountFile(const std::string& a = "alice") { return ReadAll(tmp.Path() / "accounts" / (a + ".json")); }

  TempDir tmp;
  std::unique_ptr<devcloud::Server> server;
  std::unique_ptr<devcloud::Cloud> cloud;
  std::unique_ptr<httpclient::Client> api;
  std::unique_ptr<Store> store;
  fs::path logfile;
  int logfd = -1;
  std::shared_ptr<log::Logger> logger;
  RecordingHost host;
  std::unique_ptr<Accounts> accounts;
};

TEST_F(PairingTest, PairStoresTheDeviceIdOnDiskAndTheTokenOnlyInMemory) {
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", false));
  host.Take();
  std::string code = cloud->IssueCode();
  ASSERT_TRUE(accounts->Pair(Context::Background(), code));

  ASSERT_EQ(cloud->devices().size(), 1u);
  const auto dev = cloud->devices()[0];
  EXPECT_EQ(store->Credential(), dev.token);
  EXPECT_EQ(AccountFile(), R"({"server":")" + server->Origin() + R"(","device_id":")" + dev.id + R"("})");
  EXPECT_EQ(host.credentials, (std::vector<std::pair<std::string, std::string>>{{"alice", dev.token}}));
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"kickRuntime", "credential", "wakeLink"}));
  EXPECT_EQ(accounts->State(false), "connecting");
  EXPECT_EQ(accounts->State(true), "online");

  // The request: sorted keys, this platform's values, no credential.
  auto req = cloud->received().back();
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_EQ(req.authorization, "");
  nlohmann::ordered_json want;
  want["code"] = code;
  want["label"] = Accounts::PairingLabel(platform::HostName());
  want["platform"] = platform::PlatformName();
  want["protocol"] = "tessary-computer.v5";
  want["version"] = "1.0.5";
  EXPECT_EQ(req.body, json::Dump(want));
  EXPECT_EQ(dev.platform, "linux");

  // The token is nowhere on disk.
  for (const auto& e : fs::recursive_directory_iterator(tmp.Path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadAll(e.path()).find(dev.token), std::string::npos) << e.path();
    }

  EXPECT_TRUE(accounts->Pair(Context::Background(), cloud->IssueCode()).error().Is(ErrAlreadyPaired()));
  EXPECT_TRUE(accounts->Purge().error().Is(ErrAlreadyPaired()));
}

TEST_F(PairingTest, PairRefusalsBeforeAnyRequest) {
  EXPECT_TRUE(accounts->Pair(Context::Background(), "X").error().Is(ErrSignedOut()));
  EXPECT_EQ(accounts->State(false), "signed_out");
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", true));
  EXPECT_TRUE(accounts->Pair(Context::Background(), "X").error().Is(ErrKeychainUnavailable()));
  EXPECT_EQ(accounts->State(false), "keychain_unavailable");
  EXPECT_TRUE(cloud->received().empty());
}

TEST_F(PairingTest, FailedPairingsChangeNothing) {
  struct Case {
    const char* name;
    std::optional<devcloud::Scripted> script;  // none: a code the cloud never issued
    std::function<bool(const Error&)> check;
  } cases[] = {
      {"unknown code", std::nullopt,
       [](const Error& e) { return e.Text() == "Bad Request: invalid_pairing_code"; }},
      {"401", devcloud::Scripted{401, R"({"code":"unauthorized"})"},
       [](const Error& e) { return e.Is(ErrCredentialRejected()); }},
      {"unsupported", devcloud::Scripted{426, R"({"code":"error.unsupported"})"},
       [](const Error& e) { return e.Is(ErrOutdated()); }},
      {"404 with code", devcloud::Scripted{404, R"({"code":"not_found"})"},
       [](const Error& e) { return e.Text() == "Not Found: not_found"; }},
      {"204", devcloud::Scripted{204, ""}, [](const Error& e) { return e.Is(ErrNoDeviceCredential()); }},
      {"no token", devcloud::Scripted{200, R"({"device_id":"dev_x"})"},
       [](const Error& e) { return e.Is(ErrNoDeviceCredential()); }},
      {"no device id", devcloud::Scripted{200, R"({"token":"t0k"})"},
       [](const Error& e) { return e.Is(ErrNoDeviceCredential()); }},
      {"empty values", devcloud::Scripted{200, R"({"token":"","device_id":""})"},
       [](const Error& e) { return e.Is(ErrNoDeviceCredential()); }},
      {"not json", devcloud::Scripted{200, "<html>"}, [](const Error&) { return true; }},
      {"wrong type", devcloud::Scripted{200, R"({"token":5,"device_id":"d"})"}, [](const Error&) { return true; }},
  };
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", false));
  for (const auto& c : cases) {
    host.Take();
    std::string code = cloud->IssueCode();
    if (c.script) {
      cloud->Script(cloudapi::kPairPath, *c.script);
    } else {
      code = "NEVERISSUED";
    }
    auto r = accounts->Pair(Context::Background(), code);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.check(r.error())) << c.name << ": " << r.error().Text();
    EXPECT_EQ(store->Credential(), "") << c.name;
    EXPECT_EQ(store->get(), Persisted{}) << c.name;
    EXPECT_FALSE(fs::exists(tmp.Path() / "accounts" / "alice.json")) << c.name;
    EXPECT_TRUE(host.credentials.empty()) << c.name;
    EXPECT_TRUE(host.Take().empty()) << c.name;
  }
}

TEST_F(PairingTest, TransportFailuresAndCancellation) {
  // No cloud at all.
  Store other(tmp.Path().string());
  Accounts offline(AccountsConfig{"http://127.0.0.1:1", "", "1.0.5"}, other, *api, host);
  ASSERT_TRUE(offline.UseAccount(Context::Background(), "alice", "", false));
  auto r = offline.Pair(Context::Background(), "C");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("POST \"http://127.0.0.1:1/api/computer/pair\": ", 0), 0u) << r.error().Text();

  // A slow cloud and a cancelled context.
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", false));
  cloud->Script(cloudapi::kPairPath, {200, R"({"token":"t","device_id":"d"})", 20s});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  r = accounts->Pair(ctx, cloud->IssueCode());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(store->Credential(), "");
}

TEST_F(PairingTest, UnpairRemovesTheDeviceAndForgetsLocally) {
  SignInAndPair();
  ASSERT_TRUE(store->Update([](Persisted& p) { p.folders = {"/shared"}; }));
  std::string token = store->Credential();
  host.Take();
  ASSERT_TRUE(accounts->Unpair(Context::Background()));
  EXPECT_TRUE(cloud->devices().empty());
  EXPECT_EQ(cloud->received().back().authorization, "Bearer " + token);
  EXPECT_EQ(AccountFile(), "{}");
  EXPECT_EQ(store->Credential(), "");
  EXPECT_EQ(host.credentials.back(), (std::pair<std::string, std::string>{"alice", ""}));
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"stopCommands", "clearSkills", "credential", "shareFolders 0",
                                                    "closePeer", "wakeLink", "publish"}));
  EXPECT_EQ(accounts->State(false), "unpaired");

  // Unpaired but signed in: no request, still forgets.
  size_t requests = cloud->received().size();
  ASSERT_TRUE(accounts->Unpair(Context::Background()));
  EXPECT_EQ(cloud->received().size(), requests);
  EXPECT_EQ(host.credentials.size(), 3u);
}

TEST_F(PairingTest, UnpairWhenTheCloudRejectsOrFails) {
  SignInAndPair();
  cloud->Script(cloudapi::kDevicePath, {401, R"({"code":"unauthorized"})"});
  ASSERT_TRUE(accounts->Unpair(Context::Background())) << "a rejected token is forgotten all the same";
  EXPECT_EQ(store->Credential(), "");

  SignInAndPair();
  std::string token = store->Credential();
  cloud->Script(cloudapi::kDevicePath, {500, ""});
  auto r = accounts->Unpair(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Internal Server Error: ");
  EXPECT_EQ(store->Credential(), token) << "the pairing is kept";
  EXPECT_NE(AccountFile().find("device_id"), std::string::npos);

  cloud->Script(cloudapi::kDevicePath, {403, R"({"code":"error.unsupported"})"});
  r = accounts->Unpair(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOutdated()));
  EXPECT_EQ(store->Credential(), token);
}

TEST_F(PairingTest, LateRejectionOfAnOldTokenKeepsTheNewerPairing) {
  SignInAndPair();
  std::string old = store->Credential();
  ASSERT_TRUE(accounts->Unpair(Context::Background()));
  auto r = accounts->Pair(Context::Background(), cloud->IssueCode());
  ASSERT_TRUE(r);
  std::string fresh = store->Credential();
  std::string file = AccountFile();
  host.Take();
  size_t events = host.credentials.size();

  ASSERT_TRUE(accounts->ForgetRejected(old));
  EXPECT_EQ(store->Credential(), fresh);
  EXPECT_EQ(AccountFile(), file);
  EXPECT_EQ(host.credentials.size(), events);
  EXPECT_TRUE(host.Take().empty());

  ASSERT_TRUE(accounts->ForgetRejected(fresh));
  EXPECT_EQ(store->Credential(), "");
  EXPECT_EQ(AccountFile(), "{}");
  EXPECT_EQ(host.credentials.back(), (std::pair<std::string, std::string>{"alice", ""}));
}

TEST_F(PairingTest, SkillsThatCannotBeClearedAreLoggedAndForgettingGoesOn) {
  SignInAndPair();
  host.fail_skills = true;
  ASSERT_TRUE(accounts->Forget());
  EXPECT_EQ(store->Credential(), "");
  std::string log = ReadAll(logfile);
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
  EXPECT_NE(log.find("清空技能目录失败，下次配对后同步时按新账号的技能换掉"), std::string::npos) << log;
  EXPECT_NE(log.find("skills folder busy"), std::string::npos) << log;
}

TEST_F(PairingTest, AccountLines) {
  // A switch: link and commands stop first, the new account's state and
  // tasks folder are handed over, the link starts again.
  WriteAll(tmp.Path() / "accounts" / "bob.json",
           R"({"server":")" + server->Origin() + R"(","device_id":"dev_b","folders":["/b1","/b2"]})");
  host.started = true;
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "bob", "tok_b", false));
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"stopLink", "stopCommands", "shareFolders 2", "setTasksRoot",
                                                    "askPrivacy", "kickRuntime", "startLink", "wakeLink", "publish"}));
  EXPECT_EQ(host.tasks, (tmp.Path() / "tasks" / "bob").string());
  EXPECT_EQ(Mode(tmp.Path() / "tasks" / "bob"), 0700u);
  EXPECT_EQ(store->Credential(), "tok_b");
  EXPECT_EQ(accounts->State(false), "connecting");

  // The same account: only the token and the keychain flag.
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "bob", "", true));
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"wakeLink", "publish"}));
  EXPECT_EQ(accounts->State(false), "keychain_unavailable");
  EXPECT_NE(AccountFile("bob").find("dev_b"), std::string::npos) << "an unreadable keychain keeps the pairing";

  // No token, keychain fine, a device id on file: the token was lost.
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "bob", "", false));
  EXPECT_EQ(AccountFile("bob"), "{}");
  EXPECT_EQ(host.credentials.back(), (std::pair<std::string, std::string>{"bob", ""}));
  EXPECT_EQ(host.Take().back(), "publish");

  // A refused name stops the link and the commands and keeps bob.
  auto r = accounts->UseAccount(Context::Background(), "no.dots", "t", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidAccount()));
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"stopLink", "stopCommands"}));
  EXPECT_EQ(store->Current(), "bob");

  // Signing out.
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "", "", false));
  EXPECT_EQ(host.tasks, "");
  EXPECT_EQ(accounts->State(false), "signed_out");
  EXPECT_TRUE(accounts->Purge().error().Is(ErrSignedOut()));
  EXPECT_TRUE(accounts->Forget().error().Is(ErrSignedOut()));
}

TEST_F(PairingTest, PurgeSwitchesTheRuntimeOffAndPairingOnAgain) {
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", false));
  host.Take();
  ASSERT_TRUE(accounts->Purge());
  EXPECT_EQ(AccountFile(), R"({"runtime_off":true})");
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"kickRuntime"}));
  ASSERT_TRUE(accounts->Pair(Context::Background(), cloud->IssueCode()));
  EXPECT_FALSE(store->get().runtime_off);
}

TEST_F(PairingTest, OutdatedIsClearedByAPairing) {
  ASSERT_TRUE(accounts->UseAccount(Context::Background(), "alice", "", false));
  accounts->SetOutdated(true);
  EXPECT_EQ(accounts->State(false), "unpaired");
  ASSERT_TRUE(accounts->Pair(Context::Background(), cloud->IssueCode()));
  EXPECT_FALSE(accounts->outdated());
  accounts->SetOutdated(true);
  EXPECT_EQ(accounts->State(true), "outdated");
}

using testsupport::ScopedEnv;

TEST_F(PairingTest, ThePairingTakesTheProxyLineAndNeverTheEnvironments) {
  auto line = testsupport::TestProxy::Start();
  auto env = testsupport::TestProxy::Start();
  ASSERT_TRUE(line && env);
  ScopedEnv e1("http_proxy", (*env)->URL());
  ScopedEnv e2("HTTPS_PROXY", (*env)->URL());
  ScopedEnv e3("HTTP_PROXY", (*env)->URL());
  ScopedEnv e4("no_proxy", "127.0.0.1");

  ASSERT_TRUE(UseProxy((*line)->URL()));
  SignInAndPair();
  ASSERT_TRUE(accounts->Unpair(Context::Background()));
  EXPECT_EQ((*line)->Requests(),
            (std::vector<std::string>{"POST " + server->Origin() + "/api/computer/pair HTTP/1.1",
                                      "DELETE " + server->Origin() + "/api/computer/device HTTP/1.1"}));

  // Without a proxy line the connection is direct, whatever the environment.
  ASSERT_TRUE(UseProxy(""));
  SignInAndPair();
  EXPECT_EQ((*line)->Requests().size(), 2u);
  EXPECT_TRUE((*env)->Requests().empty());
  EXPECT_EQ(cloud->devices().size(), 1u);
}

}  // namespace
}  // namespace tessary::node
