// The test site's pages.
#include "backend/cmd/tessary-devcloud/site.h"

#include <array>
#include <cstdio>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "backend/pkg/errors/strcat.h"
#include "backend/testsupport/archives.h"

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
<p><a id="computer" href="/app/computer">This computer: account, folders, files, logs</a></p>
<p><a id="foreign-link" href="FOREIGN/foreign">A page of another origin</a> ·
  <button id="open">window.open it</button></p>
<iframe id="foreign-frame" src="FOREIGN/frame"></iframe>
<h2>Downloads</h2>
<p>Saved in <span id="download-folder">…</span> <button id="choose-folder">Choose a folder…</button>
  <label><input type="checkbox" id="ask"> ask where to save each file</label></p>
<p><a id="download-pdf" href="/downloads/report.pdf" download>report.pdf</a> ·
  <a id="download-zip" href="/downloads/archive.zip" download>archive.zip</a> ·
  <a id="download-large" href="/downloads/large.bin" download>large.bin (64 MiB)</a> ·
  <a id="download-cut" href="/downloads/cut.bin" download>cut.bin (the server cuts it short)</a> ·
  <button id="save-as">report.pdf as "renamed report.pdf", opened when done</button></p>
<ul id="downloads"></ul>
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
  // Downloads: the settings, every finished download as the program reports
  // it (site.downloads), and a button that reveals each success.
  site.downloads = [];
  if (desktop) {
    const settings = s => {
      site.download_settings = s;
      document.getElementById('download-folder').textContent = s.folder;
      document.getElementById('ask').checked = s.ask;
    };
    const failed = name => e => show('command', {[name]: {rejected: e}});
    desktop.invoke('desktop_downloads').then(settings, failed('desktop_downloads'));
    document.getElementById('ask').addEventListener('change', e =>
      desktop.invoke('desktop_downloads', {ask: e.target.checked}).then(settings, failed('desktop_downloads')));
    document.getElementById('choose-folder').addEventListener('click', () =>
      desktop.invoke('desktop_download_folder').then(settings, failed('desktop_download_folder')));
    document.getElementById('save-as').addEventListener('click', () =>
      desktop.invoke('desktop_download_prepare', {name: 'renamed report.pdf', open: true}).then(prepared => {
        if (prepared) document.getElementById('download-pdf').click();
      }, failed('desktop_download_prepare')));
    desktop.listen('desktop://download', e => {
      const d = e.payload, item = document.createElement('li');
      site.downloads.push(d);
      item.textContent = (d.success ? 'saved ' : 'failed ') + d.path + ' ';
      if (d.success) {
        const reveal = item.appendChild(document.createElement('button'));
        reveal.textContent = 'Show in folder';
        reveal.addEventListener('click', () =>
          desktop.invoke('desktop_download_reveal', {path: d.path}).catch(failed('desktop_download_reveal')));
      }
      document.getElementById('downloads').appendChild(item);
    }).then(() => { site.listening = true; });
  }
})();
</script>
</body>
</html>
)html";

// The page for the `computer_` commands: status (and its live events),
// account and pairing (a code from the devcloud itself, POST /dev/code),
// shared folders, one file (read, thumbnail, reveal, open, its path from
// the picker or from a file input through the local-file message) and the
// logs. Everything it learns is also in window.__computer for tests.
constexpr std::string_view kComputerPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessary test site: this computer</title>
<style>
  html, body { margin: 0; font: 14px/1.5 system-ui, sans-serif; color: #0a0a0a; background: #fff; }
  header { height: 44px; display: flex; align-items: center; gap: 12px; padding: 0 12px; background: #1f3b57; color: #fff; }
  header span { flex: 1; pointer-events: none; }
  header a { color: #fff; }
  main { padding: 8px 16px; }
  section { border-bottom: 1px solid #ddd; padding: 6px 0 10px; }
  h2 { font-size: 15px; margin: 6px 0; }
  pre { background: #f4f4f4; padding: 6px; max-height: 220px; overflow: auto; white-space: pre-wrap; word-break: break-all; }
  img { max-width: 256px; max-height: 256px; border: 1px solid #ccc; }
</style>
</head>
<body>
<header data-tessary-drag-region><span>This computer</span><a href="/app">back to the test site</a></header>
<main>
<section><h2>Status</h2><button id="refresh">Refresh</button><pre id="status">…</pre></section>
<section><h2>Account and pairing</h2>
  <p><input id="account" placeholder="account id"> <button id="sign-in">Sign in</button>
    <button id="sign-out">Sign out</button></p>
  <p><input id="code" placeholder="pairing code"> <button id="new-code">Get a code from the devcloud</button>
    <button id="pair">Pair</button> <button id="unpair">Unpair</button></p>
  <p><button id="reload">Reload the credential</button> <button id="retry">Retry the runtime</button>
    <button id="purge">Purge the data and logs</button></p></section>
<section><h2>Shared folders</h2><button id="add-folder">Add a folder…</button><ul id="folders"></ul></section>
<section><h2>A file</h2>
  <p><input id="path" size="60" placeholder="a file in a shared folder"> <button id="pick">Pick files…</button>
    or <input type="file" id="pick-input" title="its path comes from the local-file message"></p>
  <p><button id="read">Read its first 4 KiB</button> <button id="thumb">Thumbnail</button>
    <button id="reveal">Reveal</button> <button id="open">Open</button></p>
  <pre id="content"></pre><img id="thumbnail" alt=""></section>
<section><h2>Logs</h2><button id="logs">Read the logs</button> <button id="open-logs">Open the log folder</button>
  <pre id="log-text"></pre></section>
<h2>Last answer</h2><pre id="result"></pre>
</main>
<script>
(() => {
  const $ = id => document.getElementById(id);
  const page = window.__computer = {results: []};
  const desktop = window.tessaryDesktop;
  const show = (what, outcome) => {
    page.results.push({what, ...outcome});
    $('result').textContent = what + ': ' + JSON.stringify(outcome, null, 2);
  };
  const status = s => {
    page.status = s;
    $('status').textContent = JSON.stringify(s, null, 2);
    const list = $('folders');
    list.textContent = '';
    for (const f of s.folders || []) {
      const item = document.createElement('li'), remove = document.createElement('button');
      item.textContent = f.path + (f.missing ? ' (missing)' : '') + (f.denied ? ' (denied)' : '') + ' ';
      remove.textContent = 'Remove';
      remove.addEventListener('click', () => statusCall('computer_remove_folder', {path: f.path}));
      item.append(remove);
      list.append(item);
    }
  };
  const call = async (name, args) => {
    if (!desktop) { show(name, {rejected: 'not in the desktop program'}); return undefined; }
    try {
      const answer = await desktop.invoke(name, args);
      show(name, {answer: answer instanceof Uint8Array ? answer.length + ' bytes' : answer});
      return answer;
    } catch (e) { show(name, {rejected: e}); return undefined; }
  };
  const statusCall = async (name, args) => {
    const s = await call(name, args);
    if (s && typeof s === 'object' && 'state' in s) status(s);
    return s;
  };
  const on = (id, act) => $(id).addEventListener('click', act);
  const path = () => $('path').value;
  on('refresh', () => statusCall('computer_status'));
  on('sign-in', () => statusCall('computer_account', {account: $('account').value}));
  on('sign-out', () => statusCall('computer_account', {account: ''}));
  on('new-code', async () => {
    try { $('code').value = page.code = (await (await fetch('/dev/code', {method: 'POST'})).json()).code; }
    catch (e) { show('a pairing code', {rejected: String(e)}); }
  });
  on('pair', () => statusCall('computer_pair', {code: $('code').value}));
  on('unpair', () => statusCall('computer_unpair'));
  on('reload', () => statusCall('computer_reload_credential'));
  on('retry', () => statusCall('computer_retry_runtime'));
  on('purge', () => statusCall('computer_purge'));
  on('add-folder', () => statusCall('computer_add_folder'));
  on('pick', async () => {
    const files = await call('desktop_pick_files');
    if (files && files.length) $('path').value = files[0].path;
  });
  $('pick-input').addEventListener('change', e => {
    if (desktop) desktop.postMessage('local-file', 'tessary.local-file:' + Date.now(), e.target.files);
  });
  if (desktop) desktop.onMessage('local-file', a => {
    show('local-file', {answer: a});
    if (a.file) $('path').value = a.file.path;
  });
  on('read', async () => {
    const chunk = await call('computer_read_file', {path: path(), offset: 0, length: 4096});
    if (!chunk) return;
    const bytes = Uint8Array.from(atob(chunk.data), c => c.charCodeAt(0));
    $('content').textContent = page.content = new TextDecoder().decode(bytes);
  });
  on('thumb', async () => {
    const png = await call('computer_thumbnail', {path: path(), size: 256});
    if (!png) return;
    page.thumbnail = png.length;
    $('thumbnail').src = URL.createObjectURL(new Blob([png], {type: 'image/png'}));
  });
  on('reveal', () => call('computer_reveal', {path: path()}));
  on('open', () => call('computer_open', {path: path()}));
  on('logs', async () => {
    const text = await call('desktop_logs');
    if (typeof text === 'string') $('log-text').textContent = page.logs = text.slice(-20000);
  });
  on('open-logs', () => call('desktop_open_logs'));
  if (desktop) {
    desktop.listen('computer://status', ({payload}) => status(payload));
    statusCall('computer_status');
  }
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

// ---- the files offered for download

// A one-page PDF that says `text` (ASCII without parentheses or
// back-slashes), its cross-reference table at the true offsets.
std::string MakePdf(std::string_view text) {
  const std::string content = StrCat("BT /F1 24 Tf 72 720 Td (", text, ") Tj ET");
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      StrCat("<< /Length ", content.size(), " >>\nstream\n", content, "\nendstream"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += StrCat(i + 1, " 0 obj\n", objects[i], "\nendobj\n");
  }
  const size_t table = pdf.size();
  pdf += StrCat("xref\n0 ", offsets.size() + 1, "\n0000000000 65535 f \n");
  for (size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += StrCat("trailer\n<< /Size ", offsets.size() + 1, " /Root 1 0 R >>\nstartxref\n", table, "\n%%EOF\n");
  return pdf;
}

std::string MakeZip() {
  testsupport::ArchiveBuilder zip(testsupport::ArchiveFormat::kZip);
  zip.File("archive/hello.txt", "Hello from the Tessary test site.\n");
  zip.File("archive/notes/readme.txt", "A folder inside the archive.\n");
  return zip.Finish();
}

// A file of `size` bytes: numbered lines, so a cut or a shuffle shows.
std::string MakeLarge(size_t size) {
  std::string out;
  out.reserve(size + 64);
  for (size_t line = 0; out.size() < size; ++line) out += StrCat("line ", line, " of the large test download\n");
  out.resize(size);
  return out;
}

HttpResponse Attachment(std::string_view name, std::string_view type, std::string body) {
  HttpResponse r;
  r.content_type = std::string(type);
  r.body = std::move(body);
  r.headers = {{"Content-Disposition", StrCat("attachment; filename=\"", name, "\"")}, {"Cache-Control", "no-store"}};
  return r;
}

// Promises kCutDeclared bytes, sends kCutSent and closes the connection.
void ServeCut(UpgradeRequest&& up) {
  const std::string head =
      StrCat("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n",
             "Content-Disposition: attachment; filename=\"", kDownloadCutName, "\"\r\nCache-Control: no-store\r\n",
             "Content-Length: ", kCutDeclared, "\r\nConnection: close\r\n\r\n");
  const std::string body(kCutSent, 'x');
  boost::system::error_code ec;
  boost::asio::write(up.socket, std::array{boost::asio::buffer(head), boost::asio::buffer(body)}, ec);
  up.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

// Each file is made when it is asked for, so an idle devcloud holds none.
void ServeDownloads(Server& site) {
  const auto route = [&site](std::string_view name, std::string_view type, std::string (*make)()) {
    site.Route("GET", StrCat(kDownloadsPath, name),
               [name, type, make](const HttpRequest&) { return Attachment(name, type, make()); });
  };
  route(kDownloadPdfName, "application/pdf", [] { return MakePdf("A test download from Tessary"); });
  route(kDownloadZipName, "application/zip", &MakeZip);
  route(kDownloadLargeName, "application/octet-stream", [] { return MakeLarge(kLargeDownloadSize); });
  site.Upgrade(StrCat(kDownloadsPath, kDownloadCutName), &ServeCut);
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
  const std::string app = WithForeign(kAppPage, t->foreign_->Origin());
  site.Route("GET", std::string(kSitePagePath), [app](const HttpRequest&) { return Page(app); });
  site.Route("GET", std::string(kComputerPagePath),
             [](const HttpRequest&) { return Page(std::string(kComputerPage)); });
  site.Route("GET", std::string(kSiteVersionPath), [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, R"({"version":"test"})");
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  });
  ServeDownloads(site);
  t->foreign_->Route("GET", std::string(kForeignPagePath), [](const HttpRequest&) { return Page(std::string(kForeignPage)); });
  t->foreign_->Route("GET", std::string(kForeignFramePath), [](const HttpRequest&) { return Page(std::string(kForeignFrame)); });
  return t;
}

}  // namespace tessary::devcloud
