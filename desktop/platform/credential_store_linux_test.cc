// The credential store against a real gnome-keyring on a private bus.
#include "desktop/platform/credential_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>


#include "backend/platform/root_testing.h"
#include "desktop/platform/env_testing.h"
#include "desktop/platform/bus_testing.h"

namespace tessary::desktop::platform {
namespace {

constexpr std::string_view kService = "Tessary desktop";
constexpr std::string_view kOrigin = "https://tessary.example";
constexpr std::string_view kLocalOrigin = "http://127.0.0.1:8080";

// A private session bus with a keyring on it, its login collection unlocked.
struct KeyringFixture {
  tessary::platform::testing::TempTree tmp;
  testing::TestBus bus = testing::TestBus::Start(tmp.Path()).value();
  testing::GnomeKeyring keyring = testing::GnomeKeyring::Start(bus, tmp.At("keyring"), "test password").value();
  std::unique_ptr<testing::SessionBusEnvironment> env = testing::SessionBusEnvironment::Enter(bus.Address()).value();

  std::unique_ptr<CredentialStore> Store() const {
    auto store = OpenSecretServiceStore();
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    return std::move(store.value());
  }
};

TEST(SecretServiceStore, StoresReplacesAndRemoves) {
  KeyringFixture f;
  auto store = f.Store();

  auto missing = store->Read(kService, kOrigin);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNoCredential())) << missing.error().Text();

  const std::string first = "{\"acct-1\":\"tok\xC3\xA9n-1\",\"acct-2\":\"t2\"}";
  ASSERT_TRUE(store->Write(kService, kOrigin, first).has_value());
  EXPECT_EQ(store->Read(kService, kOrigin).value(), first);

  // Replacing keeps one item, and another user of the same service is a
  // credential of its own.
  ASSERT_TRUE(store->Write(kService, kOrigin, "second").has_value());
  ASSERT_TRUE(store->Write(kService, kLocalOrigin, "other").has_value());
  EXPECT_EQ(store->Read(kService, kOrigin).value(), "second");
  EXPECT_EQ(store->Read(kService, kLocalOrigin).value(), "other");
  EXPECT_EQ(f.keyring.DefaultCollectionItems().value(), 2u);

  // A second store (as after a restart of the program) reads what is kept.
  EXPECT_EQ(f.Store()->Read(kService, kOrigin).value(), "second");

  ASSERT_TRUE(store->Delete(kService, kOrigin).has_value());
  EXPECT_TRUE(store->Read(kService, kOrigin).error().Is(ErrNoCredential()));
  auto again = store->Delete(kService, kOrigin);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrNoCredential()));
  EXPECT_EQ(store->Read(kService, kLocalOrigin).value(), "other");

  // Every operation closed its session, though the bus connection stays.
  EXPECT_EQ(f.keyring.OpenSessions().value(), 0u);
}

TEST(SecretServiceStore, OperationsFromSeveralThreadsAtOnce) {
  KeyringFixture f;
  auto store = f.Store();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string user = "https://site-" + std::to_string(t) + ".example";
        for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
          const std::string secret = user + "#" + std::to_string(r);
          if (auto w = store->Write(kService, user, secret); !w) failures[t] = w.error().Text();
          else if (auto got = store->Read(kService, user); !got || *got != secret)
            failures[t] = got ? "read back " + *got : got.error().Text();
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(f.keyring.DefaultCollectionItems().value(), static_cast<size_t>(kThreads));
}

TEST(SecretServiceStore, LockedCollectionIsAFailureNotAMissingCredential) {
  KeyringFixture f;
  auto store = f.Store();
  ASSERT_TRUE(store->Write(kService, kOrigin, "kept").has_value());
  ASSERT_TRUE(f.keyring.LockDefaultCollection().has_value());
  ASSERT_TRUE(f.keyring.DefaultCollectionLocked().value());

  // Nobody can answer the unlock prompt on this bus, so the item stays
  // locked: the read fails, and never as "no such credential".
  auto read = store->Read(kService, kOrigin);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrKeychainLocked())) << read.error().Text();
  EXPECT_FALSE(read.error().Is(ErrNoCredential()));

  // Neither replacing nor removing gets past the lock; a removal is never
  // answered as "no such credential" either, which a caller would take for
  // a credential already gone.
  EXPECT_FALSE(store->Write(kService, kOrigin, "replaced").has_value());
  auto removed = store->Delete(kService, kOrigin);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().Is(ErrKeychainLocked())) << removed.error().Text();
  EXPECT_TRUE(f.keyring.DefaultCollectionLocked().value());
  EXPECT_EQ(f.keyring.DefaultCollectionItems().value(), 1u);
}

TEST(SecretServiceStore, NoSecretServiceIsUnavailable) {
  tessary::platform::testing::TempTree tmp;
  auto bus = testing::TestBus::Start(tmp.Path()).value();
  {
    // No session bus at all.
    testing::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.At("no-bus"));
    auto store = OpenSecretServiceStore();
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Is(ErrKeychainUnavailable())) << store.error().Text();
  }
  auto env = testing::SessionBusEnvironment::Enter(bus.Address()).value();
  {
    // A bus on which nothing offers the Secret Service.
    auto store = OpenSecretServiceStore();
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Is(ErrKeychainUnavailable())) << store.error().Text();
  }

  // A keyring that goes away after the store was opened: every operation
  // fails as unavailable, a read never as a missing credential.
  auto keyring = testing::GnomeKeyring::Start(bus, tmp.At("keyring"), "pw").value();
  auto store = OpenSecretServiceStore().value();
  ASSERT_TRUE(store->Write(kService, kOrigin, "x").has_value());
  keyring.Stop();
  auto read = store->Read(kService, kOrigin);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrKeychainUnavailable())) << read.error().Text();
  EXPECT_TRUE(store->Write(kService, kOrigin, "y").error().Is(ErrKeychainUnavailable()));
  EXPECT_TRUE(store->Delete(kService, kOrigin).error().Is(ErrKeychainUnavailable()));
}

}  // namespace
}  // namespace tessary::desktop::platform
