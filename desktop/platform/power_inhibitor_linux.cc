// logind's Inhibit behind PowerInhibitor.
#include <gio/gunixfdlist.h>

#include <utility>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/root.h"
#include "desktop/platform/glib_util.h"
#include "desktop/platform/power_inhibitor.h"

namespace tessary::desktop::platform {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kWhat = "idle";
constexpr const char* kMode = "block";
constexpr std::string_view kFailurePrefix = "ask logind to keep the computer awake: ";

class LogindInhibitor final : public PowerInhibitor {
 public:
  explicit LogindInhibitor(LogindInhibitorOptions options) : options_(std::move(options)) {}

  Status Acquire() override {
    if (hold_) return {};
    auto conn = glib::ConnectBus(options_.bus_address, G_BUS_TYPE_SYSTEM);
    if (!conn) return Fail(Error::Prefix(kFailurePrefix, conn.error()));
    // The hold outlives the connection: it is the descriptor alone.
    auto hold = Inhibit(conn->get());
    g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
    if (!hold) return Fail(hold.error());
    hold_ = std::move(*hold);
    return {};
  }

  void Release() override { hold_.reset(); }

  bool Held() const override { return static_cast<bool>(hold_); }

 private:
  Result<tessary::platform::Fd> Inhibit(GDBusConnection* conn) const {
    const std::string who(kInhibitorWho);
    GUnixFDList* raw_fds = nullptr;
    GError* raw = nullptr;
    glib::Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        conn, kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", kWhat, who.c_str(), options_.reason.c_str(), kMode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options_.call_timeout.count()), nullptr, &raw_fds, nullptr, &raw));
    glib::Object<GUnixFDList> fds(raw_fds);
    glib::ErrorPtr error(raw);
    if (!reply) return Fail(StrCat(kFailurePrefix, glib::ErrorText(error.get())));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
      return Fail(StrCat(kFailurePrefix, "logind sent no descriptor"));
    // A duplicate with close-on-exec set, so no child keeps the hold alive.
    raw = nullptr;
    int fd = g_unix_fd_list_get(fds.get(), index, &raw);
    glib::ErrorPtr dup_error(raw);
    if (fd < 0) return Fail(StrCat(kFailurePrefix, glib::ErrorText(dup_error.get())));
    return tessary::platform::Fd(fd);
  }

  const LogindInhibitorOptions options_;
  tessary::platform::Fd hold_;
};

}  // namespace

std::unique_ptr<PowerInhibitor> MakeLogindInhibitor(LogindInhibitorOptions options) {
  return std::make_unique<LogindInhibitor>(std::move(options));
}

}  // namespace tessary::desktop::platform
