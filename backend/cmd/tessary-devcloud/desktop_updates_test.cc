// The desktop's update server in the local cloud: its signatures checked by
// Debian's minisign itself, with a key made by `minisign -G -W` at test
// time; the package served as offered; the scripted faults; the offers a
// POST makes and refuses.
#include "backend/cmd/tessary-devcloud/desktop_updates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/platform/root_testing.h"
#include "backend/testsupport/program.h"

namespace tessary::devcloud {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMinisign = "/usr/bin/minisign";

class DesktopUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testsupport::RunProgram({.argv = {kMinisign, "-G", "-W", "-f", "-p", tree_.At("key.pub"), "-s",
                                                  tree_.At("key.sec")},
                                         .env = testsupport::OwnEnvironment()});
    ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().Text());
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto key = testsupport::ContentKey::Generate();
    ASSERT_TRUE(key);
    content_ = std::make_unique<Content>(*server_, std::move(*key));
    auto u = ServeDesktopUpdates(*server_, *content_, {.key_file = tree_.At("key.sec")});
    ASSERT_TRUE(u && *u) << (u ? "no update server" : u.error().Text());
    updates_ = std::move(*u);
  }
  void TearDown() override { server_->Stop(); }

  httpclient::Response Get(const std::string& url, std::chrono::seconds stall = 0s) {
    httpclient::Client client({.low_speed_bytes = stall.count() > 0 ? 1 : 0, .low_speed_time = stall});
    auto r = client.Do(Context::Background(), {.url = url, .max_body = size_t{16} << 20});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : httpclient::Response{};
  }
  httpclient::Response Post(std::string body) {
    httpclient::Client client({});
    auto r = client.Do(Context::Background(),
                       {.method = "POST", .url = server_->Origin() + std::string(kDevUpdatePath), .body = body});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : httpclient::Response{};
  }
  // The offered entry of the manifest now served.
  nlohmann::json Entry() {
    auto m = nlohmann::json::parse(Get(updates_->ManifestUrl()).body);
    return m["platforms"][std::string(kDesktopPlatformKey)];
  }
  // minisign -V on the bytes at the entry's URL against its signature.
  testsupport::Ran Verify(const nlohmann::json& entry) {
    std::ofstream(tree_.At("got"), std::ios::binary) << Get(entry["url"]).body;
    std::ofstream(tree_.At("got.minisig"), std::ios::binary)
        << base64::Decode(entry["signature"].get<std::string>()).value_or("");
    auto ran = testsupport::RunProgram({.argv = {kMinisign, "-V", "-p", tree_.At("key.pub"), "-m", tree_.At("got"),
                                                 "-x", tree_.At("got.minisig")},
                                        .env = testsupport::OwnEnvironment()});
    EXPECT_TRUE(ran);
    return ran ? *ran : testsupport::Ran{};
  }

  platform::testing::TempTree tree_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Content> content_;
  std::unique_ptr<DesktopUpdates> updates_;
};

TEST_F(DesktopUpdatesTest, OffersASignedPackageMinisignAccepts) {
  EXPECT_EQ(Get(updates_->ManifestUrl()).status, 204) << "nothing on offer yet";
  const std::string package(300'000, 'p');
  updates_->Offer({.version = "1.0.6", .package = package});
  auto m = nlohmann::json::parse(Get(updates_->ManifestUrl()).body);
  EXPECT_EQ(m["version"], "1.0.6");
  EXPECT_TRUE(m["pub_date"].get<std::string>().ends_with("Z"));
  auto entry = m["platforms"][std::string(kDesktopPlatformKey)];
  EXPECT_TRUE(entry["url"].get<std::string>().ends_with("/Tessary-1.0.6.zip")) << entry;
  EXPECT_EQ(Get(entry["url"]).body, package);
  auto ran = Verify(entry);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("\tversion:1.0.6"), std::string::npos) << "the trusted comment names the version: " << ran.out;
}

TEST_F(DesktopUpdatesTest, ScriptedFaults) {
  const std::string package(4096, 'p');
  updates_->Offer({.version = "1.0.6", .package = package, .fault = UpdateFault::kNoContent});
  EXPECT_EQ(Get(updates_->ManifestUrl()).status, 204);
  updates_->Offer({.version = "1.0.6", .package = package, .fault = UpdateFault::kNotFound});
  EXPECT_EQ(Get(updates_->ManifestUrl()).status, 404);

  updates_->Offer({.version = "1.0.6", .package = package, .fault = UpdateFault::kBadSignature});
  EXPECT_NE(Verify(Entry()).code, 0) << "a signature over other bytes";

  updates_->Offer({.version = "1.0.6", .package = package, .fault = UpdateFault::kNoInstaller});
  auto zip = Get(Entry()["url"]).body;
  EXPECT_TRUE(zip.starts_with(std::string_view("PK\x03\x04", 4)));
  EXPECT_NE(zip.find("README.txt"), std::string::npos);
  EXPECT_EQ(zip.find(".exe"), std::string::npos);
  EXPECT_EQ(Verify(Entry()).code, 0) << "correctly signed";

  updates_->Offer({.version = "1.0.6", .package = package, .fault = UpdateFault::kStall});
  httpclient::Client client({.low_speed_bytes = 1, .low_speed_time = 1s});
  size_t received = 0;
  auto r = client.Stream(Context::Background(), {.url = Entry()["url"]},
                         {.on_data = [&](std::string_view piece) {
                           received += piece.size();
                           return true;
                         }});
  EXPECT_FALSE(r) << "the body stops halfway";
  EXPECT_EQ(received, package.size() / 2);

  // A later offer is served whole again.
  updates_->Offer({.version = "1.0.7", .package = package});
  EXPECT_EQ(Get(Entry()["url"]).body, package);
}

TEST_F(DesktopUpdatesTest, OffersByPost) {
  std::ofstream(tree_.At("T.zip"), std::ios::binary) << "PK package";
  auto offered = Post(R"({"version":"1.0.6","package":")" + tree_.At("T.zip") + R"(","fault":"stall"})");
  EXPECT_EQ(offered.status, 200);
  EXPECT_EQ(nlohmann::json::parse(offered.body)["version"], "1.0.6");
  EXPECT_EQ(Get(updates_->ManifestUrl()).body, offered.body);

  auto bad_fault = Post(R"({"version":"1.0.6","fault":"slow"})");
  EXPECT_EQ(bad_fault.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad_fault.body)["message"], "unknown fault \"slow\"");
  auto no_file = Post(R"({"version":"1.0.6","package":")" + tree_.At("missing") + R"("})");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(Post("[1]").status, 400);
  EXPECT_EQ(Get(updates_->ManifestUrl()).body, offered.body) << "a refused offer changes nothing";

  EXPECT_EQ(Post("{}").body, "{}");
  EXPECT_EQ(Get(updates_->ManifestUrl()).status, 204);
}

TEST(MinisignKey, RefusesWhatIsNoPasswordlessKey) {
  platform::testing::TempTree tree;
  tree.File("pub", "untrusted comment: x\nRWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=\n");
  tree.File("empty", "");
  for (const char* name : {"pub", "empty", "missing"}) EXPECT_FALSE(MinisignKey::Load(tree.At(name))) << name;
}

}  // namespace
}  // namespace tessary::devcloud
