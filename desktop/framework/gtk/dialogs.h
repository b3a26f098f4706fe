// The file dialogs on GtkFileChooserNative (the desktop portal's dialog
// where one runs, GTK's own otherwise): a folder, several files, and a save
// location with the overwrite confirmation. A call shows its dialog on the
// UI thread, modal to its parent window, and blocks its caller until the
// user answers; it answers nullopt at once when the program is ending.
#pragma once

#include <memory>
#include <vector>

#include "desktop/framework/core/dialogs.h"
#include "desktop/framework/gtk/ui_thread.h"

namespace tessary::desktop::framework::gtk {

class GtkApp;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}
  std::optional<PickedItem> PickFolder(const DialogOptions& options) override;
  std::optional<std::vector<PickedItem>> PickFiles(const DialogOptions& options) override;
  std::optional<PickedItem> SaveFile(const DialogOptions& options) override;

  // Cancels the dialogs still open (the program is ending); UI thread.
  void CloseAll();

  struct Open;

 private:
  enum class Kind { kFolder, kFiles, kSave };
  std::optional<std::vector<PickedItem>> Show(Kind kind, const DialogOptions& options);
  GtkApp& app_;
  std::vector<Open*> open_;  // UI thread
};

}  // namespace tessary::desktop::framework::gtk
