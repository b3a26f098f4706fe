// Desktop info and the package identity: the exact object, the identity
// asked once however many threads ask, and the folders that follow from it.
#include "desktop/shell/package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "desktop/config/config.h"
#include "desktop/framework/fake/fake.h"

namespace tessary::desktop::shell {
namespace {

using framework::UserFolder;
using framework::fake::FakeApp;

class CountingIdentity final : public platform::PackageIdentity {
 public:
  explicit CountingIdentity(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> Query() override {
    ++queries;
    return name_;
  }
  std::atomic<int> queries = 0;

 private:
  std::optional<std::string> name_;
};

framework::XdgEnvironment Folders() {
  return framework::XdgEnvironment{.home = "/home/u", .state_home = "/var/state/u", .runtime_dir = "relative/run"};
}

std::shared_ptr<FakeApp> Open(std::shared_ptr<platform::PackageIdentity> identity,
                              framework::XdgEnvironment folders = Folders()) {
  auto app = FakeApp::Create(
      config::BuildContext(config::Deployment{.site_origin = "https://site.example"}), {},
      framework::fake::FakeOptions{.folders = std::move(folders)});
  app->Manage(std::make_shared<Package>(std::move(identity)));
  return app;
}

TEST(PackageTest, DesktopInfoUnpackagedAndPackaged) {
  auto plain = Open(std::make_shared<CountingIdentity>(std::nullopt));
  EXPECT_EQ(framework::ToJsonText(DesktopInfoValue(*plain)),
            R"({"contract":4,"store":false,"update":"self","version":"1.0.5"})");
  EXPECT_TRUE(DesktopInfoValue(*plain)["contract"].is_number_integer());
  plain->Shutdown();

  auto packaged = Open(std::make_shared<CountingIdentity>("Tessary_8wekyb3d8bbwe"));
  EXPECT_EQ(framework::ToJsonText(DesktopInfoValue(*packaged)),
            R"({"contract":4,"store":true,"update":"self","version":"1.0.5"})");
  packaged->Shutdown();
}

TEST(PackageTest, TheIdentityIsAskedOnceWhateverAsks) {
  auto identity = std::make_shared<CountingIdentity>("Tessary_x");
  auto app = Open(identity);
  std::latch go(8);
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&] {
      go.arrive_and_wait();
      EXPECT_EQ(PackageFamilyName(*app), "Tessary_x");
    });
  for (auto& t : users) t.join();
  DesktopInfoValue(*app);
  EXPECT_EQ(identity->queries, 1);
  app->Shutdown();
}

TEST(PackageTest, LogAndCacheFoldersFollowTheIdentity) {
  auto plain = Open(std::make_shared<CountingIdentity>(std::nullopt));
  EXPECT_EQ(PackageCacheDir(*plain).value(), std::nullopt);
  EXPECT_EQ(AppLogDir(*plain).value(), "/var/state/u/com.tessary.tessary/logs");
  EXPECT_EQ(plain->Folder(UserFolder::kConfig).value(), "/home/u/.config/com.tessary.tessary");
  EXPECT_EQ(plain->Folder(UserFolder::kData).value(), "/home/u/.local/share/com.tessary.tessary");
  EXPECT_EQ(plain->Folder(UserFolder::kCache).value(), "/home/u/.cache/com.tessary.tessary");
  EXPECT_EQ(plain->Folder(UserFolder::kDownloads).value(), "/home/u/Downloads");
  EXPECT_FALSE(plain->Folder(UserFolder::kRuntime));  // not an absolute path
  plain->Shutdown();

  auto packaged = Open(std::make_shared<CountingIdentity>("Tessary_x"));
  EXPECT_EQ(PackageCacheDir(*packaged).value(), "/home/u/.local/share/Packages/Tessary_x/LocalCache");
  EXPECT_EQ(AppLogDir(*packaged).value(), "/home/u/.local/share/Packages/Tessary_x/LocalCache/logs");
  packaged->Shutdown();

  auto homeless = Open(std::make_shared<CountingIdentity>("Tessary_x"), framework::XdgEnvironment{});
  EXPECT_FALSE(PackageCacheDir(*homeless));
  EXPECT_FALSE(AppLogDir(*homeless));
  homeless->Shutdown();
}

}  // namespace
}  // namespace tessary::desktop::shell
