// The update road on one machine: tessary-devcloud offers a package signed
// with a key made here, the program runs on the fake App through the real
// dispatch with the real supervisor and node child, `desktop_update_check`
// makes the update ready, and `desktop_update_install` stops the node,
// starts the zip's installer (a script recording what it was given)
// detached and ends the program with code 0. A start that fails deletes
// the written installer and keeps the update; the devcloud's scripted
// faults reach the page as the statuses and texts they must.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"
#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/package.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/supervisor/testing/supervisor_testing.h"
#include "desktop/updates/install.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/testing/updates_testing.h"
#include "desktop/updates/update_app.h"

namespace tessary::desktop::updates {
namespace {

namespace fs = std::filesystem;
using framework::fake::FakeApp;
using framework::fake::kPatience;
using testing::ZipEntry;

// Where the death test's child tells its parent what the installer saw:
// the child runs the whole test again in a process of its own, with its
// own scratch tree, and inherits this variable.
constexpr const char* kReportVariable = "TESSARY_UPDATE_ROAD_REPORT";

// tessary-devcloud as a child serving the desktop's updates, signed with
// the minisign secret key it is given; offers go through POST /dev/update.
class UpdateCloud {
 public:
  static Result<std::unique_ptr<UpdateCloud>> Start(const std::string& key_file, const std::string& log_path) {
    std::unique_ptr<UpdateCloud> c(new UpdateCloud());
    auto out = tessary::platform::MakePipe();
    if (!out) return Fail(out.error());
    tessary::platform::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    auto p = tessary::platform::Spawn({.argv = {supervisor::testing::DevcloudBinary(), "-update-key-file", key_file},
                                       .env = tessary::platform::CurrentEnvironment(),
                                       .stdout_fd = &out->write,
                                       .stderr_fd = &log});
    if (!p) return Fail(p.error());
    c->process_ = std::move(*p);
    out->write = tessary::platform::Fd();
    // The first line is the origin.
    char ch;
    while (::read(out->read.get(), &ch, 1) == 1 && ch != '\n') c->origin_ += ch;
    if (!c->origin_.starts_with("http://")) return Fail(StrCat("the devcloud did not start (see ", log_path, ")"));
    c->output_ = std::move(out->read);
    return c;
  }
  ~UpdateCloud() {
    (void)process_.Signal(SIGTERM);
    (void)process_.WaitUntil(std::chrono::steady_clock::now() + kPatience);
  }
  const std::string& Origin() const { return origin_; }
  std::string ManifestUrl() const { return origin_ + "/desktop/latest.json"; }

  // Offers the file as `version`, with a scripted `fault`; the manifest now
  // served.
  Result<std::string> Offer(std::string_view version, const std::string& package_file, std::string_view fault = "") {
    nlohmann::json body = {{"version", version}, {"package", package_file}, {"fault", fault}};
    httpclient::Client client({});
    httpclient::Request r{.method = "POST", .url = origin_ + "/dev/update", .body = body.dump()};
    auto res = client.Do(Context::Background(), r);
    if (!res) return Fail(res.error());
    if (res->status != 200) return Fail(StrCat("offer refused: ", res->status, " ", res->body));
    return std::move(res->body);
  }

 private:
  UpdateCloud() = default;
  tessary::platform::Process process_;
  tessary::platform::Fd output_;
  std::string origin_;
};

class UpdateRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("tmp");
    tree_.Dir("home");
    auto key = testing::MakeMinisignKey(tree_.Path());
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    auto cloud = UpdateCloud::Start(key_.sec_file, tree_.At("devcloud.log"));
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
    origin_ = cloud_->Origin();
    const char* report = std::getenv(kReportVariable);
    report_ = report != nullptr ? report : tree_.At("report");
  }
  void TearDown() override {
    if (!app_) return;
    supervisor::stop_node(*app_);
    auto node = app_->TryState<supervisor::Node>();
    app_->Shutdown();
    if (node) node->threads.WaitForNone(kPatience);
  }

  // The program on the fake App: the site's capability, the package
  // identity (none), the real supervisor with the real node against the
  // devcloud, and the update module with the devcloud as its endpoint and
  // the test key (and what `adjust` changes); the shell's command table.
  void Open(std::function<void(UpdateApp&)> adjust = nullptr) {
    framework::XdgEnvironment folders{.home = tree_.At("home"),
                                      .config_home = tree_.At("config"),
                                      .data_home = tree_.At("data"),
                                      .cache_home = tree_.At("cache"),
                                      .state_home = tree_.At("state"),
                                      .runtime_dir = tree_.At("run")};
    const std::string origin = origin_;
    framework::AppSetup setup{.commands = shell::InvokeHandler()};
    setup.setup = [this, origin, adjust](framework::App& app) -> Status {
      app.Manage(std::make_shared<shell::Package>(std::make_shared<supervisor::testing::FixedIdentity>(std::nullopt)));
      if (auto s = app.acl().AddCapability(config::SiteCapability(origin)); !s) return s;
      supervisor::NodeOptions node{.program = supervisor::testing::NodeBinary(),
                                   .proxy_for_url = [](std::string_view) { return std::string(); },
                                   .open_keychain = supervisor::testing::OpenMemory(
                                       std::make_shared<supervisor::testing::MemoryStore>()),
                                   .child_environment = {"HOME=" + tree_.At("home"), "TMPDIR=" + tree_.At("home"),
                                                         "TESSARY_CONTENT_ORIGIN=" + origin}};
      if (auto s = supervisor::start_node_with(app, origin, std::move(node)); !s) return s;
      manage_updater(app, [this, adjust](UpdateApp& u) {
        u.options.temp_dir = tree_.At("tmp");
        u.proxy_for_url = [](std::string_view) { return std::string(); };
        u.settings.insecure_transport = true;  // the devcloud speaks plain http on loopback
        if (adjust) adjust(u);
      });
      return {};
    };
    app_ = FakeApp::Create(config::BuildContext(config::Deployment{.site_origin = origin,
                                                                   .update_endpoint = cloud_->ManifestUrl(),
                                                                   .update_pubkey = key_.PubkeyText(),
                                                                   .development = true}),
                           std::move(setup), framework::fake::FakeOptions{.folders = std::move(folders)});
    ASSERT_TRUE(app_->Start());
    app_->AddWindow("main", origin + "/app");
  }

  framework::Outcome Call(std::string command) {
    return app_->Invoke("main", origin_ + "/app", std::move(command), framework::InvokePayload())->Wait();
  }
  static std::string Text(const framework::Outcome& o) {
    return o ? "answer " + o->json_text() : o.error().IsText() ? o.error().text() : o.error().json_text();
  }
  // The pid of the node child once it runs.
  int NodePid() {
    auto node = app_->TryState<supervisor::Node>();
    EXPECT_TRUE(node);
    auto ran = app_->journal().WaitFor([](const framework::fake::Op& op) {
      return op.name == "emit" && op.detail == supervisor::kStatusEventName &&
             op.payload.find("\"state\":\"signed_out\"") != std::string::npos;
    });
    EXPECT_TRUE(ran) << "the node child came up";
    return node ? node->child_pid().value_or(-1) : -1;
  }
  std::string Write(const std::string& name, std::string_view bytes) {
    std::ofstream(tree_.At(name), std::ios::binary) << bytes;
    return tree_.At(name);
  }
  // A zip whose installer reports its arguments, whether the node child
  // `node_pid` was gone before it ran, and that it runs in a session of
  // its own, into the FIFO at report_.
  std::string InstallerZip(int node_pid) {
    std::string script = StrCat("#!/bin/sh\n"
                                "{\n"
                                "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                                "  [ -e /proc/", node_pid, " ] || echo node-stopped\n"
                                "  [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session\n"
                                "} > '", report_, "'\n");
    return Write("Tessary-1.0.6.zip", testing::MakeZip({{"README.txt", "read me"}, {"setup.exe", script, 0755}}));
  }
  std::vector<std::string> TmpFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tree_.At("tmp"))) out.push_back(e.path().string());
    return out;
  }

  tessary::platform::testing::TempTree tree_;
  testing::MinisignKey key_;
  std::unique_ptr<UpdateCloud> cloud_;
  std::string origin_;  // the devcloud's, kept once it is gone
  std::shared_ptr<FakeApp> app_;
  std::string report_;
};

const char* kReady = R"(answer {"state":"ready","version":"1.0.6","received":)";

TEST_F(UpdateRoadTest, TheInstallerRunsDetachedAndTheProgramEndsWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (std::getenv(kReportVariable) == nullptr) {
    ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0);
    ASSERT_EQ(::setenv(kReportVariable, report_.c_str(), 1), 0);
  }
  Open();
  const int node = NodePid();
  ASSERT_GT(node, 0);
  ASSERT_TRUE(cloud_->Offer("1.0.6", InstallerZip(node)));
  EXPECT_TRUE(Text(Call("desktop_update_check")).starts_with(kReady));
  // The update is in memory now; the devcloud goes before the program ends
  // at once, so no child of the death test's process is left behind.
  cloud_.reset();

  EXPECT_EXIT((void)Call("desktop_update_install"), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kReportVariable);
  // The death test's child ran the installer: what it saw.
  std::string report = testing::ReadReport(report_);
  EXPECT_TRUE(report.starts_with("/P\n/UPDATE\n/R\n/ARGS\n")) << report;
  EXPECT_NE(report.find("\n--gtest_internal_run_death_test="), std::string::npos)
      << "the program's own arguments follow /ARGS: " << report;
  EXPECT_TRUE(report.ends_with("node-stopped\nown-session\n")) << report;
}

TEST_F(UpdateRoadTest, AFailedStartDeletesTheInstallerAndKeepsTheUpdate) {
  Open();
  const int node = NodePid();
  // "MZ" makes it an installer program of its own, which this system
  // cannot run.
  ASSERT_TRUE(cloud_->Offer("1.0.6", Write("T.exe", "MZ\x90 no program for this system")));
  const std::string ready = Text(Call("desktop_update_check"));
  ASSERT_TRUE(ready.starts_with(kReady)) << ready;

  EXPECT_EQ(Text(Call("desktop_update_install")), "Exec format error (os error 8)");
  EXPECT_FALSE(supervisor::testing::ProcessLives(node)) << "the node was stopped before the start";
  auto folders = TmpFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::path(folders[0]).filename().string().starts_with("Tessary-1.0.6-updater-"));
  EXPECT_TRUE(fs::is_empty(folders[0])) << "Tessary-1.0.6-installer.exe is deleted again";
  EXPECT_EQ(Text(Call("desktop_update_status")), ready) << "the update stays ready";
  EXPECT_EQ(Text(Call("desktop_update_install")), "Exec format error (os error 8)");
  EXPECT_EQ(TmpFolders().size(), 2u) << "a second install starts over in a new folder";
}

TEST_F(UpdateRoadTest, TheDevcloudsFaultsReachThePage) {
  Open();
  const std::string zip = Write("T.zip", testing::MakeZip({{"setup.exe", "#!/bin/sh\n", 0755}}));
  const std::string failed = R"(answer {"state":"failed","version":"","received":0,"total":0})";
  struct Case {
    std::string fault;
    std::string check;    // the answer of desktop_update_check
    std::string install;  // the rejection of desktop_update_install
  } cases[] = {
      {"no-content", R"(answer {"state":"idle","version":"","received":0,"total":0})", std::string(kNoUpdateReady)},
      {"not-found", failed, std::string(kNoUpdateReady)},
      {"bad-signature", R"(answer {"state":"failed","version":"1.0.6","received":0,"total":0})",
       std::string(kNoUpdateReady)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->Offer("1.0.6", zip, c.fault));
    EXPECT_EQ(Text(Call("desktop_update_check")), c.check) << c.fault;
    EXPECT_EQ(Text(Call("desktop_update_install")), c.install) << c.fault;
  }

  // A zip without an installer verifies, and is refused at the install,
  // with the node left running.
  const int node = NodePid();
  ASSERT_TRUE(cloud_->Offer("1.0.7", zip, "no-installer"));
  EXPECT_TRUE(Text(Call("desktop_update_check")).starts_with(R"(answer {"state":"ready","version":"1.0.7")"));
  EXPECT_EQ(Text(Call("desktop_update_install")), kNoBinaryInArchive);
  EXPECT_TRUE(supervisor::testing::ProcessLives(node));
}

TEST_F(UpdateRoadTest, AStalledPackageEndsTheAttempt) {
  // The stall limit, shrunk: a second without a byte ends the transfer.
  Open([](UpdateApp& u) { u.options.stall_time = std::chrono::seconds(1); });
  const std::string zip = Write("T.zip", testing::MakeZip({{"setup.exe", std::string(64 << 10, 'x'), 0755}}));
  ASSERT_TRUE(cloud_->Offer("1.0.6", zip, "stall"));
  EXPECT_EQ(Text(Call("desktop_update_check")), R"(answer {"state":"failed","version":"1.0.6","received":0,"total":0})");
}

}  // namespace
}  // namespace tessary::desktop::updates
