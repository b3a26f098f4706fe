// GLib helpers of the desktop's platform facilities.
#include "desktop/platform/glib_util.h"

namespace tessary::desktop::platform::glib {

std::string ErrorText(const GError* error, std::string_view fallback) {
  if (error == nullptr || error->message == nullptr || *error->message == '\0') return std::string(fallback);
  std::string text = error->message;
  // GDBus puts the remote error's name before its message; the name helps
  // nobody who reads the text.
  constexpr std::string_view kRemotePrefix = "GDBus.Error:";
  if (std::string_view(text).starts_with(kRemotePrefix)) {
    auto end = text.find(": ", kRemotePrefix.size());
    if (end != std::string::npos && end + 2 < text.size()) text.erase(0, end + 2);
  }
  return text;
}

Result<Object<GDBusConnection>> ConnectBus(std::string_view address, GBusType bus) {
  GError* raw = nullptr;
  String found;
  if (address.empty()) {
    found.reset(g_dbus_address_get_for_bus_sync(bus, nullptr, &raw));
    ErrorPtr error(raw);
    if (!found) return Fail(ErrorText(error.get(), "no address for the message bus"));
  }
  const std::string to = found ? std::string(found.get()) : std::string(address);
  raw = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  Object<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(to.c_str(), flags, nullptr, nullptr, &raw));
  ErrorPtr error(raw);
  if (!conn) return Fail(ErrorText(error.get(), "cannot connect to the message bus"));
  g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  return conn;
}

}  // namespace tessary::desktop::platform::glib
