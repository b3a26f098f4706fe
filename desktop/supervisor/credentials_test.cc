// Device credentials: the cache and keep rules on an in-memory keychain, the
// account params, the account file, and the same road through a real
// gnome-keyring on a private bus (locked, and with no Secret Service at all),
// last with the real node paired through the devcloud, whose pairing
// survives a keychain that went away.
#include "desktop/supervisor/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/platform/bus_testing.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using framework::Json;
using testing::Desktop;
using testing::MemoryStore;

constexpr std::string_view kSite = "https://site.example";
constexpr std::string_view kService = "Tessary desktop";

struct MemoryNode {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<testing::CaptureSink> log = testing::CaptureSink::Install();
  tessary::platform::testing::TempTree tmp;
  Node node{NodePaths{.server_url = std::string(kSite),
                      .data_dir = tmp.At("data/node"),
                      .account_file = tmp.At("data/node/account")},
            "", NodeOptions{.open_keychain = testing::OpenMemory(store)}};

  std::optional<std::string> Secret() const { return store->Secret(kService, kSite); }
  size_t Logged(std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : log->Records()) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST(DeviceCredentials, TheCacheAnswersUntilForcedAndAFailedReadEmptiesIt) {
  MemoryNode m;
  m.store->Put(std::string(kService), std::string(kSite), R"({"alice":"t1"})");
  EXPECT_EQ(read_device_credentials(m.node, false), DeviceCredentials({{"alice", "t1"}}));
  m.store->Put(std::string(kService), std::string(kSite), R"({"alice":"t2"})");
  EXPECT_EQ(read_device_credentials(m.node, false), DeviceCredentials({{"alice", "t1"}}));
  EXPECT_EQ(m.store->Calls("read"), 1);
  EXPECT_EQ(read_device_credentials(m.node, true), DeviceCredentials({{"alice", "t2"}}));

  m.store->FailNext("read", "the keyring said no");
  EXPECT_EQ(read_device_credentials(m.node, true), std::nullopt);
  EXPECT_FALSE(m.node.credential_cache.Get());
  ASSERT_EQ(m.Logged(kReadCredentialsFailed), 1u);
  EXPECT_EQ(m.log->Records().back().message, "read the device credentials from the keychain: the keyring said no");
  EXPECT_EQ(m.log->Records().back().target, kLogTarget);
  // The next read goes to the store again.
  EXPECT_EQ(read_device_credentials(m.node, false), DeviceCredentials({{"alice", "t2"}}));
  EXPECT_EQ(m.store->Calls("read"), 4);

  // A secret that is not a map of texts reads as an empty map, silently.
  for (const char* bad : {"not json", R"({"alice":1})", "[]", R"({"a":"b"} x)"}) {
    m.store->Put(std::string(kService), std::string(kSite), bad);
    EXPECT_EQ(read_device_credentials(m.node, true), DeviceCredentials()) << bad;
  }
  EXPECT_EQ(m.Logged(kReadCredentialsFailed), 1u);
  // The next keep replaces it with a valid map.
  keep_device_credential(m.node, "alice", "t3");
  EXPECT_EQ(m.Secret(), R"({"alice":"t3"})");
}

TEST(DeviceCredentials, KeepingAddsReplacesAndRemovesTokens) {
  MemoryNode m;
  keep_device_credential(m.node, "bob", "tb");
  keep_device_credential(m.node, "alice", "ta");
  EXPECT_EQ(m.Secret(), R"({"alice":"ta","bob":"tb"})");
  keep_device_credential(m.node, "alice", "ta2");
  EXPECT_EQ(m.Secret(), R"({"alice":"ta2","bob":"tb"})");
  keep_device_credential(m.node, "alice", "");
  EXPECT_EQ(m.Secret(), R"({"bob":"tb"})");
  // The last token takes the entry with it; an entry already gone counts
  // as removed.
  keep_device_credential(m.node, "bob", "");
  EXPECT_EQ(m.Secret(), std::nullopt);
  EXPECT_EQ(m.node.credential_cache.Get(), DeviceCredentials());
  keep_device_credential(m.node, "bob", "");
  EXPECT_EQ(m.Logged(kKeepCredentialFailed), 0u);
  EXPECT_FALSE(m.node.keychain_failure.Get());
  EXPECT_EQ(m.store->Calls("read"), 1);  // the cache served every later keep
}

TEST(DeviceCredentials, AFailedKeepIsLoggedAndKeptOnlyForANewToken) {
  MemoryNode m;
  keep_device_credential(m.node, "alice", "ta");

  m.store->FailNext("write", "write refused");
  keep_device_credential(m.node, "bob", "tb");
  EXPECT_EQ(m.node.keychain_failure.Get(), "write refused");
  EXPECT_EQ(m.node.credential_cache.Get(), DeviceCredentials({{"alice", "ta"}}));
  EXPECT_EQ(m.Secret(), R"({"alice":"ta"})");
  EXPECT_EQ(m.log->Records().back().message, "keep the device credential in the keychain: write refused");

  // A removal that fails: logged, the failure text stays what it was.
  m.store->FailNext("delete", "delete refused");
  keep_device_credential(m.node, "alice", "");
  EXPECT_EQ(m.node.keychain_failure.Get(), "write refused");
  EXPECT_EQ(m.Secret(), R"({"alice":"ta"})");
  EXPECT_EQ(m.node.credential_cache.Get(), DeviceCredentials({{"alice", "ta"}}));

  // A store that cannot be read keeps nothing.
  m.store->FailNext("read", "locked");
  read_device_credentials(m.node, true);
  m.store->FailNext("read", "locked");
  keep_device_credential(m.node, "carol", "tc");
  EXPECT_EQ(m.node.keychain_failure.Get(), kKeychainNotRead);
  EXPECT_EQ(m.log->Records().back().message, "keep the device credential in the keychain: the keychain could not be read");
  EXPECT_EQ(m.Secret(), R"({"alice":"ta"})");
}

TEST(DeviceCredentials, AccountParams) {
  MemoryNode m;
  EXPECT_EQ(account_params(m.node, false).dump(), R"({"account":""})");
  EXPECT_EQ(m.store->Calls("read"), 0);

  m.node.signed_in_account.Set("alice");
  EXPECT_EQ(account_params(m.node, false).dump(), R"({"account":"alice","token":""})");
  m.store->Put(std::string(kService), std::string(kSite), R"({"alice":"ta","bob":"tb"})");
  EXPECT_EQ(account_params(m.node, false).dump(), R"({"account":"alice","token":""})");  // cached
  EXPECT_EQ(account_params(m.node, true).dump(), R"({"account":"alice","token":"ta"})");
  m.store->FailNext("read", "locked");
  EXPECT_EQ(account_params(m.node, true).dump(), R"({"account":"alice","token":"","unavailable":true})");
}

TEST(DeviceCredentials, AStoreThatCannotBeSetUpStaysUnavailable) {
  auto log = testing::CaptureSink::Install();
  int opened = 0;
  Node node(NodePaths{.server_url = std::string(kSite)}, "alice", NodeOptions{.open_keychain = [&] {
              ++opened;
              return Result<std::unique_ptr<platform::CredentialStore>>(
                  Fail(Error::Wrap(platform::ErrKeychainUnavailable(), "no session bus")));
            }});
  EXPECT_EQ(account_params(node, false).dump(), R"({"account":"alice","token":"","unavailable":true})");
  keep_device_credential(node, "alice", "ta");
  EXPECT_EQ(read_device_credentials(node, true), std::nullopt);
  EXPECT_EQ(opened, 1);
  auto setup = node.keychain.Store();
  ASSERT_FALSE(setup);
  EXPECT_TRUE(setup.error().Is(platform::ErrKeychainUnavailable()));
  EXPECT_EQ(keychain_unavailable_store_error(setup.error()).dump(),
            R"({"code":"keychain_unavailable","message":"the system keychain is unavailable, so this computer cannot keep its sign-in: keychain unavailable: no session bus"})");
  EXPECT_EQ(keychain_unavailable_error("x").dump(),
            R"({"code":"keychain_unavailable","message":"the system keychain is unavailable, so this computer cannot keep its sign-in: x"})");
  EXPECT_EQ(log->Records().front().message,
            "read the device credentials from the keychain: keychain unavailable: no session bus");
}

TEST(AccountFile, RememberedThroughATemporarySiblingAndForgotten) {
  MemoryNode m;
  const auto file = m.node.paths.account_file;
  remember_account(m.node, "alice");
  EXPECT_EQ(m.node.signed_in_account.Get(), "alice");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alice");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remember_account(m.node, "bob");
  EXPECT_EQ(read_account_file(file), "bob");
  // Only the file itself is left in its folder: no temporary sibling.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  remember_account(m.node, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(m.node.signed_in_account.Get(), "");
  remember_account(m.node, "");  // a missing file is no failure
  EXPECT_EQ(m.Logged(kRememberAccountFailed), 0u);

  // A folder in the file's place: logged, and the account changes anyway.
  std::filesystem::create_directories(file / "sub");
  remember_account(m.node, "carol");
  EXPECT_EQ(m.Logged(kRememberAccountFailed), 1u);
  EXPECT_EQ(m.node.signed_in_account.Get(), "carol");
}

TEST(AccountFile, ReadTrimmedOrEmpty) {
  tessary::platform::testing::TempTree tmp;
  const std::string file = tmp.At("account");
  EXPECT_EQ(read_account_file(file), "");
  for (auto [content, want] : std::vector<std::pair<std::string, std::string>>{
           {" \t alice \r\n", "alice"}, {"a b", "a b"}, {"  \n", ""}, {"al\xffice", ""}}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(read_account_file(file), want) << content;
  }
}

// ---- against a real keyring -----------------------------------------------------------

struct KeyringNode {
  tessary::platform::testing::TempTree tmp;
  platform::testing::TestBus bus = platform::testing::TestBus::Start(tmp.Path()).value();
  std::unique_ptr<platform::testing::SessionBusEnvironment> env =
      platform::testing::SessionBusEnvironment::Enter(bus.Address()).value();
  std::shared_ptr<testing::CaptureSink> log = testing::CaptureSink::Install();
  // The program's own keychain: the Secret Service.
  Node node{NodePaths{.server_url = std::string(kSite)}, "alice"};
};

TEST(KeyringCredentials, StoreReadReplaceRemove) {
  KeyringNode k;
  auto keyring = platform::testing::GnomeKeyring::Start(k.bus, k.tmp.At("keyring"), "pw").value();
  EXPECT_EQ(read_device_credentials(k.node, true), DeviceCredentials());
  keep_device_credential(k.node, "alice", "ta");
  keep_device_credential(k.node, "bob", "tb");
  keep_device_credential(k.node, "alice", "ta2");
  EXPECT_EQ(keyring.DefaultCollectionItems().value(), 1u);
  // A new run reads what this one kept.
  Node next(NodePaths{.server_url = std::string(kSite)}, "alice");
  EXPECT_EQ(read_device_credentials(next, false), DeviceCredentials({{"alice", "ta2"}, {"bob", "tb"}}));
  EXPECT_EQ(account_params(next, false).dump(), R"({"account":"alice","token":"ta2"})");

  keep_device_credential(k.node, "alice", "");
  keep_device_credential(k.node, "bob", "");
  EXPECT_EQ(keyring.DefaultCollectionItems().value(), 0u);
  EXPECT_EQ(read_device_credentials(next, true), DeviceCredentials());
  EXPECT_TRUE(k.log->Records().empty());
}

TEST(KeyringCredentials, ALockedCollectionIsAFailureNotAnEmptyMap) {
  KeyringNode k;
  auto keyring = platform::testing::GnomeKeyring::Start(k.bus, k.tmp.At("keyring"), "pw").value();
  keep_device_credential(k.node, "alice", "ta");
  ASSERT_TRUE(keyring.LockDefaultCollection());

  EXPECT_EQ(read_device_credentials(k.node, true), std::nullopt);
  EXPECT_EQ(account_params(k.node, true).dump(), R"({"account":"alice","token":"","unavailable":true})");
  ASSERT_FALSE(k.log->Records().empty());
  EXPECT_TRUE(k.log->Records().front().message.starts_with(kReadCredentialsFailed));
  // Nothing was dropped: the item is still there.
  EXPECT_EQ(keyring.DefaultCollectionItems().value(), 1u);
}

TEST(KeyringCredentials, NoSecretServiceIsKeychainUnavailable) {
  KeyringNode k;
  EXPECT_EQ(account_params(k.node, false).dump(), R"({"account":"alice","token":"","unavailable":true})");
  auto setup = k.node.keychain.Store();
  ASSERT_FALSE(setup);
  EXPECT_TRUE(setup.error().Is(platform::ErrKeychainUnavailable())) << setup.error().Text();
  keep_device_credential(k.node, "alice", "ta");
  EXPECT_EQ(k.node.keychain_failure.Get(), kKeychainNotRead);
}

std::function<bool(const std::string&)> InState(std::string state) {
  return [state = "\"state\":\"" + state + "\""](const std::string& payload) {
    return payload.find(state) != std::string::npos;
  };
}

TEST(KeyringCredentials, AKeychainThatWentAwayKeepsThePairingOfTheRealNode) {
  auto log = testing::CaptureSink::Install();
  tessary::platform::testing::TempTree tmp;
  auto bus = platform::testing::TestBus::Start(tmp.At("")).value();
  auto session = platform::testing::SessionBusEnvironment::Enter(bus.Address()).value();
  auto keyring = platform::testing::GnomeKeyring::Start(bus, tmp.At("keyring"), "pw").value();
  auto cloud = testing::DevCloud::Start(tmp.At("devcloud.log")).value();
  auto options = [&](Desktop& desktop) {
    NodeOptions o = desktop.Options(testing::NodeBinary());
    o.child_environment.push_back("TESSARY_CONTENT_ORIGIN=" + cloud->Origin());
    return o;  // the Secret Service
  };
  std::string device;
  {
    Desktop desktop(tmp.At("desktop"));
    std::filesystem::create_directories(desktop.DataDir() / "node");
    std::ofstream(desktop.DataDir() / "node" / "account") << "alice";
    ASSERT_TRUE(start_node_with(desktop.app(), cloud->Origin(), options(desktop)));
    ASSERT_TRUE(desktop.WaitForStatus(InState("unpaired")));
    auto paired = node_request(desktop.app(), "pair", {{"code", cloud->NewCode().value()}});
    ASSERT_TRUE(paired) << paired.error().dump();
    device = (*paired)["device_id"].get<std::string>();
    EXPECT_EQ(keyring.DefaultCollectionItems().value(), 1u);
  }

  // The next run finds no Secret Service: the node is told the keychain is
  // unavailable and keeps its device instead of dropping the pairing.
  keyring.Stop();
  Desktop desktop(tmp.At("desktop"));
  ASSERT_TRUE(start_node_with(desktop.app(), cloud->Origin(), options(desktop)));
  auto status = desktop.WaitForStatus(InState("keychain_unavailable"));
  ASSERT_TRUE(status);
  EXPECT_EQ(Json::parse(*status)["device_id"], device);
  EXPECT_TRUE(log->WaitFor(kReadCredentialsFailed));
  auto setup = desktop.node()->keychain.Store();
  ASSERT_FALSE(setup);
  EXPECT_TRUE(setup.error().Is(platform::ErrKeychainUnavailable()));
}

}  // namespace
}  // namespace tessary::desktop::supervisor
