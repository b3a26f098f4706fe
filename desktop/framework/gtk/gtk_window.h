// A window of the GTK backend: a GtkWindow (decorated or not, as its record
// says) holding a box with the menu bar slot above the WebKitWebView.
//
// The web view's scripts, in order, all for the top frame at document start:
// the bridge world's script, the page script (window.tessaryDesktop, the
// drag region), then the window spec's init scripts. Hooks:
//   page load   started: when the top frame's main resource starts loading
//               (with the URL it goes to: WebKit still names the old page at
//               load start) and again at each server redirect; finished: at
//               the end of the load
//   new window  WebKit's `create`: the hook decides, but the backend builds
//               no window for a page, so every answer ends as no window
//   download    its destination (the hook may change it, or refuse the
//               download), and once more when it has finished or failed
//   permission  microphone (audio only), camera (video, with or without
//               audio), notifications, geolocation; "default" leaves WebKit's
//               own answer, a refusal
// Run events: resized (configure and window-state events), moved, focused,
// close requested (the window's close button, Close()), destroyed. The
// page's event listeners end with their document.
//
// Page messages come through the bridge world's own handler (bridge.h), from
// the top frame's document that the web view still shows; a message of any
// other document is dropped. The files the window hands its page are
// recorded for HandedOutFile: the picks of the file chooser it shows for a
// file input (run-file-chooser, a GtkFileChooserNative), and the local
// files of a drop (the URI list, read before WebKit takes the drop).
//
// Every Window operation may be called from any thread (window.h); the
// members below that are not Window's belong to the UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/framework/core/builder.h"
#include "desktop/framework/core/handed_out_files.h"
#include "desktop/framework/core/run_event.h"
#include "desktop/framework/core/window.h"
#include "desktop/framework/gtk/ui_thread.h"
#include "desktop/framework/gtk/window_state.h"

namespace tessary::desktop::framework::gtk {

class GtkApp;

// What a window takes over from the window-state file: the geometry, as far
// as `flags` (window_state::kSize, kPosition, kMaximized) say.
struct SavedGeometry {
  WindowGeometry geometry = {};
  unsigned flags = 0;
};

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // On the UI thread, by GtkApp::BuildWindow.
  static Result<std::shared_ptr<GtkWebWindow>> Create(GtkApp& app, WindowSpec spec, std::string url,
                                                      const std::optional<SavedGeometry>& saved);
  ~GtkWebWindow() override;

  const std::string& Label() const override { return label_; }
  Result<std::string> Url() const override;
  Status Show() override;
  Status Hide() override;
  Status SetFocus() override;
  Status Minimize() override;
  Status Unminimize() override;
  Status Maximize() override;
  Status Unmaximize() override;
  Result<bool> IsMaximized() const override;
  Result<bool> IsFullscreen() const override;
  Result<bool> IsVisible() const override;
  Status Eval(std::string_view script) override;
  Status Navigate(std::string_view url) override;
  Status StartDragging() override;
  Status SetZoom(double factor) override;
  Status Close() override;
  Status Destroy() override;
  Status Edit(EditCommand command) override;
  void Deliver(const EventDelivery& delivery) override;
  Status ListenToPage(std::string channel, PageMessageHandler handler) override;
  Status PostToPage(std::string_view channel, std::string json_text) override;
  std::optional<std::filesystem::path> HandedOutFile(const PageFile& file) const override;

  // ---- UI thread
  // Runs `body` as the body of a function in the page's world and hands
  // its result (awaited when it is a promise), as JSON text, to `done`; an
  // error when it threw or rejected, or the window went away. For tests and
  // tools that read a page back.
  void CallFunction(std::string body, std::function<void(Result<std::string>)> done);
  // The geometry to save: the last size and position while not maximized,
  // and the maximized flag.
  WindowGeometry Geometry() const;
  GtkWindow* gtk_window() const { return window_; }
  // The box above the web view that holds the menu bar (menus.h).
  GtkWidget* menu_slot() const { return menu_slot_; }
  WebKitWebView* web_view() const { return view_; }
  bool destroyed() const { return destroyed_; }

 private:
  GtkWebWindow(GtkApp& app, WindowSpec spec);
  Status Build(std::string url, const std::optional<SavedGeometry>& saved);
  // Runs `f` on the UI thread while the window lives: kWindowGone otherwise.
  template <class F>
  auto OnUi(F f) const -> std::invoke_result_t<F&>;

  // The close path: the request (which the run events may prevent), then the
  // end of the window.
  void RequestClose();
  void DeliverRunEvent(RunEvent event);
  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void OnPageMessage(JSCValue* value);
  // Records a local file handed to the page, as WebKit will describe it.
  void HandOut(const std::string& path);
  void OnDestroyed();

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean OnFocus(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton*, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void OnPageMessageSignal(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean OnRunFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                 gpointer self);

  friend class GtkApp;
  // A download of this window's web view (the web context reports them).
  void StartDownload(WebKitDownload* download);
  struct Download;

  GtkApp& app_;
  const std::shared_ptr<UiThread> ui_;
  const std::string label_;
  const WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* menu_slot_ = nullptr;
  bool destroyed_ = false;
  bool maximized_ = false, fullscreen_ = false;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;  // the last configure event's
  WindowGeometry normal_ = {};                  // physical pixels, while not maximized
  struct Press {
    guint button = 1;
    double x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  };
  std::optional<Press> last_press_;
  std::map<std::string, PageMessageHandler, std::less<>> listeners_;  // UI thread
  HandedOutFiles handed_out_;
};

}  // namespace tessary::desktop::framework::gtk
