// A window's downloads: WebKit's decide-destination, failed and finished
// signals turned into the hook's two events.
#include "desktop/framework/gtk/download.h"

#include <glib/gstdio.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_window.h"
#include "desktop/platform/glib_util.h"

namespace tessary::desktop::framework::gtk {

namespace glib = platform::glib;

std::string SafeDownloadName(std::string_view suggested) {
  if (auto slash = suggested.rfind('/'); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  if (suggested.empty() || suggested == "." || suggested == "..") return std::string(kDefaultDownloadName);
  return std::string(suggested);
}

namespace {

// The folder a download is written into, made when it is missing (a fresh
// home may have no Downloads folder yet; WebKit makes none).
constexpr int kDownloadFolderMode = 0755;

std::string RequestUrl(WebKitDownload* d) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(d));
  return uri != nullptr ? std::string(uri) : std::string();
}

// WebKit reports a body that ended before the length its response promised
// as complete. The promise holds only for a body sent as it is: a chunked
// one promises nothing, and a coded one's length is not the file's.
bool CutShort(WebKitDownload* d) {
  WebKitURIResponse* response = webkit_download_get_response(d);
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return false;
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  const auto promised = static_cast<guint64>(soup_message_headers_get_content_length(headers));
  return webkit_download_get_received_data_length(d) < promised;
}

}  // namespace

// A download in flight, for as long as WebKit reports on it.
struct GtkWebWindow::Download {
  std::weak_ptr<GtkWebWindow> window;
  std::string url;         // the request's, the same text in both events
  bool requested = false;  // the hook was asked for a destination
  bool failed = false;

  std::shared_ptr<GtkWebWindow> Live() const {
    auto w = window.lock();
    return w && !w->destroyed_ ? w : nullptr;
  }

  static gboolean OnDecideDestination(WebKitDownload* d, gchar* suggested, gpointer data) {
    auto* self = static_cast<Download*>(data);
    auto w = self->Live();
    if (!w) {
      // Nobody is left to say where it goes.
      webkit_download_cancel(d);
      return TRUE;
    }
    const std::string name = SafeDownloadName(suggested != nullptr ? suggested : "");
    auto folder = w->app_.Folder(UserFolder::kDownloads);
    DownloadEvent event =
        DownloadRequested{.url = self->url, .destination = folder ? *folder / name : std::filesystem::path(name)};
    self->requested = true;
    glib::String uri;
    if (w->spec_.hooks.download(*w, event)) {
      // A file URI names an absolute path; a relative one is meant from here.
      std::error_code ec;
      const std::filesystem::path destination =
          std::filesystem::absolute(std::get<DownloadRequested>(event).destination, ec);
      if (!ec) {
        g_mkdir_with_parents(destination.parent_path().c_str(), kDownloadFolderMode);
        uri.reset(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
      }
    }
    if (!uri) {
      webkit_download_cancel(d);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(d, FALSE);
    webkit_download_set_destination(d, uri.get());
    return TRUE;
  }

  static void OnFailed(WebKitDownload*, GError*, gpointer data) { static_cast<Download*>(data)->failed = true; }

  // WebKit reports it last, after a failure too.
  static void OnFinished(WebKitDownload* d, gpointer data) {
    auto* self = static_cast<Download*>(data);
    if (!self->requested) return;
    auto w = self->Live();
    if (!w) return;
    std::optional<std::filesystem::path> path;
    if (const gchar* destination = webkit_download_get_destination(d))
      if (glib::String file{g_filename_from_uri(destination, nullptr, nullptr)}) path = file.get();
    DownloadEvent event =
        DownloadFinished{.url = self->url, .path = std::move(path), .success = !self->failed && !CutShort(d)};
    w->spec_.hooks.download(*w, event);
  }
};

void GtkWebWindow::StartDownload(WebKitDownload* download) {
  if (!spec_.hooks.download) return;
  auto* d = new Download{.window = weak_from_this(), .url = RequestUrl(download)};
  g_signal_connect(download, "decide-destination", G_CALLBACK(&Download::OnDecideDestination), d);
  g_signal_connect(download, "failed", G_CALLBACK(&Download::OnFailed), d);
  g_signal_connect_data(download, "finished", G_CALLBACK(&Download::OnFinished), d,
                        [](gpointer data, GClosure*) { delete static_cast<Download*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace tessary::desktop::framework::gtk
