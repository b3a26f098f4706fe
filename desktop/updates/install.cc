#include "desktop/updates/install.h"

#include <cstdlib>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/platform/install_files.h"
#include "desktop/platform/launcher.h"
#include "desktop/updates/package.h"

namespace tessary::desktop::updates {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += StrCat(out.empty() ? "" : " ", p);
  return out;
}

std::optional<std::string> SystemRoot() {
  const char* v = std::getenv("SYSTEMROOT");
  if (v == nullptr || !utf8scan::Valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

PackageKind PackageKindOf(std::string_view b) {
  if (b.starts_with(std::string_view("PK\x03\x04", 4)) || b.starts_with(std::string_view("PK\x05\x06", 4)) ||
      b.starts_with(std::string_view("PK\x07\x08", 4)) || b.starts_with(std::string_view("PK00PK\x03\x04", 8)))
    return PackageKind::kZip;
  if (b.starts_with("MZ")) return PackageKind::kNsis;
  if (b.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::kMsi;
  return PackageKind::kUnknown;
}

std::optional<std::string_view> FileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> ChooseInstaller(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto ext = FileExtension(n);
    if (ext && (*ext == "exe" || *ext == "msi")) return n;
  }
  return std::nullopt;
}

std::string InstallerCommand::ParameterString() const { return Joined(parameters); }

std::vector<std::string> InstallerCommand::Argv() const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), parameters.begin(), parameters.end());
  return argv;
}

InstallerCommand NsisCommand(std::string_view installer, InstallMode mode, bool relaunch,
                             const std::vector<std::string>& program_args,
                             const std::vector<std::string>& installer_args) {
  InstallerCommand c{std::string(installer), {}};
  if (mode == InstallMode::kPassive) c.parameters.emplace_back("/P");
  if (mode == InstallMode::kQuiet) c.parameters.emplace_back("/S");
  c.parameters.emplace_back("/UPDATE");
  if (relaunch) {
    if (mode != InstallMode::kBasicUi) c.parameters.emplace_back("/R");
    c.parameters.emplace_back("/ARGS");
    c.parameters.insert(c.parameters.end(), program_args.begin(), program_args.end());
  }
  c.parameters.insert(c.parameters.end(), installer_args.begin(), installer_args.end());
  return c;
}

InstallerCommand MsiCommand(std::string_view package, InstallMode mode, bool relaunch,
                            const std::vector<std::string>& program_args,
                            const std::vector<std::string>& installer_args,
                            const std::optional<std::string>& system_root) {
  InstallerCommand c{system_root ? *system_root + "\\System32\\msiexec.exe" : std::string("msiexec.exe"), {}};
  c.parameters = {"/i", std::string(package)};
  c.parameters.emplace_back(mode == InstallMode::kQuiet ? "/quiet" : mode == InstallMode::kBasicUi ? "/qb+" : "/passive");
  c.parameters.emplace_back("/promptrestart");
  c.parameters.insert(c.parameters.end(), installer_args.begin(), installer_args.end());
  if (relaunch) {
    c.parameters.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& a : program_args) escaped.push_back(EscapeLaunchArg(a));
    c.parameters.push_back(StrCat("LAUNCHAPPARGS=\"", Joined(escaped), "\""));
  }
  return c;
}

std::string EscapeLaunchArg(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string quoted;
  for (char c : arg) quoted += c == '"' ? std::string("\"\"\"\"") : std::string(1, c);
  if (size_t eq = quoted.find('='); quoted.starts_with('-') && eq != std::string::npos)
    return StrCat(quoted.substr(0, eq), "=\"\"", quoted.substr(eq + 1), "\"\"");
  return StrCat("\"\"", quoted, "\"\"");
}

Status install_update(const UpdateRecord& record, std::string_view bytes) {
  const SelfUpdater& u = *record.updater;
  const UpdaterSettings& s = u.settings();
  if (auto ok = verify_update_package(record, bytes); !ok) return ok;
  PackageKind kind = PackageKindOf(bytes);
  if (kind == PackageKind::kUnknown) return Fail(std::string(kInvalidBinary));

  auto folder = platform::MakeFreshFolder(u.options().temp_dir, StrCat(s.product_name, "-", record.version, "-updater-"));
  if (!folder) return Fail(folder.error());
  std::string installer;
  bool written = false;
  if (kind == PackageKind::kZip) {
    if (auto st = platform::UnpackZip(bytes, *folder); !st) return st;
    auto names = platform::TopLevelFiles(*folder);
    if (!names) return Fail(names.error());
    auto chosen = ChooseInstaller(*names);
    if (!chosen) return Fail(std::string(kNoBinaryInArchive));
    installer = StrCat(*folder, "/", *chosen);
    kind = *FileExtension(*chosen) == "msi" ? PackageKind::kMsi : PackageKind::kNsis;
  } else {
    installer = StrCat(*folder, "/", s.product_name, "-", record.version, "-installer.",
                       kind == PackageKind::kMsi ? "msi" : "exe");
    if (auto st = platform::WriteNewFile(installer, bytes); !st) return st;
    written = true;
  }

  u.Log(LogLevel::kDebug, "running the before-exit action before the installer starts");
  if (u.hooks().before_exit) u.hooks().before_exit();

  constexpr bool kRelaunch = true;
  InstallerCommand cmd = kind == PackageKind::kMsi
                             ? MsiCommand(installer, s.install_mode, kRelaunch, s.program_args, s.installer_args,
                                          SystemRoot())
                             : NsisCommand(installer, s.install_mode, kRelaunch, s.program_args, s.installer_args);
  u.Log(LogLevel::kDebug, StrCat("starting the installer ", cmd.program, " with ", cmd.ParameterString()));
  auto started = platform::LaunchDetached(cmd.Argv());
  if (!started) {
    if (written) (void)platform::RemoveFile(installer);
    return Fail(started.error());
  }
  if (u.hooks().end_process) u.hooks().end_process();
  return {};
}

}  // namespace tessary::desktop::updates
