// The invoke bridge between a page and the program.
//
// Two scripts run in the top frame of every window at document start:
//   - the page script, in the page's own world, defines the frozen
//     `window.tessaryDesktop` (invoke, listen) and the drag region; it only
//     forwards, through DOM events on `window`;
//   - the bridge script, in an isolated script world (kWorld) that the page
//     cannot reach, relays each call to the program through the world's
//     script message handler (kHandler) and each answer and event back.
// The two meet by a handshake ("hello" from the page script, "ready" from
// the bridge), since WebKit does not order scripts of different worlds;
// calls made before it are held by the page script.
//
// Page messages (Window::ListenToPage) take the same road without an
// answer: the page script's postMessage(channel, message, files) sends
// {"channel", "body", "files"} (each file {"name", "size", "modified"} as its
// File says, null for anything else) to the bridge world, which posts it to
// a handler of its own (kMessageHandler) with its own `location.href`. What
// the program posts back (PostScript) reaches the page's onMessage(channel)
// handlers only while the document is of the origin the program saw.
//
// A call travels as the page script's JSON text {"id", "cmd", "args"} or
// {"id", "cmd", "bytes": base64}, wrapped by the bridge script with the
// bridge world's own `location.href`, which the page cannot change. The
// program answers each call once with {"id", "ok", "json"} or, for raw
// bytes, {"id", "ok": true, "bytes": base64}; the page script turns bytes
// into a Uint8Array. Events go to the bridge world as {"event", "payload",
// "ids"}, and the page script calls the listeners with those ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/invoke.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::framework::gtk::bridge {

inline constexpr std::string_view kWorld = "tessary-bridge";
inline constexpr std::string_view kHandler = "tessary";
inline constexpr std::string_view kMessageHandler = "tessaryMessage";
// The global name of the page's API.
inline constexpr std::string_view kGlobal = "tessaryDesktop";
// The attribute that makes an element the window's drag region.
inline constexpr std::string_view kDragRegionAttribute = "data-tessary-drag-region";

std::string_view PageScript();
std::string_view BridgeScript();

struct Call {
  uint64_t id = 0;
  std::string command = {};
  InvokePayload payload = {};
  std::string url = {};  // the calling document's, as the bridge world read it
};

// A call as the bridge world posts it; fails on anything else.
Result<Call> ParseCall(std::string_view message);

struct PageMessageCall {
  std::string channel = {};
  PageMessage message = {};  // sender_url: the bridge world's
};

// A page message as the bridge world posts it; fails on anything else.
Result<PageMessageCall> ParsePageMessage(std::string_view message);

// The script, for the bridge world, that posts `json_text` to the page's
// listeners of `channel`, if the document is still of `shown_url`'s origin.
std::string PostScript(std::string_view channel, std::string_view json_text, std::string_view shown_url);

// The answer the page script reads for call `id`.
std::string ReplyText(uint64_t id, const Outcome& outcome);

// The script, for the bridge world, that hands an event to the page's
// listeners.
std::string DeliveryScript(const EventDelivery& delivery);

// Whether two URLs name the same document origin: the same scheme, host and
// port (the program's own asset pages included, whose origin is opaque to
// the URL standard). The bridge world's URL of a call must agree with the
// web view's, or the call comes from a page that is no longer shown.
bool SameDocumentOrigin(std::string_view a, std::string_view b);

}  // namespace tessary::desktop::framework::gtk::bridge
