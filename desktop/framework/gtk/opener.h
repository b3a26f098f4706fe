// The opener on GIO: URLs and files go to the handler the desktop registered
// for their scheme or type (g_app_info_launch_default_for_uri), and a file is
// revealed through the file manager's org.freedesktop.FileManager1
// interface, else by opening the folder that holds it. Never a shell.
#pragma once

#include <chrono>

#include "desktop/framework/core/opener.h"

namespace tessary::desktop::framework::gtk {

struct OpenerOptions {
  // How long the file manager may take to answer ShowItems.
  std::chrono::milliseconds reveal_timeout{5000};
};

class GioOpener final : public Opener {
 public:
  explicit GioOpener(OpenerOptions options = {}) : options_(options) {}
  Status OpenUrl(std::string_view url) override;
  Status OpenPath(const std::filesystem::path& path) override;
  Status RevealPath(const std::filesystem::path& path) override;

 private:
  const OpenerOptions options_;
};

}  // namespace tessary::desktop::framework::gtk
