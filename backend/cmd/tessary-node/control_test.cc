// The node's error mapping onto the desktop channel's error object: the
// order of its tests.
#include "backend/cmd/tessary-node/control.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/cmd/tessary-node/account/store.h"

namespace tessary::node {
namespace {

TEST(ControlFailure, FirstMatchWins) {
  Error remote = RemoteError{"not_shared", "the path is not in a shared folder"}.ToError();
  struct Case {
    Error err;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {ErrOutdated(), "outdated", "desktop app outdated"},
      {Error::Wrap(ErrCredentialRejected(), "401"), "expired", "device credential rejected: 401"},
      {ErrAlreadyPaired(), "paired", "already paired"},
      {ErrKeychainUnavailable(), "keychain_unavailable", "the system keychain is unavailable"},
      {ErrSignedOut(), "signed_out", "no account is signed in on this computer"},
      {remote, "not_shared", "the path is not in a shared folder"},
      {Error::Prefix("stat", remote), "not_shared", "the path is not in a shared folder"},
      {Error::New("boom"), "failed", "boom"},
      // An error that is both: the earlier test wins.
      {Error::Wrapping("both", {remote, ErrSignedOut()}), "signed_out", "both"},
      {Error::Wrapping("both", {ErrCredentialRejected(), ErrOutdated()}), "outdated", "both"},
  };
  for (const auto& c : cases) {
    desktopchannel::ErrorObject e = ControlFailure(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.Text();
    EXPECT_EQ(e.message, c.message) << c.err.Text();
  }
}

}  // namespace
}  // namespace tessary::node
