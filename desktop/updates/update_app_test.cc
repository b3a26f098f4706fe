// The update module inside the program, on the fake App through the real
// permissions and dispatch: the page's three update commands, the events
// to every webview, the update thread on the App's clock, the records in
// the program's log, and the Store road chosen by the package identity.
#include "desktop/updates/update_app.h"

#include <gtest/gtest.h>

#include <semaphore>

#include "backend/platform/root_testing.h"
#include "desktop/shell/command_testing.h"
#include "desktop/supervisor/testing/supervisor_testing.h"
#include "desktop/updates/endpoint.h"
#include "desktop/updates/store.h"
#include "desktop/updates/testing/updates_testing.h"

namespace tessary::desktop::updates {
namespace {

using namespace std::chrono_literals;
using supervisor::testing::CaptureSink;

constexpr std::string_view kManifestPath = "/desktop/latest.json";
constexpr std::string_view kIdle = R"({"state":"idle","version":"","received":0,"total":0})";

class UpdateAppTest : public shell::testing::CommandTest {
 protected:
  void SetUp() override {
    auto s = testing::HttpsServer::Start(tree_.Path());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto k = testing::MakeMinisignKey(tree_.Path());
    ASSERT_TRUE(k) << k.error().Text();
    key_ = *k;
    tree_.Dir("tmp");
    logs_ = CaptureSink::Install();
  }
  void TearDown() override {
    CommandTest::TearDown();
    server_->Stop();
  }

  // The program's configuration with the test server as the update
  // endpoint and the test key; the UpdateApp trusts the test CA.
  void OpenProgram(std::optional<std::string> package = std::nullopt) {
    Open(shell::testing::CommandOptions{
        .package = std::move(package),
        .manage = [this](framework::App& app) { manage_updater(app, [this](UpdateApp& u) { Adjust(u); }); },
        .context = config::BuildContext(config::Deployment{.site_origin = shell::testing::kOrigin,
                                                           .update_endpoint = server_->Url(kManifestPath),
                                                           .update_pubkey = key_.PubkeyText()})});
  }
  void Adjust(UpdateApp& u) {
    u.options.ca_file = server_->CaFile();
    u.options.temp_dir = tree_.At("tmp");
  }
  // Publishes `package` with a flat manifest offering it as `version`.
  void Offer(std::string_view version, const std::string& package) {
    auto sig = testing::MinisignSign(key_, package, "");
    ASSERT_TRUE(sig) << sig.error().Text();
    server_->Answer("/T.bin", 200, package);
    server_->Answer(std::string(kManifestPath), 200,
                    StrCat(R"({"version":")", version, R"(","url":")", server_->Url("/T.bin"), R"(","signature":")",
                           testing::Base64(*sig), R"("})"));
  }
  // The payloads of "desktop://update" sent to every webview.
  std::vector<std::string> UpdateEvents() {
    std::vector<std::string> out;
    for (const auto& op : Ops("*"))
      if (op.name == "emit" && op.detail == kUpdateEvent) out.push_back(op.payload);
    return out;
  }
  std::vector<std::string> Messages(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records())
      if (r.target == target) out.push_back(r.message);
    return out;
  }

  tessary::platform::testing::TempTree tree_;
  std::unique_ptr<testing::HttpsServer> server_;
  testing::MinisignKey key_;
  std::shared_ptr<CaptureSink> logs_;
};

TEST_F(UpdateAppTest, TheUpdaterComesFromTheConfiguration) {
  OpenProgram();
  AppHandle u = UpdateAppOf(*app_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->settings.endpoints, std::vector<std::string>{server_->Url(kManifestPath)});
  EXPECT_EQ(u->settings.pubkey, key_.PubkeyText());
  EXPECT_EQ(u->settings.current_version, "1.0.5");
  EXPECT_EQ(u->settings.product_name, "Tessary");
  EXPECT_EQ(&app_->State<Updater>(), u->updater.get()) << "the Updater is managed state of its own";
  // The program's clock is the App's.
  auto before = u->clock->Now();
  app_->clock().Advance(5s);
  EXPECT_EQ(u->clock->Now() - before, 5s);
}

TEST_F(UpdateAppTest, StatusCheckAndTheirEvents) {
  OpenProgram();
  EXPECT_EQ(Text(Call("desktop_update_status", {})), StrCat("answer ", kIdle));
  EXPECT_TRUE(UpdateEvents().empty()) << "the initial status is never sent";

  const std::string package = "MZ the new version";
  Offer("1.0.6", package);
  const std::string ready = R"({"state":"ready","version":"1.0.6","received":18,"total":18})";
  EXPECT_EQ(Text(Call("desktop_update_check", {})), StrCat("answer ", ready));
  // The clock stood still: no progress status between the two.
  EXPECT_EQ(UpdateEvents(),
            (std::vector<std::string>{R"({"state":"downloading","version":"1.0.6","received":0,"total":0})", ready}));
  EXPECT_EQ(Text(Call("desktop_update_status", {})), StrCat("answer ", ready));

  // A failed attempt is a warning in the program's log and the answer
  // "failed"... unless an update is ready, which stays.
  server_->Answer(std::string(kManifestPath), 404, "");
  EXPECT_EQ(Text(Call("desktop_update_check", {})), StrCat("answer ", ready));
  EXPECT_EQ(Messages(kUpdateLogTarget), std::vector<std::string>{StrCat(kAttemptFailed, kNoValidRelease)});
  EXPECT_EQ(Messages(kUpdaterLogTarget), std::vector<std::string>{std::string(kBadStatusRecord)});
  EXPECT_EQ(UpdateEvents().size(), 2u);
}

TEST_F(UpdateAppTest, AFailedCheckAnswersFailedAndInstallRejects) {
  OpenProgram();
  server_->Answer(std::string(kManifestPath), 200, "<html>no manifest</html>");
  EXPECT_EQ(Text(Call("desktop_update_check", {})),
            R"(answer {"state":"failed","version":"","received":0,"total":0})");
  EXPECT_EQ(UpdateEvents(), std::vector<std::string>{R"({"state":"failed","version":"","received":0,"total":0})"});
  EXPECT_EQ(Text(Call("desktop_update_install", {})), kNoUpdateReady);
  EXPECT_EQ(UpdateEvents().size(), 1u) << "the install sends nothing";
}

TEST_F(UpdateAppTest, TheUpdateThreadRunsOnTheAppsClock) {
  std::counting_semaphore<> asked(0);
  server_->Route(std::string(kManifestPath), [&](const testing::TestRequest&) {
    asked.release();
    return testing::TestResponse::Empty(204);
  });
  OpenProgram();
  shell::start_update_thread(*app_);
  ASSERT_TRUE(app_->clock().WaitForSleepers(1));
  app_->clock().Advance(29s);
  EXPECT_EQ(server_->Count(kManifestPath), 0u);
  app_->clock().Advance(1s);
  ASSERT_TRUE(asked.try_acquire_for(framework::fake::kPatience)) << "the first check 30 s after the start";
  // The next one a full period after the attempt ended.
  ASSERT_TRUE(app_->clock().WaitForSleepers(1));
  app_->clock().Advance(21'599s);
  EXPECT_EQ(server_->Count(kManifestPath), 1u);
  app_->clock().Advance(1s);
  ASSERT_TRUE(asked.try_acquire_for(framework::fake::kPatience));
  EXPECT_TRUE(UpdateEvents().empty()) << "204: nothing on offer, nothing sent";
  // The App's end ends the loop: its sleep answers false.
  ASSERT_TRUE(app_->clock().WaitForSleepers(1));
}

TEST_F(UpdateAppTest, APackagedRunTakesTheStoreRoad) {
  Offer("1.0.6", "MZ never fetched");
  OpenProgram("Tessary_abc123");
  EXPECT_EQ(Text(Call("desktop_update_check", {})),
            R"(answer {"state":"failed","version":"","received":0,"total":0})");
  EXPECT_EQ(server_->Count(kManifestPath), 0u);
  EXPECT_EQ(Messages(kUpdateLogTarget),
            std::vector<std::string>{StrCat(kAttemptFailed, "there is no Microsoft Store on this system (0x80004005)")});
  EXPECT_EQ(Text(Call("desktop_update_install", {})), "there is no Microsoft Store on this system (0x80004005)");
  register_store_restart(*UpdateAppOf(*app_));
  EXPECT_EQ(Messages(kStoreLogTarget),
            std::vector<std::string>{StrCat(kRestartFailed, "there is no Microsoft Store on this system (0x80004005)")});
}

}  // namespace
}  // namespace tessary::desktop::updates
