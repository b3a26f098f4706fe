// The desktop channel's writer and error mapping, node side.
#include "backend/cmd/tessary-node/control.h"

#include "backend/cmd/tessary-node/account/store.h"
#include "backend/platform/io.h"

namespace tessary::node {

namespace dc = desktopchannel;

dc::ErrorObject ControlFailure(const Error& e) {
  struct Known {
    const Error& (*sentinel)();
    std::string_view code;
  };
  static constexpr Known kKnown[] = {
      {ErrOutdated, dc::kCodeOutdated},
      {ErrCredentialRejected, dc::kCodeExpired},
      {ErrAlreadyPaired, dc::kCodePaired},
      {ErrKeychainUnavailable, dc::kCodeKeychainUnavailable},
      {ErrSignedOut, dc::kCodeSignedOut},
  };
  for (const auto& k : kKnown)
    if (e.Is(k.sentinel())) return {std::string(k.code), e.Text()};
  if (const auto* remote = e.As<RemoteError>()) return {remote->code, remote->message};
  return {std::string(dc::kCodeFailed), e.Text()};
}

void Control::Send(const dc::Message& m) {
  std::string line = dc::EncodeMessage(m);
  std::lock_guard g(mu_);
  // A short write (a full pipe, a signal) continues the same line before
  // the mutex is released, so lines never interleave.
  (void)platform::WriteAll(fd_, line);
}

}  // namespace tessary::node
