// A window of the program with its web view, as shell code sees it, and the
// description the shell builds one from.
//
// Every operation may be called from any thread: off the UI thread the
// backend carries it to the UI thread and waits for its result. Operations
// on a window that was destroyed fail with kWindowGone. Callers that the
// design lets drop a failure (show, hide, focus, evaluate a script) simply
// ignore the Status.
//
// Hooks run on the UI thread, in the order the web view raises them:
//   page_load   a page starts loading (with the URL it is going to; the
//               backend reports it before the new page can run) or finished
//   new_window  the page asked for a new window (window.open, a target
//               link); the answer decides whether one is made
//   download    a download of this web view is requested (the hook may set
//               its destination) or has ended; the answer lets it proceed
//   permission  the page asks for a device or a notification permission
// Init scripts run in the top frame at document start, before the page's own
// scripts, in the order given.
//
// Page messages: the page's top frame can post a message on a named channel
// with files attached (the page API's own script forwards it; see
// ListenToPage). The backend hands on only messages its own top-frame
// script forwarded, with the sender's URL read natively, never taken from
// the message; a message it cannot vouch for this way is dropped. Files
// reach the program as the page's File objects describe them (name, size,
// modification time, which a web view may not know): a web view does not
// tell which local file a File is,
// so a window remembers the files it handed to its page itself (the picks
// of the file chooser it showed for a file input, the files of a drop) and
// HandedOutFile finds the one a description fits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/context.h"
#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework {

inline constexpr std::string_view kWindowGone = "the window is gone";
// The failure of Edit on a backend whose windows run no editing commands.
inline constexpr std::string_view kNoEditCommands = "this window runs no editing commands";
// The failure of the page-message operations on a backend without them.
inline constexpr std::string_view kNoPageMessages = "this window takes no messages from its page";

// The editing commands a menu's standard entries run in the page.
enum class EditCommand { kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll };

class Window;

struct PageLoad {
  enum class Phase { kStarted, kFinished };
  Phase phase = Phase::kStarted;
  std::string url = {};
};

enum class NewWindowAnswer { kDeny, kAllow };

enum class PermissionKind { kMicrophone, kCamera, kNotifications, kGeolocation, kOther };
// kDefault leaves the decision to the web view (WebKitGTK refuses without a
// prompt).
enum class PermissionAnswer { kAllow, kDeny, kDefault };

struct DownloadRequested {
  std::string url = {};
  std::filesystem::path destination = {};  // the web view's suggestion; the hook may replace it
};
struct DownloadFinished {
  std::string url = {};                                // as in the request
  std::optional<std::filesystem::path> path = {};      // the file, when the web view knows it
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// A file the page attached to a message, as its File object describes it.
struct PageFile {
  std::string name = {};      // File.name: the last component of the path
  uint64_t size = 0;          // File.size in bytes
  int64_t modified_ms = 0;    // File.lastModified: milliseconds since the Unix epoch
  bool operator==(const PageFile&) const = default;
};

// A message the page's top frame posted on a channel.
struct PageMessage {
  Json body = {};               // as posted: any JSON value
  std::string sender_url = {};  // the posting document's URL, read by the backend
  // The attached objects in order: a File's description, or nothing for an
  // object that is not a File.
  std::vector<std::optional<PageFile>> files = {};
};

// Runs on the UI thread for each message of its channel.
using PageMessageHandler = std::function<void(Window&, const PageMessage&)>;

struct WindowHooks {
  std::function<void(Window&, const PageLoad&)> page_load = {};
  std::function<NewWindowAnswer(std::string_view url)> new_window = {};
  std::function<bool(Window&, DownloadEvent&)> download = {};
  std::function<PermissionAnswer(Window&, PermissionKind)> permission = {};
};

struct WindowSpec {
  WindowConfig config = {};  // a record of the context, changed as the shell needs
  std::vector<std::string> init_scripts = {};
  WindowHooks hooks = {};
};

// An event for the page's listeners in one window.
struct EventDelivery {
  std::string event = {};
  std::string payload_json = {};
  std::vector<uint64_t> listeners = {};  // the ids `listen` gave the page
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& Label() const = 0;
  // The URL of the page the web view shows now.
  virtual Result<std::string> Url() const = 0;

  virtual Status Show() = 0;
  virtual Status Hide() = 0;
  virtual Status SetFocus() = 0;
  virtual Status Minimize() = 0;
  virtual Status Unminimize() = 0;
  virtual Status Maximize() = 0;
  virtual Status Unmaximize() = 0;
  virtual Result<bool> IsMaximized() const = 0;
  virtual Result<bool> IsFullscreen() const = 0;
  virtual Result<bool> IsVisible() const = 0;

  // Runs `script` in the page; returns without waiting for it to run.
  virtual Status Eval(std::string_view script) = 0;
  virtual Status Navigate(std::string_view url) = 0;
  // Starts moving the window with the pointer (the page draws its caption).
  virtual Status StartDragging() = 0;
  // The web view's zoom factor (1.0 is 100 %).
  virtual Status SetZoom(double factor) = 0;
  // Asks the window to close: the run events see a close request they may
  // prevent. Destroy closes it without asking.
  virtual Status Close() = 0;
  virtual Status Destroy() = 0;

  // Runs an editing command on what has the keyboard focus in the page, as
  // its keyboard shortcut would there.
  virtual Status Edit(EditCommand command) {
    (void)command;
    return Fail(std::string(kNoEditCommands));
  }

  // Hands an event to the page's listeners; failures are dropped.
  virtual void Deliver(const EventDelivery& delivery) = 0;

  // Hands the page's messages on `channel` to `handler`, for the life of
  // the web view; a second handler of a channel replaces the first.
  virtual Status ListenToPage(std::string channel, PageMessageHandler handler) {
    (void)channel;
    (void)handler;
    return Fail(std::string(kNoPageMessages));
  }
  // Posts a JSON value (its text) to the page's listeners of `channel`.
  virtual Status PostToPage(std::string_view channel, std::string json_text) {
    (void)channel;
    (void)json_text;
    return Fail(std::string(kNoPageMessages));
  }
  // The local file behind a page's File: the one file this window handed
  // out that the description fits; nothing when none or several fit.
  virtual std::optional<std::filesystem::path> HandedOutFile(const PageFile& file) const {
    (void)file;
    return std::nullopt;
  }
};

}  // namespace tessary::desktop::framework
