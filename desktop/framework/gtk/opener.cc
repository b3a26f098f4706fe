// Opening and revealing through GIO and the session bus.
#include "desktop/framework/gtk/opener.h"

#include <gio/gio.h>

#include <string>

#include "backend/pkg/errors/strcat.h"
#include "desktop/platform/glib_util.h"

namespace tessary::desktop::framework::gtk {

namespace glib = platform::glib;

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

Result<std::string> FileUri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  glib::String uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  glib::ErrorPtr error(raw);
  if (!uri) return Fail(StrCat(path.string(), ": ", glib::ErrorText(error.get())));
  return std::string(uri.get());
}

Status Launch(const std::string& uri) {
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  glib::ErrorPtr error(raw);
  if (!ok) return Fail(glib::ErrorText(error.get(), "no program opens it"));
  return {};
}

}  // namespace

Status GioOpener::OpenUrl(std::string_view url) { return Launch(std::string(url)); }

Status GioOpener::OpenPath(const std::filesystem::path& path) {
  auto uri = FileUri(path);
  if (!uri) return Fail(uri.error());
  return Launch(*uri);
}

Status GioOpener::RevealPath(const std::filesystem::path& path) {
  auto uri = FileUri(path);
  if (!uri) return Fail(uri.error());
  if (auto bus = glib::ConnectBus("", G_BUS_TYPE_SESSION)) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    GError* raw = nullptr;
    glib::Variant reply(g_dbus_connection_call_sync(bus->get(), kFileManagerName, kFileManagerPath, kFileManagerName,
                                                    "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE,
                                                    static_cast<int>(options_.reveal_timeout.count()), nullptr, &raw));
    glib::ErrorPtr error(raw);
    if (reply) return {};
  }
  // No file manager speaks the interface: its folder, without the selection.
  return OpenPath(path.parent_path());
}

}  // namespace tessary::desktop::framework::gtk
