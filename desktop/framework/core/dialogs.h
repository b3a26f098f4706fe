// The system's file dialogs: pick a folder, pick files, choose where to save.
//
// Each call shows the dialog parented to the window with `parent` (when it
// exists) and blocks the calling thread until the user answers; cancel is
// nullopt. Never call these on the UI thread, which shows the dialog: call
// them from a task. A pick is a local path, or, for an item that is not a
// local file (a network location), its URI.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary::desktop::framework {

struct DialogOptions {
  std::string parent = {};                              // window label; empty: no parent
  std::string title = {};                               // empty: the dialog's own
  std::optional<std::filesystem::path> start_folder = {};
  std::string file_name = {};                           // the name proposed by a save dialog
};

struct PickedItem {
  std::filesystem::path path = {};  // set for a local item
  std::string uri = {};             // set for any other item
  bool IsLocal() const { return uri.empty(); }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<PickedItem> PickFolder(const DialogOptions& options) = 0;
  virtual std::optional<std::vector<PickedItem>> PickFiles(const DialogOptions& options) = 0;
  virtual std::optional<PickedItem> SaveFile(const DialogOptions& options) = 0;
};

}  // namespace tessary::desktop::framework
