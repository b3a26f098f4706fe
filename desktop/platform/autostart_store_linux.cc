// The XDG autostart entry behind AutostartStore.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/osinfo.h"
#include "backend/platform/process.h"
#include "backend/platform/root.h"
#include "desktop/platform/autostart_store.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::platform {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kRefusedPrefix = "the program path cannot be started at login: ";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// A boolean key, or `fallback` when it is missing or not a boolean (as the
// sessions read it).
bool BoolKey(GKeyFile* file, const char* key, bool fallback) {
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value != FALSE;
}

class XdgAutostartStore final : public AutostartStore {
 public:
  explicit XdgAutostartStore(XdgAutostartOptions options) : options_(std::move(options)) {}

  Result<bool> Enabled() override {
    auto dir = Folder();
    if (!dir) return Fail(dir.error());
    const std::string path = StrCat(*dir, "/", kAutostartFileName);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Fail(SystemError{"open", path, errno}.ToError());
    }
    tessary::platform::Fd owned(fd);
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError{"read", path, errno}.ToError());
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return AutostartEntryEnabled(text);
  }

  Status SetEnabled(bool enabled) override {
    auto dir = Folder();
    if (!dir) return Fail(dir.error());
    const std::string path = StrCat(*dir, "/", kAutostartFileName);
    if (!enabled) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError{"remove", path, errno}.ToError());
      return {};
    }
    auto program = options_.program.empty() ? tessary::platform::OwnExecutablePath() : Result<std::string>(options_.program);
    if (!program) return Fail(program.error());
    auto exec = AutostartExecValue(*program);
    if (!exec) return Fail(exec.error());
    if (auto made = MakeDirs(*dir); !made) return Fail(made.error());
    return ReplaceFile(path, StrCat("[Desktop Entry]\nType=Application\nName=", kAutostartName, "\nExec=", *exec, "\n"));
  }

 private:
  Result<std::string> Folder() const {
    if (!options_.config_home.empty()) return options_.config_home + "/autostart";
    auto config = tessary::platform::UserConfigDir();
    if (!config) return Fail(config.error());
    return *config + "/autostart";
  }

  const XdgAutostartOptions options_;
};

}  // namespace

Result<std::string> AutostartExecValue(std::string_view program) {
  if (program.empty()) return Fail(StrCat(kRefusedPrefix, "it is empty"));
  if (!utf8scan::Valid(program)) return Fail(StrCat(kRefusedPrefix, "it is not valid UTF-8"));
  std::string quoted = "\"";
  for (char c : program) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Fail(StrCat(kRefusedPrefix, "it holds a control character or a line break"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Exec is a string value, whose own escapes are undone before the quoting
  // rules apply: every backslash of the quoting is written twice.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

bool AutostartEntryEnabled(std::string_view text) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  // A file the sessions cannot read is one they do not start.
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return false;
  if (!g_key_file_has_group(file.get(), kGroup)) return false;
  gchar* exec = g_key_file_get_string(file.get(), kGroup, "Exec", nullptr);
  bool has_exec = exec != nullptr && *exec != '\0';
  g_free(exec);
  if (!has_exec) return false;
  return !BoolKey(file.get(), "Hidden", false) && BoolKey(file.get(), "X-GNOME-Autostart-enabled", true);
}

std::unique_ptr<AutostartStore> MakeXdgAutostartStore(XdgAutostartOptions options) {
  return std::make_unique<XdgAutostartStore>(std::move(options));
}

}  // namespace tessary::desktop::platform
