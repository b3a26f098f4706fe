// Installing a verified update package: the signature checked once more,
// the package's kind told by its first bytes, the installer written (or a
// zip unpacked) into a fresh owner-only folder of the temp folder, the
// before-exit action run (it stops the node child), the installer started
// detached with its exact command line, and the program ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/updater.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kInvalidBinary = "invalid updater binary format";
inline constexpr std::string_view kNoBinaryInArchive = "binary for the current target not found in the archive";

enum class PackageKind { kUnknown, kZip, kNsis, kMsi };

// By the first bytes: a zip local, empty or spanned header (or the spanned
// marker before a local header), "MZ", or the compound-file signature.
PackageKind PackageKindOf(std::string_view bytes);

// The extension of a file name: after its last dot, none when the name has
// no dot or only a leading one.
std::optional<std::string_view> FileExtension(std::string_view name);

// The installer of an unpacked zip: the first name (of names in byte order)
// whose extension is exactly "exe" or "msi".
std::optional<std::string> ChooseInstaller(const std::vector<std::string>& names);

struct InstallerCommand {
  std::string program;
  std::vector<std::string> parameters;

  // The parameters joined with single spaces.
  std::string ParameterString() const;
  // program, then the parameters: what is executed.
  std::vector<std::string> Argv() const;
};

// An NSIS-type installer: the mode's switch, "/UPDATE", and with relaunch
// "/R" (not in basic-UI mode), "/ARGS" and the program's arguments as they
// are; then the extra installer arguments.
InstallerCommand NsisCommand(std::string_view installer, InstallMode mode, bool relaunch,
                             const std::vector<std::string>& program_args,
                             const std::vector<std::string>& installer_args);

// A Windows Installer package through msiexec (under `system_root` when
// given): "/i", the package, the mode's switch, "/promptrestart", the extra
// arguments, and with relaunch AUTOLAUNCHAPP and LAUNCHAPPARGS.
InstallerCommand MsiCommand(std::string_view package, InstallMode mode, bool relaunch,
                            const std::vector<std::string>& program_args,
                            const std::vector<std::string>& installer_args,
                            const std::optional<std::string>& system_root);

// One program argument escaped for the LAUNCHAPPARGS value.
std::string EscapeLaunchArg(std::string_view arg);

// The install of the self-update path. Returns only on failure, or when
// the updater's end_process hook returns (tests); a failure after the
// installer file was written deletes the file (the folder stays).
Status install_update(const UpdateRecord& record, std::string_view bytes);

}  // namespace tessary::desktop::updates
