// The GtkMenuBar of the windows and the entries it shares with the tray's
// menu.
#include "desktop/framework/gtk/menus.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/keys.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_window.h"

namespace tessary::desktop::framework::gtk {

namespace {

// The window's accelerator group of its menu bar, kept as the window's data
// so the next menu bar can take it off again.
constexpr const char* kAccelGroupKey = "tessary-menu-accelerators";

std::string Describe(const Accelerator& a) {
  return StrCat(a.ctrl ? "Ctrl+" : "", a.alt ? "Alt+" : "", a.shift ? "Shift+" : "", a.super ? "Super+" : "", a.key);
}

// Shows `binding` after the entry's label without binding it.
void ShowOnly(GtkWidget* item, const KeyBinding& binding) {
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), binding.keyval, binding.mods);
}

// Shows and binds `binding`; a key GTK takes for no accelerator (Tab, a
// modifier key) is shown only and so keeps reaching the page.
void Bind(GtkWidget* item, GtkAccelGroup* accel, const KeyBinding& binding) {
  if (gtk_accelerator_valid(binding.keyval, binding.mods))
    gtk_widget_add_accelerator(item, "activate", accel, binding.keyval, binding.mods, GTK_ACCEL_VISIBLE);
  else
    ShowOnly(item, binding);
}

}  // namespace

Result<KeyBinding> BindingOf(const Accelerator& a) {
  const KeyName* key = FindKeyCode(a.key);
  const guint keyval = key == nullptr || key->keysym.empty() ? GDK_KEY_VoidSymbol
                                                              : gdk_keyval_from_name(std::string(key->keysym).c_str());
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0)
    return Fail(StrCat("the accelerator ", Describe(a), " names a key this system cannot bind"));
  unsigned mods = 0;
  if (a.ctrl) mods |= GDK_CONTROL_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.super) mods |= GDK_SUPER_MASK;
  return KeyBinding{.keyval = keyval, .mods = static_cast<GdkModifierType>(mods)};
}

// What a chosen entry does, alive as long as its widget's signal handler.
struct GtkMenus::Entry {
  GtkMenus* menus;
  MenuItem item;
  std::weak_ptr<GtkWebWindow> window;
  bool restoring = false;  // a check item being set back to its state
};

Status GtkMenus::Check(const std::vector<MenuItem>& items) {
  for (const auto& item : items)
    if (item.kind == MenuItem::Kind::kAction && item.accelerator)
      if (auto b = BindingOf(*item.accelerator); !b) return Fail(b.error());
  return {};
}

Status GtkMenus::SetApplicationMenu(const MenuBar& menu) {
  app_.ui()->Assert("GtkMenus::SetApplicationMenu");
  for (const auto& submenu : menu.submenus)
    if (auto s = Check(submenu.items); !s) return s;
  installed_ = menu;
  for (const auto& w : app_.AllWindows()) {
    auto& window = static_cast<GtkWebWindow&>(*w);
    if (!window.destroyed()) ShowIn(window);
  }
  return {};
}

void GtkMenus::AddListener(MenuListener listener) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
}

void GtkMenus::ShowIn(GtkWebWindow& window) {
  GtkWidget* slot = window.menu_slot();
  GList* children = gtk_container_get_children(GTK_CONTAINER(slot));
  for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  GObject* top = G_OBJECT(window.gtk_window());
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(top, kAccelGroupKey))) {
    gtk_window_remove_accel_group(window.gtk_window(), old);
    g_object_set_data(top, kAccelGroupKey, nullptr);
  }
  if (!installed_ || installed_->submenus.empty()) return;

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window.gtk_window(), accel);
  g_object_set_data_full(top, kAccelGroupKey, accel, g_object_unref);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : installed_->submenus) {
    GtkWidget* head = gtk_menu_item_new_with_label(submenu.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    Fill(GTK_MENU_SHELL(menu), submenu.items, accel, window.weak_from_this());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(head), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), head);
  }
  gtk_box_pack_start(GTK_BOX(slot), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

void GtkMenus::Fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                    const std::weak_ptr<GtkWebWindow>& window) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    bool enabled = item.enabled;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kAction:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        if (item.accelerator && accel != nullptr)
          if (auto b = BindingOf(*item.accelerator)) Bind(widget, accel, *b);
        break;
      case MenuItem::Kind::kCheck:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::kSystem: {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        const SystemRoleBehaviour role = DescribeSystemRole(item.role);
        enabled = enabled && role.enabled && !window.expired();
        if (role.shortcut && accel != nullptr) {
          const KeyBinding b = *BindingOf(*role.shortcut);  // the roles' own keys all have keysyms
          // Bound, an edit role's key would no longer reach the page, which
          // does the editing itself.
          if (enabled && !role.edit) Bind(widget, accel, b); else ShowOnly(widget, b);
        }
        break;
      }
    }
    gtk_widget_set_sensitive(widget, enabled);
    if (item.kind != MenuItem::Kind::kSeparator) {
      auto* entry = new Entry{.menus = this, .item = item, .window = window};
      // Connected once a check item has its state, so setting that is not
      // taken for a choice.
      g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkMenus::OnActivate), entry,
                            [](gpointer data, GClosure*) { delete static_cast<Entry*>(data); }, G_CONNECT_DEFAULT);
    }
    gtk_menu_shell_append(shell, widget);
    gtk_widget_show(widget);
  }
}

void GtkMenus::OnActivate(GtkMenuItem* widget, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  if (entry->restoring) return;
  const MenuItem& item = entry->item;
  if (item.kind == MenuItem::Kind::kCheck) {
    // GTK has flipped the mark; it stays as described (setting it back
    // activates the item once more, which is not a choice).
    entry->restoring = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    entry->restoring = false;
  }
  GtkMenus& menus = *entry->menus;
  std::weak_ptr<App> weak = menus.app_.Handle();
  if (item.kind == MenuItem::Kind::kSystem) {
    menus.app_.ui()->Post([weak, window = entry->window, role = item.role] {
      auto app = weak.lock();
      auto w = window.lock();
      if (app && w && !w->destroyed()) PerformSystemRole(*app, *w, role);
    });
    return;
  }
  menus.app_.ui()->Post([weak, id = item.id] {
    if (auto app = weak.lock()) static_cast<GtkMenus&>(app->menus()).Report(id);
  });
}

void GtkMenus::Report(const std::string& id) {
  std::vector<MenuListener> listeners;
  {
    std::lock_guard g(mu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(id);
}

}  // namespace tessary::desktop::framework::gtk
