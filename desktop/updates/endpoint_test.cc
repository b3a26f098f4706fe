// The update check against a scripted HTTPS server on loopback: statuses,
// the endpoint loop's error precedence, templated URLs, redirects, the
// request's headers and the limits that keep an attempt from hanging.
#include "desktop/updates/endpoint.h"

#include <gtest/gtest.h>

#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/manifest.h"
#include "desktop/updates/testing/fixture.h"

namespace tessary::desktop::updates {
namespace {

using testing::kManifestPath;

class EndpointTest : public testing::UpdateFixture {
 protected:
  Result<std::optional<UpdateRecord>> Check(UpdaterSettings s) { return CheckForUpdate(MakeUpdater(std::move(s), Options())); }
  Result<std::optional<UpdateRecord>> Check() { return Check(Settings()); }
  UpdaterSettings TwoEndpoints(std::string_view first, std::string_view second) {
    UpdaterSettings s = Settings();
    s.endpoints = {server_->Url(first), server_->Url(second)};
    return s;
  }
};

TEST_F(EndpointTest, OffersANewerVersion) {
  server_->Answer(std::string(kManifestPath), 200,
                  Manifest("v1.0.6", "https://u.example/T-1.0.6.zip", "c2ln"), {{"Content-Type", "text/plain"}});
  auto r = Check();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.0.6");
  EXPECT_EQ((*r)->download_url, "https://u.example/T-1.0.6.zip");
  EXPECT_EQ((*r)->signature, "c2ln");

  auto seen = server_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].all("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].all("User-Agent"), std::vector<std::string>{std::string("Tessary-updater/") + TESSARY_VERSION});
  EXPECT_TRUE(seen[0].all("Accept-Encoding").empty());
  EXPECT_TRUE(Messages(LogLevel::kError).empty());
}

TEST_F(EndpointTest, NoContentEndsTheCheckWithNothing) {
  server_->Raw("/a", [](auto&, const auto& send) {
    send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  server_->Answer("/b", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  auto r = Check(TwoEndpoints("/a", "/b"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(server_->Count("/b"), 0u);
  EXPECT_TRUE(Messages(LogLevel::kError).empty());
}

TEST_F(EndpointTest, BadStatusesAloneNeverBecomeTheError) {
  server_->Answer("/a", 404, "gone");
  server_->Answer("/b", 500, "broken");
  auto r = Check(TwoEndpoints("/a", "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kNoValidRelease);
  EXPECT_EQ(Messages(LogLevel::kError), (std::vector<std::string>(2, std::string(kBadStatusRecord))));
}

TEST_F(EndpointTest, ATransportFailureOutranksALaterBadStatus) {
  UpdaterSettings s = Settings();
  s.endpoints = {"https://127.0.0.1:1/desktop/latest.json", server_->Url("/b")};
  server_->Answer("/b", 503, "busy");
  auto r = Check(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("GET \"https://127.0.0.1:1/desktop/latest.json\": ")) << r.error().Text();
  auto errors = Messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], StrCat(kCheckFailedRecord, r.error().Text()));
  EXPECT_EQ(errors[1], kBadStatusRecord);
}

TEST_F(EndpointTest, ABodyThatIsNoJsonFailsAtOnce) {
  server_->Answer("/a", 200, "<html><body>portal</body></html>", {{"Content-Type", "text/html"}});
  server_->Answer("/b", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  auto r = Check(TwoEndpoints("/a", "/b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("parse error")) << r.error().Text();
  EXPECT_EQ(server_->Count("/b"), 0u);
  EXPECT_TRUE(Messages(LogLevel::kError).empty());
}

TEST_F(EndpointTest, AnUnreadableManifestIsRememberedUntilALaterOneReads) {
  server_->Answer("/a", 200, "null");
  auto r = Check(TwoEndpoints("/a", "/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid type: null, expected the update manifest (an object)");
  EXPECT_EQ(Messages(LogLevel::kError).back(), StrCat(kBadManifestRecord, r.error().Text()));

  server_->Answer("/b", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  auto later = Check(TwoEndpoints("/a", "/b"));
  ASSERT_TRUE(later) << later.error().Text();
  ASSERT_TRUE(*later);
  EXPECT_EQ((*later)->version, "1.0.6");
}

TEST_F(EndpointTest, OlderOrEqualVersionsOfferNothing) {
  server_->Answer(std::string(kManifestPath), 200, R"({"version":"1.0.5","platforms":{}})");
  auto r = Check();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  server_->Answer(std::string(kManifestPath), 200, R"({"version":"1.0.6","platforms":{"linux-aarch64":{"url":"https://a/b","signature":"s"}}})");
  r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), NoMatchingPlatformText({"linux-x86_64"}));
}

TEST_F(EndpointTest, TemplatedEndpoints) {
  server_->Answer("/desktop/linux/x86_64/latest.json", 204, "");
  UpdaterSettings s = Settings();
  s.endpoints = {server_->Url("/desktop/{{target}}/{{arch}}/latest.json?v={{current_version}}")};
  s.current_version = "1.0.5+7";
  auto r = Check(s);
  ASSERT_TRUE(r) << r.error().Text();
  auto seen = server_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/desktop/linux/x86_64/latest.json");
  EXPECT_EQ(seen[0].query, "v=1.0.5%2B7");
}

TEST_F(EndpointTest, FollowsTenRedirectsAndNoMore) {
  for (int i = 0; i < 11; ++i) {
    server_->Answer(StrCat("/r", i), 302, "", {{"Location", server_->Url(StrCat("/r", i + 1))}});
  }
  server_->Answer("/r10", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  UpdaterSettings s = Settings();
  s.endpoints = {server_->Url("/r0")};
  auto ten = Check(s);
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_TRUE(*ten);

  server_->Answer("/r10", 302, "", {{"Location", server_->Url("/r11")}});
  server_->Answer("/r11", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  auto eleven = Check(s);
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Text().find("redirects"), std::string::npos) << eleven.error().Text();
  EXPECT_EQ(server_->Count("/r11"), 0u);
}

TEST_F(EndpointTest, RedirectsOfTheManifestStayOnHttps) {
  server_->Answer("/a", 301, "", {{"Location", server_->PlainUrl("/b")}});
  server_->Answer("/b", 200, Manifest("1.0.6", "https://u.example/T.zip", "c2ln"));
  UpdaterSettings s = Settings();
  s.endpoints = {server_->Url("/a")};
  auto r = Check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(server_->Count("/b"), 0u);
  EXPECT_EQ(Messages(LogLevel::kError).size(), 1u);
}

TEST_F(EndpointTest, LimitsEndAnAnswerThatIsTooLargeOrStalls) {
  UpdaterOptions o = Options();
  o.max_manifest_bytes = 64;
  server_->Answer(std::string(kManifestPath), 200, std::string(65, ' '));
  auto large = CheckForUpdate(MakeUpdater(Settings(), o));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), "the update endpoint's answer is larger than 64 bytes");

  o.stall_time = std::chrono::seconds(1);
  server_->Raw("/stall", [this](auto&, const auto& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    server_->Hold(std::chrono::seconds(60));
  });
  UpdaterSettings s = Settings();
  s.endpoints = {server_->Url("/stall")};
  auto stalled = CheckForUpdate(MakeUpdater(s, o));
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().Text().find("too slow"), std::string::npos) << stalled.error().Text();
}

TEST_F(EndpointTest, EndpointsMustBeHttps) {
  UpdaterSettings s = Settings();
  s.endpoints = {server_->PlainUrl(kManifestPath)};
  auto plain = SelfUpdater::Build(s, Options(), {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), kInsecureEndpoint);
  s.insecure_transport = true;
  EXPECT_TRUE(SelfUpdater::Build(s, Options(), {}));
  s.endpoints.clear();
  EXPECT_EQ(SelfUpdater::Build(s, Options(), {}).error().Text(), kNoEndpoints);
}

TEST_F(EndpointTest, TrustsTheTestAuthorityOnlyWhenTold) {
  server_->Answer(std::string(kManifestPath), 204, "");
  UpdaterOptions o = Options();
  o.ca_file.clear();
  auto r = CheckForUpdate(MakeUpdater(Settings(), o));
  ASSERT_FALSE(r);
  EXPECT_EQ(server_->Count(kManifestPath), 0u);
}

}  // namespace
}  // namespace tessary::desktop::updates
