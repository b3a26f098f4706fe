// The bridge's two scripts and the program's side of its messages.
#include "desktop/framework/gtk/bridge.h"

#include <glib.h>

#include <span>
#include <vector>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::framework::gtk::bridge {

namespace {

// Runs before any script of the page, so the built-ins it keeps are the
// real ones. Framework commands may be invoked by their short names.
constexpr std::string_view kPageScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'tessaryDesktop')) return;
  const P = 'tessary-desktop:';
  const W = window;
  const parse = JSON.parse, stringify = JSON.stringify, Event = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(W);
  const on = EventTarget.prototype.addEventListener.bind(W);
  const isView = ArrayBuffer.isView, fromCode = String.fromCharCode, b64 = btoa, unb64 = atob;
  const short = new Map([
    ['minimize', 'plugin:window|minimize'],
    ['toggle_maximize', 'plugin:window|toggle_maximize'],
    ['internal_toggle_maximize', 'plugin:window|internal_toggle_maximize'],
    ['close', 'plugin:window|close'],
    ['destroy', 'plugin:window|destroy'],
    ['start_dragging', 'plugin:window|start_dragging'],
    ['set_webview_zoom', 'plugin:webview|set_webview_zoom'],
    ['notify', 'plugin:notification|notify'],
    ['is_permission_granted', 'plugin:notification|is_permission_granted'],
    ['request_permission', 'plugin:notification|request_permission'],
    ['permission_state', 'plugin:notification|permission_state'],
  ]);
  const pending = new Map(), handlers = new Map(), channels = new Map(), held = [];
  const FileType = File, from = Array.from;
  let next = 1, ready = false;
  const send = (name, detail) => dispatch(new Event(P + name, {detail}));
  const toBase64 = bytes => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += fromCode.apply(null, bytes.subarray(i, i + 0x8000));
    return b64(s);
  };
  const fromBase64 = text => {
    const s = unb64(text), out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };
  on(P + 'ready', () => {
    if (ready) return;
    ready = true;
    for (const [name, text] of held.splice(0)) send(name, text);
  });
  on(P + 'answer', e => {
    if (typeof e.detail !== 'string') return;
    let a;
    try { a = parse(e.detail); } catch (_) { return; }
    const p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    try {
      if (!a.ok) p.reject(parse(a.json));
      else p.resolve(typeof a.bytes === 'string' ? fromBase64(a.bytes) : parse(a.json));
    } catch (err) { p.reject(String(err)); }
  });
  on(P + 'posted', e => {
    if (typeof e.detail !== 'string') return;
    let d;
    try { d = parse(e.detail); } catch (_) { return; }
    const listeners = channels.get(d.channel);
    if (!listeners) return;
    for (const handler of from(listeners)) {
      try { handler(d.data); } catch (err) { console.error(err); }
    }
  });
  on(P + 'event', e => {
    if (typeof e.detail !== 'string') return;
    let d;
    try { d = parse(e.detail); } catch (_) { return; }
    for (const id of d.ids) {
      const handler = handlers.get(id);
      if (!handler) continue;
      try { handler({event: d.event, payload: d.payload}); } catch (err) { console.error(err); }
    }
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    if (typeof name !== 'string') { reject('the command name must be a string'); return; }
    const call = {id: next++, cmd: short.get(name) || name};
    if (args instanceof ArrayBuffer) call.bytes = toBase64(new Uint8Array(args));
    else if (isView(args)) call.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else call.args = args === undefined ? {} : args;
    let text;
    try { text = stringify(call); } catch (err) { reject(String(err)); return; }
    pending.set(call.id, {resolve, reject});
    if (ready) send('call', text); else held.push(['call', text]);
  });
  // Files travel as what the page's File objects say of themselves.
  const describe = f => f instanceof FileType ? {name: f.name, size: f.size, modified: f.lastModified} : null;
  const postMessage = (channel, message, files) => {
    let text;
    try {
      const list = files == null ? [] : from(files, describe);
      text = stringify({channel: String(channel), body: message === undefined ? null : message, files: list});
    } catch (err) { console.error(err); return; }
    if (ready) send('message', text); else held.push(['message', text]);
  };
  const onMessage = (channel, handler) => {
    const name = String(channel);
    if (!channels.has(name)) channels.set(name, new Set());
    channels.get(name).add(handler);
    return () => { channels.get(name).delete(handler); };
  };
  const listen = (event, handler) => invoke('plugin:event|listen', {event}).then(id => {
    handlers.set(id, handler);
    return () => { handlers.delete(id); return invoke('plugin:event|unlisten', {event, id}); };
  });
  Object.defineProperty(W, 'tessaryDesktop', {
    value: Object.freeze({invoke, listen, postMessage, onMessage}), writable: false, configurable: false,
    enumerable: false,
  });
  on('mousedown', e => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('data-tessary-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging').catch(() => {});
  });
  send('hello', '');
})();
)js";

// The isolated world's side: it parses nothing of the page's but the id.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  const P = 'tessary-desktop:';
  const handler = window.webkit.messageHandlers.tessary;
  const messages = window.webkit.messageHandlers.tessaryMessage;
  const send = (name, detail) => window.dispatchEvent(new CustomEvent(P + name, {detail}));
  window.addEventListener(P + 'call', e => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let id;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    handler.postMessage(JSON.stringify({url: location.href, call: text})).then(
      reply => send('answer', reply),
      err => send('answer', JSON.stringify({id, ok: false, json: JSON.stringify(String(err && err.message || err))})));
  });
  window.addEventListener(P + 'message', e => {
    if (typeof e.detail === 'string') messages.postMessage(JSON.stringify({url: location.href, message: e.detail}));
  });
  window.addEventListener(P + 'hello', () => send('ready', ''));
  globalThis.__tessaryDeliver = detail => send('event', detail);
  // Only to the document of the origin the program saw: a page that has
  // been replaced since gets nothing.
  globalThis.__tessaryPost = (origin, detail) => {
    if (location.protocol + '//' + location.host === origin) send('posted', detail);
  };
  send('ready', '');
})();
)js";

std::string Base64(std::span<const uint8_t> bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

bool IsBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return false;
      ++pad;
    } else if (!alnum || pad > 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view PageScript() { return kPageScript; }
std::string_view BridgeScript() { return kBridgeScript; }

Result<Call> ParseCall(std::string_view message) {
  auto bad = [](std::string_view why) { return Fail(StrCat("not a call: ", why)); };
  auto outer = ParseJson(message);
  if (!outer || !outer->is_object()) return bad("not an object");
  auto url = outer->find("url");
  auto text = outer->find("call");
  if (url == outer->end() || !url->is_string() || text == outer->end() || !text->is_string())
    return bad("no url or call");
  auto inner = ParseJson(text->get_ref<const std::string&>());
  if (!inner || !inner->is_object()) return bad("the call is not an object");
  auto id = inner->find("id");
  auto cmd = inner->find("cmd");
  if (id == inner->end() || !id->is_number_unsigned() || cmd == inner->end() || !cmd->is_string())
    return bad("no id or command");
  Call call{.id = id->get<uint64_t>(), .command = cmd->get<std::string>(), .url = url->get<std::string>()};
  if (auto bytes = inner->find("bytes"); bytes != inner->end()) {
    if (!bytes->is_string() || !IsBase64(bytes->get_ref<const std::string&>())) return bad("bytes are not base64");
    const std::string& b = bytes->get_ref<const std::string&>();
    std::vector<uint8_t> raw;
    if (!b.empty()) {
      gsize n = 0;
      guchar* data = g_base64_decode(b.c_str(), &n);
      raw.assign(data, data + n);
      g_free(data);
    }
    call.payload = InvokePayload::FromBytes(std::move(raw));
  } else if (auto args = inner->find("args"); args != inner->end()) {
    call.payload = InvokePayload::FromJson(*args);
  }
  return call;
}

std::string ReplyText(uint64_t id, const Outcome& outcome) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = outcome.has_value();
  if (!outcome) {
    reply["json"] = outcome.error().json_text();
  } else if (outcome->IsRaw()) {
    reply["bytes"] = Base64(outcome->bytes());
  } else {
    reply["json"] = outcome->json_text();
  }
  return ToJsonText(reply);
}

std::string DeliveryScript(const EventDelivery& d) {
  std::string ids;
  for (auto id : d.listeners) ids += StrCat(ids.empty() ? "" : ",", id);
  // The payload is the program's own JSON text; the event name is quoted.
  std::string detail = StrCat(R"({"event":)", ToJsonText(Json(d.event)), R"(,"payload":)",
                              d.payload_json.empty() ? std::string("null") : d.payload_json, R"(,"ids":[)", ids, "]}");
  return StrCat("__tessaryDeliver(", ToJsonText(Json(detail)), ");");
}

Result<PageMessageCall> ParsePageMessage(std::string_view message) {
  auto bad = [](std::string_view why) { return Fail(StrCat("not a page message: ", why)); };
  auto outer = ParseJson(message);
  if (!outer || !outer->is_object()) return bad("not an object");
  auto url = outer->find("url");
  auto text = outer->find("message");
  if (url == outer->end() || !url->is_string() || text == outer->end() || !text->is_string())
    return bad("no url or message");
  auto inner = ParseJson(text->get_ref<const std::string&>());
  if (!inner || !inner->is_object()) return bad("the message is not an object");
  auto channel = inner->find("channel");
  auto files = inner->find("files");
  if (channel == inner->end() || !channel->is_string()) return bad("no channel");
  PageMessageCall out{.channel = channel->get<std::string>()};
  out.message.sender_url = url->get<std::string>();
  if (auto body = inner->find("body"); body != inner->end()) out.message.body = *body;
  if (files != inner->end() && files->is_array())
    for (const auto& f : *files) {
      auto name = f.is_object() ? f.find("name") : f.end();
      auto size = f.is_object() ? f.find("size") : f.end();
      auto modified = f.is_object() ? f.find("modified") : f.end();
      if (!f.is_object() || name == f.end() || !name->is_string() || size == f.end() || !size->is_number_unsigned() ||
          modified == f.end() || !modified->is_number_integer()) {
        out.message.files.push_back(std::nullopt);
        continue;
      }
      out.message.files.push_back(PageFile{.name = name->get<std::string>(),
                                           .size = size->get<uint64_t>(),
                                           .modified_ms = modified->get<int64_t>()});
    }
  return out;
}

std::string PostScript(std::string_view channel, std::string_view json_text, std::string_view shown_url) {
  std::string origin;
  if (auto u = ParseUrl(shown_url); u && u->host)
    origin = StrCat(u->scheme, "://", *u->host, u->port ? StrCat(":", *u->port) : std::string());
  std::string detail = StrCat(R"({"channel":)", ToJsonText(Json(std::string(channel))), R"(,"data":)",
                              json_text.empty() ? std::string_view("null") : json_text, "}");
  return StrCat("__tessaryPost(", ToJsonText(Json(origin)), ",", ToJsonText(Json(detail)), ");");
}

bool SameDocumentOrigin(std::string_view a, std::string_view b) {
  auto ua = ParseUrl(a);
  auto ub = ParseUrl(b);
  if (!ua || !ub || !ua->host || !ub->host) return false;
  return ua->scheme == ub->scheme && *ua->host == *ub->host && ua->port == ub->port;
}

}  // namespace tessary::desktop::framework::gtk::bridge
