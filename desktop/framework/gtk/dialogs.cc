// Native file choosers, answered to a waiting caller.
#include "desktop/framework/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_window.h"

namespace tessary::desktop::framework::gtk {

namespace {

using Picks = std::optional<std::vector<PickedItem>>;

PickedItem ItemOf(GFile* file) {
  if (gchar* path = g_file_get_path(file)) {
    PickedItem item{.path = path};
    g_free(path);
    return item;
  }
  gchar* uri = g_file_get_uri(file);
  PickedItem item{.uri = uri != nullptr ? uri : ""};
  g_free(uri);
  return item;
}

}  // namespace

struct GtkDialogs::Open {
  GtkFileChooserNative* chooser;
  OneShotSender<Picks> answer;
  std::vector<Open*>* list;
};

namespace {

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<GtkDialogs::Open> open(static_cast<GtkDialogs::Open*>(data));
  std::erase(*open->list, open.get());
  Picks picks;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<PickedItem> items;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) items.push_back(ItemOf(G_FILE(f->data)));
    g_slist_free_full(files, g_object_unref);
    picks = std::move(items);
  }
  open->answer.Send(std::move(picks));
  g_object_unref(open->chooser);
}

}  // namespace

Picks GtkDialogs::Show(Kind kind, const DialogOptions& options) {
  if (app_.ui()->IsCurrent()) {
    std::fputs("a file dialog must not be shown from the UI thread, which would wait on itself\n", stderr);
    std::abort();
  }
  auto [tx, rx] = MakeOneShot<Picks>();
  app_.ui()->Post([this, kind, options, tx = std::move(tx)]() mutable {
    GtkWindow* parent = nullptr;
    if (!options.parent.empty())
      if (auto w = app_.FindGtkWindow(options.parent); w && !w->destroyed()) parent = w->gtk_window();
    const GtkFileChooserAction action = kind == Kind::kFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : kind == Kind::kSave ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    if (kind == Kind::kFiles) gtk_file_chooser_set_select_multiple(fc, TRUE);
    if (kind == Kind::kSave) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!options.file_name.empty()) gtk_file_chooser_set_current_name(fc, options.file_name.c_str());
    }
    if (options.start_folder) gtk_file_chooser_set_current_folder(fc, options.start_folder->c_str());
    auto* open = new Open{.chooser = chooser, .answer = std::move(tx), .list = &open_};
    open_.push_back(open);
    g_signal_connect(chooser, "response", G_CALLBACK(&OnResponse), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  auto picks = rx.Wait();
  if (!picks) return std::nullopt;
  return std::move(*picks);
}

void GtkDialogs::CloseAll() {
  for (Open* open : std::exchange(open_, {})) {
    g_signal_handlers_disconnect_by_data(open->chooser, open);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->chooser));
    g_object_unref(open->chooser);
    delete open;  // its sender closes: the caller gets nullopt
  }
}

std::optional<PickedItem> GtkDialogs::PickFolder(const DialogOptions& options) {
  auto picks = Show(Kind::kFolder, options);
  if (!picks || picks->empty()) return std::nullopt;
  return picks->front();
}

std::optional<std::vector<PickedItem>> GtkDialogs::PickFiles(const DialogOptions& options) {
  auto picks = Show(Kind::kFiles, options);
  if (!picks || picks->empty()) return std::nullopt;
  return picks;
}

std::optional<PickedItem> GtkDialogs::SaveFile(const DialogOptions& options) {
  auto picks = Show(Kind::kSave, options);
  if (!picks || picks->empty()) return std::nullopt;
  return picks->front();
}

}  // namespace tessary::desktop::framework::gtk
