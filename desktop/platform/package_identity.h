// The program's package identity: the package family name when the program
// runs as an installed package with an identity the system vouches for, and
// none otherwise. Whether it is present chooses, all over the desktop
// program, between the packaged way of doing a thing and the plain one.
//
// Linux has no package identities of this kind (no package container gives
// a running program one), so the system's identity always answers none and
// every packaged branch runs only against a test identity. Query asks the
// system each time it is called; the shell keeps the first answer for the
// life of the process. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tessary::desktop::platform {

class PackageIdentity {
 public:
  virtual ~PackageIdentity() = default;
  // The package family name, or nullopt when the program is not packaged.
  virtual std::optional<std::string> Query() = 0;
};

// The system's answer.
std::shared_ptr<PackageIdentity> SystemPackageIdentity();

}  // namespace tessary::desktop::platform
