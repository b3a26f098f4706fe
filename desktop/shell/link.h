// Deep links: tessary: URLs on the command line of this start or of a
// second start. A link to a part of the site (see site_url_for_link) opens
// in the main window; any other link waits for the page as the pending link
// (only the newest), the page is told with "desktop://link" (payload null)
// and takes it with desktop_link.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::shell {

inline constexpr std::string_view kLinkEvent = "desktop://link";

// The newest link the page has not taken, as the parsed URL's
// serialisation. Managed by setup_links.
class PendingLink {
 public:
  // Replaces the held link (one not taken is dropped).
  void Replace(std::string link);
  // The held link, leaving none.
  std::optional<std::string> Take();

 private:
  std::mutex mu_;  // guards link_
  std::optional<std::string> link_;
};

// Manages PendingLink, listens for new links, and answers the site page the
// main window opens first when the last link of this start is a site link
// (a non-site one becomes the pending link, without an event).
std::optional<framework::Url> setup_links(framework::App& app);

// Links arriving while the program runs: a list with any link that does not
// parse is ignored, as is an empty one; otherwise the main window is shown
// and the last link opens on the site or is delivered to the page.
void on_deep_link(framework::App& app, const std::vector<std::string>& links);

// Keeps `link` as the pending link and sends "desktop://link" to "main".
void deliver_link(framework::App& app, const framework::Url& link);

// The pending link, leaving none (desktop_link).
std::optional<std::string> take_pending_link(framework::App& app);
framework::Outcome desktop_link(framework::CommandCall& call);

}  // namespace tessary::desktop::shell
