// The node's temp root: the folder `tessary` in the system's temp folder,
// made once at start-up and used only when it is safely ours.
#pragma once

#include <string>
#include <string_view>

namespace tessary::node {

// The temp root's name inside the system temp folder.
inline constexpr std::string_view kTempRootName = "tessary";

// The native path of the temp root: the system temp folder joined with
// `tessary`.
std::string TempRoot();

// Whether the path is itself a folder (a link to one does not count) owned
// by this user, with neither group nor others allowed to write into it.
// The system temp folder is shared by every user; a folder there that
// someone else made first, or may write into, must not become a grant root.
bool OwnedDir(std::string_view native);

// Makes the temp root (mode 0700; an existing folder is fine) and checks it
// with OwnedDir. Gives its computer path, or empty when there is none; it
// never fails otherwise. `base` replaces the system temp folder (tests).
std::string OpenTemp(std::string_view base = {});

}  // namespace tessary::node
