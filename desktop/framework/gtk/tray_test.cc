// The tray icon of the GTK backend as a StatusNotifierItem on a private
// session bus, with dbusmock standing in for the StatusNotifier watcher, and
// the test playing the tray host: it reads the item and its menu over D-Bus
// and clicks entries as a host does. The shell's tray module drives it.

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "desktop/framework/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "backend/platform/root_testing.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/framework/gtk/gtk_window.h"
#include "desktop/shell/tray.h"
#include "desktop/testing/dbus_mock.h"
#include "desktop/testing/display.h"
#include "desktop/testing/page_server.h"

namespace tessary::desktop::framework::gtk {
namespace {

namespace glib = platform::glib;
using gtk::testing::kPatience;

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/main";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

Icon BlueIcon() {
  Icon icon{.width = 32, .height = 32};
  for (int i = 0; i < 32 * 32; ++i) icon.rgba.insert(icon.rgba.end(), {20, 60, 200, 255});
  return icon;
}

shell::TraySpec Spec(shell::TrayDot dot) {
  using shell::TrayItem;
  return shell::TraySpec{.visible = true,
                         .items = {TrayItem{TrayItem::Open{"Open Tessary"}},
                                   TrayItem{TrayItem::Check{"awake", "Keep awake", true}},
                                   TrayItem{TrayItem::Action{"sync", "Sync_now"}}, TrayItem{TrayItem::Separator{}},
                                   TrayItem{TrayItem::Quit{"Quit Tessary"}}},
                         .dot = dot};
}

// An entry of the exported menu, as a host reads it.
struct Entry {
  int id = 0;
  std::string label, type;
  bool visible = true;
  int toggle = -1;
};

// The entries under `node`, in order; under a hidden entry all are hidden.
void Flatten(GVariant* node, std::vector<Entry>& out, bool shown = true) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  glib::Variant p(props), c(children);
  Entry e;
  e.id = id;
  const gchar* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
  if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
  gboolean visible = TRUE;
  g_variant_lookup(props, "visible", "b", &visible);
  e.visible = shown && visible != FALSE;
  gint32 toggle = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &toggle)) e.toggle = toggle;
  if (id != 0) out.push_back(e);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    glib::Variant boxed(g_variant_get_child_value(children, i));
    glib::Variant child(g_variant_get_variant(boxed.get()));
    Flatten(child.get(), out, e.visible);
  }
}

class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = desktop::testing::GtkTestDisplay();
    ASSERT_TRUE(display) << display.error().Text();
    display_ = *display;
    auto site = desktop::testing::PageServer::Start();
    ASSERT_TRUE(site) << site.error().Text();
    site_ = std::move(*site);
    site_->Page("/", "<!doctype html><p>main</p>");
  }

  void TearDown() override {
    if (app_) gtk::testing::EndApp(*app_);
  }

  // The watcher, telling whether a host is registered.
  void StartWatcher(bool host) {
    auto mock = desktop::testing::DbusMock::Start(display_->Bus(), dir_.Path(), kWatcherName,
                                                  {kWatcherName, kWatcherPath, kWatcherInterface});
    ASSERT_TRUE(mock) << mock.error().Text();
    watcher_ = std::move(*mock);
    ASSERT_TRUE(watcher_->AddMethod(kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem", "s", "", ""));
    ASSERT_TRUE(watcher_->AddProperty(kWatcherPath, kWatcherInterface, "IsStatusNotifierHostRegistered",
                                      g_variant_new_boolean(host)));
    ASSERT_TRUE(watcher_->AddProperty(kWatcherPath, kWatcherInterface, "ProtocolVersion", g_variant_new_int32(0)));
  }

  void StartApp() {
    AppContext context;
    context.identity = {.product_name = "TrayTest", .version = "1.0.0", .identifier = "com.tessary.tray-test"};
    context.default_icon = BlueIcon();
    auto app = gtk::testing::StartWithMain(std::move(context), site_->Url("/"), [this](App& app) -> Status {
      app.menus().AddListener([this, &app](std::string_view id) {
        chosen_.emplace_back(id);
        shell::handle_tray_menu(app, id);
      });
      return shell::apply_tray(app, Spec(shell::TrayDot::kDone));
    });
    ASSERT_TRUE(app) << app.error().Text();
    app_ = *app;
    main_ = app_->FindGtkWindow("main");
    ASSERT_NE(main_, nullptr);
  }

  // Whether the item asked the watcher to take it.
  bool Registered() {
    auto calls = watcher_->Calls(kWatcherPath, "RegisterStatusNotifierItem");
    return calls && !calls->empty();
  }
  bool Until(const std::function<bool()>& done) { return app_->RunUntil(done, kPatience); }
  GtkTray& Tray() { return static_cast<GtkTray&>(app_->tray()); }

  // A call into this process's own objects: made from another thread while
  // the loop turns and serves it.
  Result<glib::Variant> Remote(const char* dest, const char* path, const char* iface, const char* method,
                               GVariant* params) {
    std::optional<Result<glib::Variant>> out;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      out.emplace(display_->Bus().Client().Call(dest, path, iface, method, params));
      done = true;
    });
    Until([&] { return done.load(); });
    caller.join();
    return std::move(*out);
  }
  // The item's bus name: it is exported on this process's session connection.
  std::string Self() {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(c);
    g_object_unref(c);
    return name;
  }
  Result<glib::Variant> ItemProperty(const char* name) {
    auto r = Remote(Self().c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name));
    if (!r) return Fail(r.error());
    GVariant* value = nullptr;
    g_variant_get(r->get(), "(v)", &value);
    return glib::Variant(value);
  }
  std::string ItemString(const char* name) {
    auto v = ItemProperty(name);
    if (!v) return v.error().Text();
    return g_variant_get_string(v->get(), nullptr);
  }
  std::vector<Entry> Layout() {
    std::vector<Entry> out;
    auto r = Remote(Self().c_str(), ItemString("Menu").c_str(), kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return out;
    }
    glib::Variant root(g_variant_get_child_value(r->get(), 1));
    Flatten(root.get(), out);
    return out;
  }
  Entry Find(std::string_view label) {
    for (const auto& e : Layout())
      if (e.label == label) return e;
    ADD_FAILURE() << "no entry " << label;
    return {};
  }
  Result<glib::Variant> Click(std::string_view label) {
    const Entry e = Find(label);
    return Remote(Self().c_str(), ItemString("Menu").c_str(), kMenuInterface, "Event",
                  g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
  }
  bool Visible() { return gtk_widget_get_visible(GTK_WIDGET(main_->gtk_window())) != FALSE; }

  tessary::platform::testing::TempTree dir_;
  const desktop::testing::TestDisplay* display_ = nullptr;
  std::unique_ptr<desktop::testing::PageServer> site_;
  std::unique_ptr<desktop::testing::DbusMock> watcher_;
  std::shared_ptr<GtkApp> app_;
  std::shared_ptr<GtkWebWindow> main_;
  std::vector<std::string> chosen_;
};

TEST_F(GtkTrayTest, TheItemRegistersAndItsMenuReachesTheRouting) {
  StartWatcher(true);
  StartApp();
  ASSERT_TRUE(Until([&] { return Registered(); }));
  ASSERT_TRUE(Until([&] { return Tray().Shown(shell::kTrayId); }));

  EXPECT_EQ(ItemString("Id"), "main");
  EXPECT_EQ(ItemString("Title"), "Tessary");
  EXPECT_EQ(ItemString("Status"), "Active");
  // The image with its dot, as a PNG the host reads by name.
  const auto first = Tray().ImageFile(shell::kTrayId);
  ASSERT_TRUE(first);
  EXPECT_EQ(ItemString("IconName"), first->string());
  {
    GError* error = nullptr;
    glib::Object<GdkPixbuf> png(gdk_pixbuf_new_from_file(first->c_str(), &error));
    ASSERT_TRUE(png) << glib::ErrorText(error);
    const Icon want = shell::DrawStatusDot(BlueIcon(), shell::TrayDot::kDone);
    ASSERT_EQ(gdk_pixbuf_get_width(png.get()), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
    const guchar* pixels = gdk_pixbuf_get_pixels(png.get());
    const int stride = gdk_pixbuf_get_rowstride(png.get());
    std::vector<uint8_t> got;
    for (int y = 0; y < 32; ++y) got.insert(got.end(), pixels + y * stride, pixels + y * stride + 32 * 4);
    EXPECT_EQ(got, want.rgba);
  }

  // The entries the host shows, in order, with the check's state; labels
  // as written (an underscore escaped, so no host takes it for a mnemonic).
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& e : Layout())
    if (e.visible) shown.emplace_back(e.label, e.type);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"Open Tessary", ""}, {"Keep awake", ""}, {"Sync__now", ""}, {"", "separator"}, {"Quit Tessary", ""}}));
  EXPECT_EQ(Find("Keep awake").toggle, 1);

  // "Open" brings the hidden window back.
  gtk_widget_hide(GTK_WIDGET(main_->gtk_window()));
  ASSERT_TRUE(Click("Open Tessary"));
  ASSERT_TRUE(Until([&] { return Visible(); }));
  EXPECT_EQ(chosen_, std::vector<std::string>{"tray:open"});
  // A check entry reports and keeps the state the page gave it.
  ASSERT_TRUE(Click("Keep awake"));
  ASSERT_TRUE(Until([&] { return chosen_.size() == 2; }));
  EXPECT_EQ(chosen_.back(), "tray:check:awake");
  EXPECT_EQ(Find("Keep awake").toggle, 1);

  // The middle click is the primary activation: it shows the window, and
  // is no menu choice.
  gtk_widget_hide(GTK_WIDGET(main_->gtk_window()));
  ASSERT_TRUE(Remote(Self().c_str(), kItemPath, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 5, 5)));
  ASSERT_TRUE(Until([&] { return Visible(); }));
  EXPECT_EQ(chosen_.size(), 2u);

  // Another dot: a new file, and the old one gone.
  ASSERT_TRUE(shell::apply_tray(*app_, Spec(shell::TrayDot::kPaused)));
  const auto second = Tray().ImageFile(shell::kTrayId);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(std::filesystem::exists(*second));
  EXPECT_FALSE(std::filesystem::exists(*first));
  ASSERT_TRUE(Until([&] { return ItemString("IconName") == second->string(); }));

  // The item may leave the bus with the program before the menu answers.
  (void)Click("Quit Tessary");
  ASSERT_TRUE(Until([&] { return app_->ExitCode().has_value(); }));
  EXPECT_EQ(app_->ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(*second));
}

TEST_F(GtkTrayTest, ShownFollowsTheHost) {
  StartWatcher(false);
  StartApp();
  ASSERT_TRUE(Until([&] { return Registered(); }));
  EXPECT_TRUE(Tray().Has(shell::kTrayId));
  EXPECT_FALSE(Tray().Shown(shell::kTrayId));
  auto host = [&](bool registered) {
    ASSERT_TRUE(watcher_->SetProperty(kWatcherPath, kWatcherInterface, "IsStatusNotifierHostRegistered",
                                      g_variant_new_boolean(registered)));
    ASSERT_TRUE(watcher_->EmitSignal(kWatcherPath, kWatcherInterface,
                                     registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                     "", g_variant_new_parsed("@av []")));
  };
  host(true);
  ASSERT_TRUE(Until([&] { return Tray().Shown(shell::kTrayId); }));
  host(false);
  ASSERT_TRUE(Until([&] { return !Tray().Shown(shell::kTrayId); }));
  host(true);
  ASSERT_TRUE(Until([&] { return Tray().Shown(shell::kTrayId); }));
  // The watcher going away takes the host with it.
  watcher_.reset();
  ASSERT_TRUE(Until([&] { return !Tray().Shown(shell::kTrayId); }));

  // Removed, the item leaves the bus and its image the disk.
  const auto image = Tray().ImageFile(shell::kTrayId);
  ASSERT_TRUE(image);
  ASSERT_TRUE(shell::apply_tray(*app_, shell::TraySpec{.visible = false, .items = {}, .dot = {}}));
  EXPECT_FALSE(Tray().Has(shell::kTrayId));
  EXPECT_FALSE(std::filesystem::exists(*image));
  EXPECT_FALSE(ItemProperty("Id"));
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
