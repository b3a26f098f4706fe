// The package download against the scripted HTTPS server, with packages
// signed by minisign: progress pieces, the announced size, failed statuses,
// plain-http URLs, redirects, limits, and the check that follows.
#include "desktop/updates/package.h"

#include <gtest/gtest.h>

#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/testing/fixture.h"

namespace tessary::desktop::updates {
namespace {

struct Pieces {
  std::vector<size_t> lengths;
  std::vector<std::optional<uint64_t>> announced;
  int ends = 0;
  size_t pieces_at_end = 0;
};

class PackageTest : public testing::UpdateFixture {
 protected:
  UpdateRecord Record(std::string url, std::string signature, std::string version = "1.0.6",
                      UpdaterOptions options = {}) {
    if (options.ca_file.empty()) options = Options();
    return UpdateRecord{std::move(version), std::move(url), std::move(signature), MakeUpdater(Settings(), options)};
  }
  Result<std::string> Download(const UpdateRecord& r, Pieces* p = nullptr) {
    return download_update_package(
        r,
        [p](size_t n, std::optional<uint64_t> total) {
          if (p == nullptr) return;
          p->lengths.push_back(n);
          p->announced.push_back(total);
        },
        [p] {
          if (p == nullptr) return;
          ++p->ends;
          p->pieces_at_end = p->lengths.size();
        });
  }
};

TEST_F(PackageTest, DownloadsReportsAndVerifies) {
  std::string package(300'000, 'x');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7919 % 251);
  server_->Answer("/T.zip", 200, package, {{"Content-Type", "application/zip"}});
  Pieces p;
  auto bytes = Download(Record(server_->Url("/T.zip"), Signature(package, "version:1.0.6")), &p);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, package);
  size_t sum = 0;
  for (size_t n : p.lengths) sum += n;
  EXPECT_EQ(sum, package.size());
  EXPECT_GT(p.lengths.size(), 1u);
  for (const auto& a : p.announced) EXPECT_EQ(a, package.size());
  EXPECT_EQ(p.ends, 1);
  EXPECT_EQ(p.pieces_at_end, p.lengths.size());
  auto seen = server_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].all("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_TRUE(Messages(LogLevel::kWarn).empty());
}

TEST_F(PackageTest, FailedStatusesAreNamedInBackticks) {
  server_->Answer("/gone", 404, "not here");
  auto gone = Download(Record(server_->Url("/gone"), "c2ln"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "`Download request failed with status: 404 Not Found`");
  server_->Raw("/odd", [](auto&, const auto& send) { send("HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n"); });
  auto odd = Download(Record(server_->Url("/odd"), "c2ln"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "`Download request failed with status: 599 <unknown status code>`");
}

TEST_F(PackageTest, AnEmptyAnswerGoesOnToTheSignatureCheck) {
  server_->Answer("/empty", 204, "");
  Pieces p;
  auto bytes = Download(Record(server_->Url("/empty"), Signature("something")), &p);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Text(), kVerificationFailed);
  EXPECT_EQ(p.ends, 1);
  server_->Answer("/empty200", 200, "");
  EXPECT_TRUE(Download(Record(server_->Url("/empty200"), Signature(""))));
}

TEST_F(PackageTest, PlainHttpIsFetchedWithAWarning) {
  server_->Answer("/T.zip", 200, "package");
  std::string url = server_->PlainUrl("/T.zip");
  auto bytes = Download(Record(url, Signature("package")));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(Messages(LogLevel::kWarn),
            std::vector<std::string>{StrCat("the update download URL ", url, " does not use the `https` protocol")});
}

TEST_F(PackageTest, FollowsRedirectsAndChunkedBodies) {
  server_->Answer("/moved", 307, "", {{"Location", server_->Url("/chunked")}});
  server_->Raw("/chunked", [](auto&, const auto& send) {
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    send("2\r\nde\r\n0\r\n\r\n");
  });
  Pieces p;
  auto bytes = Download(Record(server_->Url("/moved"), Signature("abcde")), &p);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "abcde");
  for (const auto& a : p.announced) EXPECT_FALSE(a);
}

TEST_F(PackageTest, RefusesPackagesOverTheLimit) {
  UpdaterOptions o = Options();
  o.max_package_bytes = 10;
  server_->Answer("/big", 200, std::string(11, 'x'));
  Pieces p;
  auto announced = Download(Record(server_->Url("/big"), "c2ln", "1.0.6", o), &p);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().Text(), "the update package announces 11 bytes, more than the 10 bytes an update may have");
  EXPECT_TRUE(p.lengths.empty());
  server_->Raw("/bigchunks", [](auto&, const auto& send) {
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  });
  auto streamed = Download(Record(server_->Url("/bigchunks"), "c2ln", "1.0.6", o));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Text(), "the update package is larger than the 10 bytes an update may have");
}

TEST_F(PackageTest, AStalledDownloadEnds) {
  UpdaterOptions o = Options();
  o.stall_time = std::chrono::seconds(1);
  server_->Raw("/stall", [this](auto&, const auto& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    server_->Hold(std::chrono::seconds(60));
  });
  Pieces p;
  auto bytes = Download(Record(server_->Url("/stall"), "c2ln", "1.0.6", o), &p);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().Text().find("too slow"), std::string::npos) << bytes.error().Text();
  EXPECT_EQ(p.ends, 0);
}

TEST_F(PackageTest, ABadSignatureDropsThePackage) {
  server_->Answer("/T.zip", 200, "package");
  auto other = Download(Record(server_->Url("/T.zip"), Signature("other package")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), kVerificationFailed);
  auto version = Download(Record(server_->Url("/T.zip"), Signature("package", "version:1.0.7")));
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Text().starts_with("The update was signed for version 1.0.7 but")) << version.error().Text();
}

TEST(AnnouncedSize, ReadsOnlyPlainDecimalNumbers) {
  EXPECT_EQ(AnnouncedSize("42"), 42u);
  EXPECT_EQ(AnnouncedSize("+42"), 42u);
  EXPECT_EQ(AnnouncedSize("0"), 0u);
  EXPECT_EQ(AnnouncedSize("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad : {"", "+", " 42", "4 2", "42 ", "4a", "-1", "++1", "18446744073709551616", "0x10"})
    EXPECT_FALSE(AnnouncedSize(bad)) << bad;
}

}  // namespace
}  // namespace tessary::desktop::updates
