// Links that leave the program: the main window's new-window hook, and the
// one road by which a URL from a page reaches the system's handlers.
//
// Only http, https, mailto and tel URLs are handed to the system; a page
// must not choose what other program is started (file:, smb:, custom
// schemes), so those are logged and dropped.
#pragma once

#include <string>
#include <string_view>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::shell {

// "open " + URL + " in the system browser: " + the error's text.
inline constexpr std::string_view kOpenPrefix = "open ";
inline constexpr std::string_view kInBrowserFailed = " in the system browser: ";
// "not opening " + URL + kSchemeRefused.
inline constexpr std::string_view kNotOpeningPrefix = "not opening ";
inline constexpr std::string_view kSchemeRefused = ": only http, https, mailto and tel links are handed to the system";

// True for http, https, mailto and tel.
bool HandedToSystem(const framework::Url& url);

// Opens `url` with the system's default handler on the blocking pool; a
// failure is logged as a warning under `target`. A URL that HandedToSystem
// refuses is logged and dropped instead.
void OpenOutside(framework::App& app, const framework::Url& url, std::string_view target);

// The main window's new-window hook: the URL opens outside (as OpenOutside
// allows) and no window is made.
framework::NewWindowAnswer on_new_window(framework::App& app, std::string_view url);

}  // namespace tessary::desktop::shell
