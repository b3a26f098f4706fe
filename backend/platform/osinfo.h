// Facts about this machine and its user that the node reports or builds its
// folders from: the operating system's description, the host name, the
// architecture name, and the per-user configuration, cache and home folders.
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::platform {

// A one-line description of the running system, e.g.
// "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)".
std::string OSVersion();

// The distribution's display name from the text of an os-release file: the
// value of PRETTY_NAME with its shell quoting removed; empty when absent.
std::string PrettyNameFromOSRelease(std::string_view text);

// OSVersion from its two parts: "Linux" stands in for an empty name, and the
// kernel part is left out when the release is empty.
std::string DescribeOS(std::string_view pretty_name, std::string_view kernel_release);

// The host name as the system reports it; empty when it cannot be read.
std::string HostName();

// The architecture name that peers expect: "amd64" on x86-64.
std::string_view Arch();

// The key under which a download made for this machine is published: the
// platform name and the architecture joined by "-", e.g. "linux-amd64".
std::string ArchiveKey();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
Result<std::string> UserCacheDir();
// $HOME when set, else the home folder of the user's account entry.
Result<std::string> UserHomeDir();

// Raises the soft limit of open descriptors to the hard limit: a folder
// walk holds one descriptor a level, and many requests walk at once.
void RaiseOpenFileLimit();

}  // namespace tessary::platform
