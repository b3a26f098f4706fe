// The test site's pages.
#include "backend/cmd/tessary-devcloud/site.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::devcloud {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The site's page. FOREIGN stands for the foreign origin. It shows whether
// the bridge is there, what desktop_loaded and desktop_info answer, the
// attributes the program sets on the document element, and what the
// foreign frame found; everything it learns is also in window.__site for
// tests that read the page back.
constexpr std::string_view kAppPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessary test site</title>
<style>
  html, body { margin: 0; font: 14px/1.5 system-ui, sans-serif; color: #0a0a0a; background: #fff; }
  header { height: 44px; display: flex; align-items: center; padding: 0 12px; background: #1f3b57; color: #fff; }
  header span { flex: 1; pointer-events: none; }
  header button { height: 30px; min-width: 46px; border: 0; background: transparent; color: inherit; font-size: 16px; }
  main { padding: 12px 16px; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; }
  dt { font-weight: 600; }
  dd { margin: 0; font-family: ui-monospace, monospace; word-break: break-all; }
  iframe { width: 100%; height: 60px; border: 1px solid #ccc; }
</style>
</head>
<body>
<header data-tessary-drag-region><span>Tessary test site</span>
  <button id="minimize" title="Minimize">&#x2013;</button><button id="maximize" title="Maximize">&#x25a1;</button>
  <button id="close" title="Close">&#x2715;</button></header>
<main>
<dl>
  <dt>bridge</dt><dd id="bridge"></dd>
  <dt>desktop_loaded</dt><dd id="desktop_loaded">…</dd>
  <dt>desktop_info</dt><dd id="desktop_info">…</dd>
  <dt>data-desktop-chrome</dt><dd id="chrome"></dd>
  <dt>data-desktop-maximized</dt><dd id="maximized"></dd>
  <dt>data-desktop-fullscreen</dt><dd id="fullscreen"></dd>
  <dt>foreign frame</dt><dd id="frame">…</dd>
  <dt>last command</dt><dd id="command"></dd>
</dl>
<p><a id="foreign-link" href="FOREIGN/foreign">A page of another origin</a> ·
  <button id="open">window.open it</button></p>
<iframe id="foreign-frame" src="FOREIGN/frame"></iframe>
</main>
<script>
(() => {
  const site = window.__site = {};
  const show = (id, value) => {
    site[id] = value;
    document.getElementById(id).textContent = typeof value === 'string' ? value : JSON.stringify(value);
  };
  const desktop = window.tessaryDesktop;
  show('bridge', desktop ? 'present' : 'none: not in the desktop program');
  const call = async name => {
    try { show(name, {answer: await desktop.invoke(name)}); } catch (e) { show(name, {rejected: e}); }
  };
  if (desktop) { call('desktop_loaded'); call('desktop_info'); }
  const root = document.documentElement;
  const attributes = () => {
    show('chrome', root.getAttribute('data-desktop-chrome'));
    show('maximized', root.hasAttribute('data-desktop-maximized'));
    show('fullscreen', root.hasAttribute('data-desktop-fullscreen'));
  };
  new MutationObserver(attributes).observe(root, {attributes: true});
  attributes();
  addEventListener('message', e => { if (e.origin === 'FOREIGN') show('frame', e.data); });
  const command = (id, name) => document.getElementById(id).addEventListener('click', () =>
    desktop && desktop.invoke(name, {label: 'main'}).then(a => show('command', {[name]: a}),
                                                         e => show('command', {[name]: {rejected: e}})));
  command('minimize', 'minimize');
  command('maximize', 'toggle_maximize');
  command('close', 'close');
  document.getElementById('open').addEventListener('click', () => {
    site.opened = window.open('FOREIGN/foreign') === null ? 'no window' : 'a window';
  });
})();
</script>
</body>
</html>
)html";

// The foreign origin's page: what the bridge answers it, if there is one.
constexpr std::string_view kForeignPage = R"html(<!doctype html>
<meta charset="utf-8"><title>Another origin</title>
<p>A page of another origin. <span id="result">…</span></p>
<script>
(async () => {
  const out = document.getElementById('result');
  if (!window.tessaryDesktop) { out.textContent = 'no bridge'; return; }
  try { out.textContent = 'answered: ' + JSON.stringify(await tessaryDesktop.invoke('desktop_info')); }
  catch (e) { out.textContent = 'refused: ' + JSON.stringify(e); }
})();
</script>
)html";

// The frame /app embeds: it tells its parent what it could reach.
constexpr std::string_view kForeignFrame = R"html(<!doctype html>
<meta charset="utf-8">
<script>
const reach = () => { try { return typeof window.top.tessaryDesktop; } catch (e) { return 'refused: ' + e.name; } };
parent.postMessage({bridge: typeof window.tessaryDesktop, top: reach()}, '*');
</script>
<p>a frame of another origin</p>
)html";

HttpResponse Page(std::string body) {
  HttpResponse r;
  r.content_type = std::string(kHtml);
  r.body = std::move(body);
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

std::string WithForeign(std::string_view page, const std::string& foreign) {
  std::string out(page);
  for (size_t at = out.find("FOREIGN"); at != std::string::npos; at = out.find("FOREIGN", at + foreign.size()))
    out.replace(at, 7, foreign);
  return out;
}

}  // namespace

Result<std::unique_ptr<TestSite>> TestSite::Serve(Server& site, const std::string& address) {
  auto foreign = Server::Start(address, 0);
  if (!foreign) return Fail(Error::Prefix("the test site's foreign origin", foreign.error()));
  std::unique_ptr<TestSite> t(new TestSite());
  t->foreign_ = std::move(*foreign);
  const std::string app = WithForeign(kAppPage, t->foreign_->origin());
  site.route("GET", std::string(kSitePagePath), [app](const HttpRequest&) { return Page(app); });
  site.route("GET", std::string(kSiteVersionPath), [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, R"({"version":"test"})");
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  });
  t->foreign_->route("GET", std::string(kForeignPagePath), [](const HttpRequest&) { return Page(std::string(kForeignPage)); });
  t->foreign_->route("GET", std::string(kForeignFramePath), [](const HttpRequest&) { return Page(std::string(kForeignFrame)); });
  return t;
}

}  // namespace tessary::devcloud
