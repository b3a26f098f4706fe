// The menu bar of the GTK backend in a real window (Xvfb with openbox):
// keys pressed through xdotool, editing commands run in a WebKit page.

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "desktop/framework/gtk/menus.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/framework/gtk/gtk_window.h"
#include "desktop/testing/display.h"
#include "desktop/testing/page_server.h"

namespace tessary::desktop::framework::gtk {
namespace {

using gtk::testing::Call;
using gtk::testing::kPatience;
using gtk::testing::WaitForPage;

constexpr std::string_view kPage = R"(<!doctype html><meta charset=utf-8>
<textarea id=t>hello world</textarea>
<script>
window.__keys = [];
addEventListener('keydown', e => __keys.push((e.ctrlKey ? 'ctrl+' : '') + e.key.toLowerCase()), true);
window.__ready = true;
</script>)";

Accelerator Ctrl(std::string key) { return Accelerator{.ctrl = true, .key = std::move(key)}; }

MenuBar TestMenu() {
  return MenuBar{.submenus = {
                     Submenu{.label = "File",
                             .items = {MenuItem::Action("doc:new", "New_Doc", Ctrl("KeyK")),
                                       MenuItem::Check("doc:wrap", "Wrap", true), MenuItem::Separator(),
                                       MenuItem::System(SystemRole::kQuit, "Quit")}},
                     Submenu{.label = "Edit",
                             .items = {MenuItem::System(SystemRole::kUndo, "Undo"),
                                       MenuItem::System(SystemRole::kCut, "Cut"),
                                       MenuItem::System(SystemRole::kPaste, "Paste"),
                                       MenuItem::System(SystemRole::kSelectAll, "Select All")}},
                     Submenu{.label = "Window",
                             .role = SubmenuRole::kWindow,
                             .items = {MenuItem::System(SystemRole::kMinimize, "Minimize"),
                                       MenuItem::System(SystemRole::kFullscreen, "Full Screen")}},
                 }};
}

// The entry labelled `label` anywhere under `shell`.
GtkMenuItem* FindItem(GtkMenuShell* shell, std::string_view label) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    GtkMenuItem* item = GTK_MENU_ITEM(c->data);
    const gchar* text = gtk_menu_item_get_label(item);
    if (text != nullptr && label == text) found = item;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) found = FindItem(GTK_MENU_SHELL(sub), label);
  }
  g_list_free(children);
  return found;
}

class GtkMenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = desktop::testing::GtkTestDisplay();
    ASSERT_TRUE(display) << display.error().Text();
    display_ = *display;
    auto site = desktop::testing::PageServer::Start();
    ASSERT_TRUE(site) << site.error().Text();
    site_ = std::move(*site);
    site_->Page("/", std::string(kPage));

    AppContext context;
    context.identity = {.product_name = "MenuTest", .version = "1.0.0", .identifier = "com.tessary.menu-test"};
    auto app = gtk::testing::StartWithMain(std::move(context), site_->Url("/"), [this](App& app) -> Status {
      app.menus().AddListener([this](std::string_view id) { chosen_.emplace_back(id); });
      return app.menus().SetApplicationMenu(TestMenu());
    });
    ASSERT_TRUE(app) << app.error().Text();
    app_ = *app;
    main_ = app_->FindGtkWindow("main");
    ASSERT_NE(main_, nullptr);
    WaitFor("window.__ready");
  }

  void TearDown() override {
    if (app_) gtk::testing::EndApp(*app_);
  }

  void WaitFor(std::string expression) {
    auto s = WaitForPage(*app_, *main_, std::move(expression));
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::string Js(std::string body) {
    auto r = Call(*app_, *main_, std::move(body));
    return r ? *r : r.error().Text();
  }
  bool Until(const std::function<bool()>& done) { return app_->RunUntil(done, kPatience); }
  void Key(std::string keys) {
    auto r = display_->Run({"xdotool", "key", "--clearmodifiers", std::move(keys)});
    ASSERT_TRUE(r) << r.error().Text();
  }
  GtkMenuShell* Bar() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(main_->menu_slot()));
    GtkWidget* bar = children != nullptr ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return bar != nullptr && GTK_IS_MENU_BAR(bar) ? GTK_MENU_SHELL(bar) : nullptr;
  }
  GtkMenuItem* Item(std::string_view label) {
    GtkMenuShell* bar = Bar();
    return bar != nullptr ? FindItem(bar, label) : nullptr;
  }
  // Brings the window to the front with the text area focused, as a user
  // clicking into it would.
  void FocusTextArea() {
    ASSERT_TRUE(Until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main_->gtk_window())) != FALSE; }));
    ASSERT_TRUE(main_->SetFocus());
    ASSERT_TRUE(Until([&] { return gtk_window_is_active(main_->gtk_window()) != FALSE; }));
    WaitFor("(t.focus(), document.hasFocus() && document.activeElement === t)");
  }

  const desktop::testing::TestDisplay* display_ = nullptr;
  std::unique_ptr<desktop::testing::PageServer> site_;
  std::shared_ptr<GtkApp> app_;
  std::shared_ptr<GtkWebWindow> main_;
  std::vector<std::string> chosen_;
};

TEST_F(GtkMenusTest, TheBarShowsTheDescriptionAsWritten) {
  GtkMenuShell* bar = Bar();
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> heads;
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* c = children; c != nullptr; c = c->next) heads.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
  g_list_free(children);
  EXPECT_EQ(heads, (std::vector<std::string>{"File", "Edit", "Window"}));

  GtkMenuItem* new_doc = Item("New_Doc");
  ASSERT_NE(new_doc, nullptr);
  EXPECT_FALSE(gtk_menu_item_get_use_underline(new_doc));
  // Action items and the window's roles have their shortcut bound on the
  // window; an edit role's is only shown, so the key stays the page's.
  auto bound = [&](guint key) {
    guint n = 0;
    for (GSList* g = gtk_accel_groups_from_object(G_OBJECT(main_->gtk_window())); g != nullptr; g = g->next) {
      guint found = 0;
      gtk_accel_group_query(GTK_ACCEL_GROUP(g->data), key, GDK_CONTROL_MASK, &found);
      n += found;
    }
    return n;
  };
  EXPECT_EQ(bound(GDK_KEY_k), 1u);
  EXPECT_EQ(bound(GDK_KEY_m), 1u);
  EXPECT_EQ(bound(GDK_KEY_a), 0u);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(Item("Select All")))), &key, &mods);
  EXPECT_EQ(std::pair(key, mods), std::pair(guint{GDK_KEY_a}, GDK_CONTROL_MASK));
  // A role with no meaning here is greyed out; the others can be chosen.
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(Item("Full Screen"))));
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(Item("Quit"))));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(Item("Wrap"))));

  // A description with a key nothing can bind installs nothing: the bar
  // stays, and its entries still report.
  MenuBar bad = TestMenu();
  bad.submenus[0].items.push_back(MenuItem::Action("doc:fn", "Fn", Ctrl("Fn")));
  auto refused = app_->menus().SetApplicationMenu(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the accelerator Ctrl+Fn names a key this system cannot bind");
  EXPECT_EQ(Bar(), bar);
  EXPECT_EQ(Item("Fn"), nullptr);

  // A check entry reports its id and keeps the state the page gave it.
  gtk_menu_item_activate(Item("Wrap"));
  ASSERT_TRUE(Until([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, std::vector<std::string>{"doc:wrap"});
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(Item("Wrap"))));

  // A new description replaces the bar; an empty one leaves no bar.
  ASSERT_TRUE(app_->menus().SetApplicationMenu(MenuBar{.submenus = {Submenu{.label = "Only"}}}));
  ASSERT_NE(Bar(), nullptr);
  EXPECT_EQ(Item("Quit"), nullptr);
  EXPECT_EQ(bound(GDK_KEY_k), 0u);
  ASSERT_TRUE(app_->menus().SetApplicationMenu(MenuBar{}));
  EXPECT_EQ(Bar(), nullptr);
}

TEST_F(GtkMenusTest, KeysReachTheMenuOrThePageAsTheRolesSay) {
  FocusTextArea();
  // A bound accelerator is the menu's: its id is reported, the page never
  // sees the key.
  Key("ctrl+k");
  ASSERT_TRUE(Until([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, std::vector<std::string>{"doc:new"});
  // An edit role's shortcut stays the page's.
  Key("ctrl+a");
  WaitFor("__keys.includes('ctrl+a') && t.selectionStart === 0 && t.selectionEnd === 11");
  EXPECT_EQ(Js("return __keys.includes('ctrl+k');"), "false");
  EXPECT_EQ(chosen_.size(), 1u);

  // Chosen from the menu, the edit roles run their commands in the page.
  Js("t.setSelectionRange(3, 3); return true;");
  gtk_menu_item_activate(Item("Select All"));
  WaitFor("t.selectionStart === 0 && t.selectionEnd === 11");
  gtk_menu_item_activate(Item("Cut"));
  WaitFor("t.value === ''");
  gtk_menu_item_activate(Item("Paste"));
  WaitFor("t.value === 'hello world'");
  gtk_menu_item_activate(Item("Undo"));
  WaitFor("t.value === ''");

  // A role's own shortcut is bound: Ctrl+M minimizes the window.
  Key("ctrl+m");
  ASSERT_TRUE(Until([&] {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(main_->gtk_window()));
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }));
  EXPECT_EQ(chosen_.size(), 1u);

  // Quit ends the program with 0.
  gtk_menu_item_activate(Item("Quit"));
  ASSERT_TRUE(Until([&] { return app_->ExitCode().has_value(); }));
  EXPECT_EQ(app_->ExitCode(), 0);
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
