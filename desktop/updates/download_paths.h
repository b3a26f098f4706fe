// Paths and file names as the downloads compare and build them: path
// equality (the rules of this system, and the Windows rules that the page's
// paths were first written for), the last component of a path, the page's
// rule for a plain file name, and a name's stem and extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::desktop::updates {

// Two paths are equal when their components are equal one by one. Only "/"
// separates (a back-slash is an ordinary character); a leading "/" is the
// root; repeated separators, a trailing separator and "." components after
// the first do not count; every component compares byte for byte.
bool paths_equal(std::string_view a, std::string_view b);

// The same on Windows rules: either slash separates; a drive letter ("c:")
// compares without regard to case; every other component (a server, a share,
// a name) compares exactly, case included; the long form ("\\?\C:\a") and
// the plain form of one path are different paths.
bool windows_paths_equal(std::string_view a, std::string_view b);

// The last component of a path when it names something: not for a bare
// root, "", "." or a path that ends in "..". A trailing separator or "."
// component does not count ("/a/b/." gives "b").
std::optional<std::string> last_component(std::string_view path);

// Whether `name` is one plain file name on the rules of every system the
// page runs on: as a Windows path its last component exists and is the whole
// name. Refuses "", ".", "..", a "/" or "\" anywhere, and a leading drive
// ("C:x.txt"); takes "notes." and "...".
bool is_plain_file_name(std::string_view name);

// A file name split at its last dot, as text (invalid UTF-8 becomes U+FFFD).
// A name without a dot, or whose only dot comes first (".profile"), has no
// extension; a name ending in a dot has the empty one.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_file_name(std::string_view name);

}  // namespace tessary::desktop::updates
