// The GTK window with its web view: building it from a spec, its operations,
// the run events and hooks it raises, and the bridge's native end.
#include "desktop/framework/gtk/gtk_window.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/gtk/bridge.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/log.h"
#include "desktop/framework/gtk/x11.h"

namespace tessary::desktop::framework::gtk {

namespace {

// A script message reply, answered on the UI thread. Dropped off the UI
// thread (the program is ending), it is left alone: WebKit's objects are not
// for other threads.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<UiThread> ui;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<UiThread> u)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), ui(std::move(u)) {}
  ~PendingReply() {
    if (!ui->IsCurrent()) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void Answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

PermissionKind KindOf(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_video_device(media)) return PermissionKind::kCamera;
    if (webkit_user_media_permission_is_for_audio_device(media)) return PermissionKind::kMicrophone;
    return PermissionKind::kOther;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kGeolocation;
  return PermissionKind::kOther;
}

std::string UriOf(const gchar* uri) { return uri != nullptr ? std::string(uri) : std::string(); }

void AddScript(WebKitUserContentManager* content, std::string_view source, const char* world) {
  std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Whether the rectangle shows on a monitor of the window's display, so a
// position saved on a monitor that is gone is not applied.
bool OnSomeMonitor(GtkWindow* window, int x, int y, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (x < area.x + area.width && x + width > area.x && y < area.y + area.height && y + height > area.y) return true;
  }
  return false;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowSpec spec)
    : app_(app), ui_(app.ui()), label_(spec.config.label), spec_(std::move(spec)) {}

GtkWebWindow::~GtkWebWindow() {
  // The app destroys every window on the UI thread before it goes; a window
  // that still has its widgets here (its build failed) is taken apart
  // quietly, without run events.
  if (destroyed_ || window_ == nullptr || !ui_->IsCurrent()) return;
  for (gpointer object : {static_cast<gpointer>(content_), static_cast<gpointer>(view_), static_cast<gpointer>(window_)})
    if (object != nullptr) g_signal_handlers_disconnect_by_data(object, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  if (view_ != nullptr) g_object_unref(view_);
  if (content_ != nullptr) g_object_unref(content_);
  g_object_unref(window_);
}

template <class F>
auto GtkWebWindow::OnUi(F f) const -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto self = std::const_pointer_cast<GtkWebWindow>(shared_from_this());
  auto r = ui_->Call([self, f = std::move(f)]() mutable -> R {
    if (self->destroyed_) return Fail(std::string(kWindowGone));
    return f();
  });
  if (!r) return Fail(std::string(kWindowGone));
  return std::move(*r);
}

Result<std::shared_ptr<GtkWebWindow>> GtkWebWindow::Create(GtkApp& app, WindowSpec spec, std::string url,
                                                           const std::optional<SavedGeometry>& saved) {
  app.ui()->Assert("building a window");
  std::shared_ptr<GtkWebWindow> w(new GtkWebWindow(app, std::move(spec)));
  if (auto built = w->Build(std::move(url), saved); !built) return Fail(built.error());
  return w;
}

Status GtkWebWindow::Build(std::string url, const std::optional<SavedGeometry>& saved) {
  const WindowConfig& c = spec_.config;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_decorated(window_, c.decorations);
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  gtk_window_set_focus_on_map(window_, c.focus);
  gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
  GdkGeometry hints{};
  int mask = 0;
  if (c.min_width || c.min_height) {
    hints.min_width = static_cast<int>(c.min_width.value_or(0));
    hints.min_height = static_cast<int>(c.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (c.x && c.y) gtk_window_move(window_, static_cast<int>(*c.x), static_cast<int>(*c.y));
  if (c.maximized) gtk_window_maximize(window_);
  if (c.fullscreen) gtk_window_fullscreen(window_);

  // The saved geometry wins over the record's.
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  if (saved) {
    const WindowGeometry& g = saved->geometry;
    const int w = static_cast<int>(g.width) / scale, h = static_cast<int>(g.height) / scale;
    if ((saved->flags & window_state::kSize) != 0 && w > 0 && h > 0) gtk_window_set_default_size(window_, w, h);
    if ((saved->flags & window_state::kPosition) != 0 &&
        OnSomeMonitor(window_, g.x / scale, g.y / scale, std::max(w, 1), std::max(h, 1)))
      gtk_window_move(window_, g.x / scale, g.y / scale);
    if ((saved->flags & window_state::kMaximized) != 0 && g.maximized) gtk_window_maximize(window_);
    normal_ = g;
  }

  content_ = webkit_user_content_manager_new();
  const std::string world(bridge::kWorld), handler(bridge::kHandler);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), world.c_str()))
    return Fail(std::string("the bridge's message handler cannot be registered"));
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkWebWindow::OnScriptMessage), this);
  const std::string messages(bridge::kMessageHandler);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content_, messages.c_str(), world.c_str()))
    return Fail(std::string("the page messages' handler cannot be registered"));
  g_signal_connect(content_, ("script-message-received::" + messages).c_str(),
                   G_CALLBACK(&GtkWebWindow::OnPageMessageSignal), this);
  AddScript(content_, bridge::BridgeScript(), world.c_str());
  AddScript(content_, bridge::PageScript(), nullptr);
  for (const auto& s : spec_.init_scripts) AddScript(content_, s, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // window.open reaches the new-window hook, which decides; WebKit's popup
  // blocker would refuse it first.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  menu_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_name(menu_slot_, "menu-bar-slot");
  gtk_box_pack_start(GTK_BOX(box), menu_slot_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_object_ref(view_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::OnDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::OnWindowState), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWebWindow::OnFocus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWebWindow::OnFocus), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWebWindow::OnButtonPress), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::OnLoadChanged), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(&GtkWebWindow::OnResourceLoadStarted), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::OnCreate), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkWebWindow::OnPermission), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&GtkWebWindow::OnRunFileChooser), this);
  // Before WebKit's own handler, which takes the drop.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkWebWindow::OnDragDataReceived), this);

  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(box);
  if (c.visible) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

// ---- queries and operations

Result<std::string> GtkWebWindow::Url() const {
  return OnUi([this]() -> Result<std::string> { return UriOf(webkit_web_view_get_uri(view_)); });
}

Status GtkWebWindow::Show() {
  return OnUi([this]() -> Status {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkWebWindow::Hide() {
  return OnUi([this]() -> Status {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkWebWindow::SetFocus() {
  return OnUi([this]() -> Status {
    // The X server's time, so the window manager takes this for a fresh
    // request of the user's (a second start of the program, a tray click).
    gtk_window_present_with_time(window_, ServerTime(GTK_WIDGET(window_)));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

Status GtkWebWindow::Minimize() {
  return OnUi([this]() -> Status {
    gtk_window_iconify(window_);
    return {};
  });
}

Status GtkWebWindow::Unminimize() {
  return OnUi([this]() -> Status {
    gtk_window_deiconify(window_);
    return {};
  });
}

Status GtkWebWindow::Maximize() {
  return OnUi([this]() -> Status {
    gtk_window_maximize(window_);
    return {};
  });
}

Status GtkWebWindow::Unmaximize() {
  return OnUi([this]() -> Status {
    gtk_window_unmaximize(window_);
    return {};
  });
}

Result<bool> GtkWebWindow::IsMaximized() const {
  return OnUi([this]() -> Result<bool> { return maximized_; });
}

Result<bool> GtkWebWindow::IsFullscreen() const {
  return OnUi([this]() -> Result<bool> { return fullscreen_; });
}

Result<bool> GtkWebWindow::IsVisible() const {
  return OnUi([this]() -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
}

Status GtkWebWindow::Eval(std::string_view script) {
  return OnUi([this, s = std::string(script)]() -> Status {
    webkit_web_view_evaluate_javascript(view_, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

Status GtkWebWindow::Navigate(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  return OnUi([this, u = Serialize(*parsed)]() -> Status {
    webkit_web_view_load_uri(view_, u.c_str());
    return {};
  });
}

Status GtkWebWindow::StartDragging() {
  return OnUi([this]() -> Status {
    Press press;
    if (last_press_) {
      press = *last_press_;
    } else {
      // No press seen: the pointer where it is now.
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      press.x_root = x;
      press.y_root = y;
    }
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return {};
  });
}

Status GtkWebWindow::SetZoom(double factor) {
  if (!std::isfinite(factor) || factor <= 0) return Fail(StrCat("invalid zoom factor ", factor));
  return OnUi([this, factor]() -> Status {
    webkit_web_view_set_zoom_level(view_, factor);
    return {};
  });
}

Status GtkWebWindow::Close() {
  return OnUi([this]() -> Status {
    RequestClose();
    return {};
  });
}

Status GtkWebWindow::Destroy() {
  return OnUi([this]() -> Status {
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkWebWindow::Edit(EditCommand command) {
  const char* name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  switch (command) {
    case EditCommand::kUndo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditCommand::kRedo: name = WEBKIT_EDITING_COMMAND_REDO; break;
    case EditCommand::kCut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditCommand::kCopy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditCommand::kPaste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditCommand::kSelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
  }
  return OnUi([this, name]() -> Status {
    webkit_web_view_execute_editing_command(view_, name);
    return {};
  });
}

void GtkWebWindow::Deliver(const EventDelivery& delivery) {
  auto self = shared_from_this();
  auto run = [self, script = bridge::DeliveryScript(delivery)] {
    if (self->destroyed_) return;
    const std::string world(bridge::kWorld);
    webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  };
  if (ui_->IsCurrent()) run(); else ui_->Post(std::move(run));
}

void GtkWebWindow::CallFunction(std::string body, std::function<void(Result<std::string>)> done) {
  ui_->Assert("GtkWebWindow::CallFunction");
  if (destroyed_) return done(Fail(std::string(kWindowGone)));
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr && error->message != nullptr ? error->message : "the script failed";
          if (error != nullptr) g_error_free(error);
          (*cb)(Fail(std::move(text)));
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(std::move(out));
      },
      callback);
}

WindowGeometry GtkWebWindow::Geometry() const {
  WindowGeometry g = normal_;
  g.maximized = maximized_;
  return g;
}

// ---- run events

void GtkWebWindow::DeliverRunEvent(RunEvent event) {
  event.window = label_;
  app_.DeliverWindowEvent(event);
}

void GtkWebWindow::RequestClose() {
  RunEvent request{.kind = RunEventKind::kCloseRequested, .window = label_};
  app_.DeliverWindowEvent(request);
  if (!request.close_prevented && !destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean GtkWebWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto self = static_cast<GtkWebWindow*>(p)->shared_from_this();
  self->RequestClose();
  return TRUE;  // RequestClose destroyed the window, or the close was prevented
}

void GtkWebWindow::OnDestroy(GtkWidget*, gpointer self) { static_cast<GtkWebWindow*>(self)->OnDestroyed(); }

void GtkWebWindow::OnDestroyed() {
  if (destroyed_) return;
  destroyed_ = true;
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  const std::string handler(bridge::kHandler), world(bridge::kWorld);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, handler.c_str(), world.c_str());
  const std::string messages(bridge::kMessageHandler);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, messages.c_str(), world.c_str());
  listeners_.clear();
  auto keep = shared_from_this();  // the app drops its reference below
  app_.WindowEnded(*this);
  RunEvent destroyed{.kind = RunEventKind::kDestroyed, .window = label_};
  app_.DeliverWindowEvent(destroyed);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(window_);
}

gboolean GtkWebWindow::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(self->window_, &width, &height);
  gtk_window_get_position(self->window_, &x, &y);
  const bool resized = width != self->width_ || height != self->height_;
  const bool moved = x != self->x_ || y != self->y_;
  self->width_ = width;
  self->height_ = height;
  self->x_ = x;
  self->y_ = y;
  if (!self->maximized_ && !self->fullscreen_) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(self->window_)));
    self->normal_.width = static_cast<uint32_t>(width * scale);
    self->normal_.height = static_cast<uint32_t>(height * scale);
    self->normal_.x = x * scale;
    self->normal_.y = y * scale;
  }
  if (resized) self->DeliverRunEvent(RunEvent{.kind = RunEventKind::kResized});
  if (moved) self->DeliverRunEvent(RunEvent{.kind = RunEventKind::kMoved});
  return FALSE;
}

gboolean GtkWebWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0)
    self->DeliverRunEvent(RunEvent{.kind = RunEventKind::kResized});
  return FALSE;
}

gboolean GtkWebWindow::OnFocus(GtkWidget*, GdkEventFocus* event, gpointer p) {
  static_cast<GtkWebWindow*>(p)->DeliverRunEvent(RunEvent{.kind = RunEventKind::kFocused, .focused = event->in != 0});
  return FALSE;
}

gboolean GtkWebWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer p) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
    static_cast<GtkWebWindow*>(p)->last_press_ =
        Press{.button = event->button, .x_root = event->x_root, .y_root = event->y_root, .time = event->time};
  return FALSE;
}

// ---- hooks

void GtkWebWindow::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  // A new document: the listeners of the one it replaces are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) self->app_.events().ForgetWindow(self->label_);
  if (!self->spec_.hooks.page_load) return;
  if (event == WEBKIT_LOAD_REDIRECTED) {
    self->spec_.hooks.page_load(*self, PageLoad{.phase = PageLoad::Phase::kStarted,
                                                .url = UriOf(webkit_web_view_get_uri(view))});
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->spec_.hooks.page_load(*self, PageLoad{.phase = PageLoad::Phase::kFinished,
                                                .url = UriOf(webkit_web_view_get_uri(view))});
  }
}

void GtkWebWindow::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                         gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  // The top frame's document: the page that is about to load.
  if (resource != webkit_web_view_get_main_resource(view) || !self->spec_.hooks.page_load) return;
  self->spec_.hooks.page_load(*self, PageLoad{.phase = PageLoad::Phase::kStarted,
                                              .url = UriOf(webkit_uri_request_get_uri(request))});
}

GtkWidget* GtkWebWindow::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  std::string url = UriOf(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (self->spec_.hooks.new_window && self->spec_.hooks.new_window(url) == NewWindowAnswer::kAllow)
    log::Warn(log::kFrameworkTarget, "a page may open a window, but this program makes none for pages");
  return nullptr;
}

gboolean GtkWebWindow::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (!self->spec_.hooks.permission) return FALSE;
  switch (self->spec_.hooks.permission(*self, KindOf(request))) {
    case PermissionAnswer::kAllow: webkit_permission_request_allow(request); return TRUE;
    case PermissionAnswer::kDeny: webkit_permission_request_deny(request); return TRUE;
    case PermissionAnswer::kDefault: return FALSE;
  }
  return FALSE;
}

// ---- the bridge's native end

gboolean GtkWebWindow::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer p) {
  static_cast<GtkWebWindow*>(p)->OnMessage(value, reply);
  return TRUE;
}

void GtkWebWindow::OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  // A command may close this very window.
  auto self = shared_from_this();
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not a call");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto call = bridge::ParseCall(text);
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().Text().c_str());
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), ui_);
  const uint64_t id = call->id;
  Resolver resolver([pending, id](Outcome outcome) {
    auto answer = [pending, text = bridge::ReplyText(id, outcome)] { pending->Answer(text); };
    if (pending->ui->IsCurrent()) answer(); else pending->ui->Post(std::move(answer));
  });
  // The caller is the document the bridge world belongs to, and it must
  // still be the one the web view shows; anything else is refused as a
  // page the program grants nothing.
  const std::string shown = UriOf(webkit_web_view_get_uri(view_));
  std::string caller = bridge::SameDocumentOrigin(call->url, shown) ? call->url : std::string("about:blank");
  app_.HandleInvoke(Invoke{.request = InvokeRequest{.command = std::move(call->command),
                                                    .payload = std::move(call->payload),
                                                    .window = label_,
                                                    .url = std::move(caller)},
                           .resolver = std::move(resolver)});
}

// ---- page messages and the files handed to the page

Status GtkWebWindow::ListenToPage(std::string channel, PageMessageHandler handler) {
  return OnUi([this, channel = std::move(channel), handler = std::move(handler)]() mutable -> Status {
    listeners_[std::move(channel)] = std::move(handler);
    return {};
  });
}

Status GtkWebWindow::PostToPage(std::string_view channel, std::string json_text) {
  return OnUi([this, channel = std::string(channel), json_text = std::move(json_text)]() -> Status {
    const std::string script = bridge::PostScript(channel, json_text, UriOf(webkit_web_view_get_uri(view_)));
    const std::string world(bridge::kWorld);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

std::optional<std::filesystem::path> GtkWebWindow::HandedOutFile(const PageFile& file) const {
  return handed_out_.Find(file);
}

void GtkWebWindow::OnPageMessageSignal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  static_cast<GtkWebWindow*>(p)->OnPageMessage(webkit_javascript_result_get_js_value(result));
}

void GtkWebWindow::OnPageMessage(JSCValue* value) {
  auto self = shared_from_this();  // a handler may close this very window
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto posted = bridge::ParsePageMessage(text);
  g_free(text);
  if (!posted) return;

  // Only the document the web view shows may speak for itself.
  if (!bridge::SameDocumentOrigin(posted->message.sender_url, UriOf(webkit_web_view_get_uri(view_)))) return;
  auto it = listeners_.find(posted->channel);
  if (it == listeners_.end()) return;
  PageMessageHandler handler = it->second;
  handler(*this, posted->message);
}

void GtkWebWindow::HandOut(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const bool folder = S_ISDIR(st.st_mode);
  PageFile key{.name = std::filesystem::path(path).filename().string(),
               .size = folder ? 0 : static_cast<uint64_t>(st.st_size),
               .modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000};
  handed_out_.Add(path, std::move(key), folder);
}

namespace {

// A file input's chooser while it is open.
struct FileChoice {
  std::weak_ptr<GtkWebWindow> window;
  WebKitFileChooserRequest* request;
  GtkFileChooserNative* chooser;
};

}  // namespace

gboolean GtkWebWindow::OnRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, self->window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(fc, webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(fc, filter);
  auto* choice = new FileChoice{.window = self->weak_from_this(),
                                .request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)),
                                .chooser = chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<FileChoice> c(static_cast<FileChoice*>(data));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (GSList* f = files; f != nullptr; f = f->next)
                         if (gchar* path = g_file_get_path(G_FILE(f->data))) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       g_slist_free_full(files, g_object_unref);
                     }
                     auto window = c->window.lock();
                     if (paths.empty() || !window || window->destroyed()) {
                       webkit_file_chooser_request_cancel(c->request);
                     } else {
                       // Recorded before the page can hold the files.
                       for (const auto& path : paths) window->HandOut(path);
                       std::vector<const gchar*> list;
                       for (const auto& path : paths) list.push_back(path.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(c->request, list.data());
                     }
                     g_object_unref(c->request);
                     g_object_unref(c->chooser);
                   }),
                   choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

void GtkWebWindow::OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                      gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  for (gchar** u = uris; *u != nullptr; ++u)
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      self->HandOut(path);
      g_free(path);
    }
  g_strfreev(uris);
}

}  // namespace tessary::desktop::framework::gtk
