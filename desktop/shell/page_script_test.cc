// The scripts the program gives its pages, run in JavaScriptCore (WebKit's
// own engine, without a display) against stand-ins of the document, the
// network, the page API and the clock: the offline page as it is embedded
// (its locale, its probe state machine, its caption buttons) and the main
// window's two init scripts.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <regex>
#include <string>

#include "desktop/config/config.h"
#include "desktop/framework/core/url.h"
#include "desktop/shell/connect.h"

namespace tessary::desktop::shell {
namespace {

// Stand-ins of what a page script reaches: `document` with the elements the
// markup declares (by id, with their hidden attribute), `location`,
// `navigator`, a clock behind Date.now/setTimeout/clearTimeout that moves
// only with advance(ms), fetch and AbortController under the test's control,
// and the page API, whose calls wait for the test to settle them.
constexpr char kPrelude[] = R"JS(
var window = this;
var clock = { now: 1700000000000, timers: [], nextId: 1 };
Date.now = function () { return clock.now; };
function setTimeout(fn, ms) {
  var id = clock.nextId++;
  clock.timers.push({ id: id, at: clock.now + ms, fn: fn });
  return id;
}
function clearTimeout(id) { clock.timers = clock.timers.filter(function (t) { return t.id !== id; }); }
function advance(ms) {
  var end = clock.now + ms;
  for (;;) {
    var due = clock.timers.filter(function (t) { return t.at <= end; })
                          .sort(function (a, b) { return a.at - b.at || a.id - b.id; })[0];
    if (!due) break;
    clearTimeout(due.id);
    clock.now = due.at;
    due.fn();
  }
  clock.now = end;
}

function Element(id, hidden) {
  this.id = id; this.hidden = hidden; this.disabled = false; this.textContent = "";
  this.attributes = {}; this.listeners = {};
}
Element.prototype.setAttribute = function (k, v) { this.attributes[k] = String(v); };
Element.prototype.getAttribute = function (k) { return k in this.attributes ? this.attributes[k] : null; };
Element.prototype.addEventListener = function (type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); };
Element.prototype.dispatch = function (type) { (this.listeners[type] || []).forEach(function (fn) { fn({ type: type }); }); };
var elements = {};
var document = {
  documentElement: new Element("html", false),
  getElementById: function (id) { return elements[id] || null; }
};
var windowListeners = {};
window.addEventListener = Element.prototype.addEventListener.bind({ listeners: windowListeners });
function fire(type) { (windowListeners[type] || []).forEach(function (fn) { fn({ type: type }); }); }

var fetches = [];
function fetch(url, options) {
  return new Promise(function (resolve, reject) {
    var f = { url: url, options: options, resolve: resolve, reject: reject, aborted: false };
    fetches.push(f);
    options.signal.onabort = function () { f.aborted = true; reject(new Error("The operation was aborted.")); };
  });
}
function AbortController() {
  var signal = { aborted: false, onabort: null };
  this.signal = signal;
  this.abort = function () {
    if (signal.aborted) return;
    signal.aborted = true;
    if (signal.onabort) signal.onabort();
  };
}

var invokes = [];
window.tessaryDesktop = {
  invoke: function (name, args) {
    return new Promise(function (resolve, reject) {
      invokes.push({ name: name, args: args, resolve: resolve, reject: reject });
    });
  }
};
)JS";

// A JavaScriptCore context; Eval answers the value's text (promise jobs run
// when an evaluation ends).
class Js {
 public:
  Js() : context_(jsc_context_new()) {}
  ~Js() { g_object_unref(context_); }
  Js(const Js&) = delete;
  Js& operator=(const Js&) = delete;

  std::string Eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "line " << jsc_exception_get_line_number(e) << ": " << jsc_exception_get_message(e);
      jsc_context_clear_exception(context_);
    }
    char* text = jsc_value_to_string(v);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(v);
    return out;
  }

 private:
  JSCContext* context_;
};

std::string OfflineHtml() {
  auto html = config::BuildContext(config::Deployment{.site_origin = "https://site.example"})
                  .assets.Load(config::kOfflineAsset);
  EXPECT_TRUE(html);
  return html ? *html : "";
}

std::string Quote(const std::string& text) { return framework::ToJsonText(framework::Json(text)); }

// The offline page with `search` as its address's query and `language` as
// the browser's.
class OfflinePage {
 public:
  explicit OfflinePage(const std::string& search = "?site=https%3A%2F%2Fsite.example&chrome=linux",
                       const std::string& language = "en-US") {
    const std::string html = OfflineHtml();
    js.Eval(kPrelude);
    // The elements the markup declares, with their hidden attribute.
    static const std::regex element(R"re(<[a-z0-9]+\b([^>]*)\bid="([^"]+)"([^>]*)>)re");
    static const std::regex hidden(R"re(\bhidden\b)re");
    for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
      std::string attributes = (*it)[1].str() + (*it)[3].str();
      js.Eval("elements[" + Quote((*it)[2]) + "] = new Element(" + Quote((*it)[2]) + ", " +
              (std::regex_search(attributes, hidden) ? "true" : "false") + ");");
    }
    js.Eval("var location = { search: " + Quote(search) + " }; var navigator = { language: " + Quote(language) + " };");
    const auto open = html.find("<script>");
    const auto close = html.find("</script>");
    EXPECT_NE(open, std::string::npos);
    EXPECT_EQ(html.find("<script", open + 1), std::string::npos) << "one inline script";
    js.Eval(html.substr(open + 8, close - open - 8));
  }

  // Element state: "heading|hidden|disabled" style reads.
  std::string Text(const std::string& id) { return js.Eval("elements." + id + ".textContent"); }
  bool Hidden(const std::string& id) { return js.Eval("elements." + id + ".hidden") == "true"; }
  bool Disabled(const std::string& id) { return js.Eval("elements." + id + ".disabled") == "true"; }
  std::string Root(const std::string& attribute) {
    return js.Eval("document.documentElement.getAttribute(" + Quote(attribute) + ")");
  }
  int Fetches() { return std::stoi(js.Eval("fetches.length")); }
  int Invokes() { return std::stoi(js.Eval("invokes.length")); }
  std::string LastInvoke() {
    return js.Eval("JSON.stringify([invokes[invokes.length - 1].name, invokes[invokes.length - 1].args])");
  }
  void Advance(int ms) { js.Eval("advance(" + std::to_string(ms) + ")"); }
  void Click(const std::string& id) { js.Eval("elements." + id + ".dispatch('click')"); }
  // Settles the last fetch: an answer with `status`, or a network failure.
  void Answer(int status) {
    js.Eval("fetches[fetches.length - 1].resolve({ status: " + std::to_string(status) + ", type: 'opaque' })");
  }
  void FailFetch() { js.Eval("fetches[fetches.length - 1].reject(new TypeError('Load failed'))"); }

  Js js;
};

constexpr char kConnecting[] = "Connecting to Tessary\u2026";
constexpr char kFailed[] = "Can't connect to Tessary";

TEST(OfflinePageTest, TheLocaleFollowsTheBrowsersLanguage) {
  struct Texts {
    std::string connecting, failed, description, retry;
  };
  const std::map<std::string, Texts> texts = {
      {"en",
       {kConnecting, kFailed, "Check your network connection. Tessary reconnects by itself once it's back.",
        "Try again"}},
      {"zh-CN", {"正在连接 Tessary…", "无法连接 Tessary", "请检查网络连接。网络恢复后会自动重新连接。", "重试"}},
      {"zh-TW", {"正在連線至 Tessary…", "無法連線至 Tessary", "請檢查網路連線。網路恢復後會自動重新連線。", "重試"}},
      {"zh-HK", {"正在連線至 Tessary…", "無法連線至 Tessary", "請檢查網絡連線。網絡恢復後會自動重新連線。", "重試"}},
  };
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"zh-Hant-TW", "zh-TW"}, {"zh-MO", "zh-HK"}, {"zh-Hant-HK", "zh-HK"},
      {"zh-SG", "zh-CN"},      {"zh", "zh-CN"},    {"zh-CN", "zh-CN"},
      {"ZH-TW", "zh-TW"},      {"en-GB", "en"},    {"ja", "en"},
      {"fr-CA", "en"},         {"", "en"},
  };
  for (const auto& [language, locale] : languages) {
    SCOPED_TRACE(language);
    OfflinePage page("?site=https%3A%2F%2Fsite.example&chrome=linux", language);
    EXPECT_EQ(page.Root("lang"), locale);
    const Texts& t = texts.at(locale);
    EXPECT_EQ(page.Text("heading"), t.connecting);
    EXPECT_EQ(page.Text("description"), t.description);
    EXPECT_EQ(page.Text("retry"), t.retry);
    page.FailFetch();
    EXPECT_EQ(page.Text("heading"), t.failed);
  }
}

TEST(OfflinePageTest, TheChromeWordComesFromTheAddress) {
  for (const auto& [search, chrome] :
       std::vector<std::pair<std::string, std::string>>{{"?site=https%3A%2F%2Fsite.example&chrome=linux", "linux"},
                                                        {"?site=https%3A%2F%2Fsite.example&chrome=windows", "windows"},
                                                        {"?chrome=macos&site=https%3A%2F%2Fsite.example", "macos"},
                                                        {"?site=https%3A%2F%2Fsite.example", ""}}) {
    OfflinePage page(search);
    EXPECT_EQ(page.Root("data-chrome"), chrome) << search;
  }
}

TEST(OfflinePageTest, TheFirstProbeStartsAtLoad) {
  OfflinePage page("?site=http%3A%2F%2F127.0.0.1%3A8080&chrome=linux");
  EXPECT_EQ(page.Text("heading"), kConnecting);
  EXPECT_TRUE(page.Hidden("description"));
  EXPECT_TRUE(page.Hidden("retry"));
  EXPECT_TRUE(page.Disabled("retry"));
  ASSERT_EQ(page.Fetches(), 1);
  EXPECT_EQ(page.js.Eval("fetches[0].url"), "http://127.0.0.1:8080/app-version.json?t=1700000000000");
  EXPECT_EQ(page.js.Eval("fetches[0].options.mode + ' ' + fetches[0].options.cache"), "no-cors no-store");
  EXPECT_EQ(page.Invokes(), 0);
}

TEST(OfflinePageTest, AnyAnswerReconnects) {
  for (int status : {200, 404, 500}) {
    OfflinePage page;
    page.Answer(status);
    ASSERT_EQ(page.Invokes(), 1) << status;
    EXPECT_EQ(page.LastInvoke(), R"(["desktop_connect",null])");
    EXPECT_EQ(page.Text("heading"), kConnecting);
    EXPECT_TRUE(page.Hidden("retry"));
    // The answer came in time: its time-out no longer runs.
    EXPECT_EQ(page.js.Eval("clock.timers.length"), "0");
  }
}

TEST(OfflinePageTest, AFailureShowsItselfAndRetriesFiveSecondsLater) {
  OfflinePage page;
  page.FailFetch();
  EXPECT_EQ(page.Text("heading"), kFailed);
  EXPECT_FALSE(page.Hidden("description"));
  EXPECT_FALSE(page.Hidden("retry"));
  EXPECT_FALSE(page.Disabled("retry"));
  page.Advance(4999);
  EXPECT_EQ(page.Fetches(), 1);
  page.Advance(1);
  ASSERT_EQ(page.Fetches(), 2);
  EXPECT_EQ(page.js.Eval("fetches[1].url"), "https://site.example/app-version.json?t=1700000005000");
  // Later probes keep the failure's heading; only the button is disabled.
  EXPECT_EQ(page.Text("heading"), kFailed);
  EXPECT_FALSE(page.Hidden("description"));
  EXPECT_TRUE(page.Disabled("retry"));
  page.Answer(200);
  EXPECT_EQ(page.Invokes(), 1);
}

TEST(OfflinePageTest, AProbeWithoutAnAnswerIsGivenUpAfterTenSeconds) {
  OfflinePage page;
  page.Advance(9999);
  EXPECT_EQ(page.js.Eval("fetches[0].aborted"), "false");
  EXPECT_EQ(page.Text("heading"), kConnecting);
  page.Advance(1);
  EXPECT_EQ(page.js.Eval("fetches[0].aborted"), "true");
  EXPECT_EQ(page.Text("heading"), kFailed);
  page.Advance(4999);
  EXPECT_EQ(page.Fetches(), 1);
  page.Advance(1);
  EXPECT_EQ(page.Fetches(), 2);
}

TEST(OfflinePageTest, ARejectedReconnectCountsAsAFailure) {
  OfflinePage page;
  page.Answer(200);
  page.js.Eval("invokes[0].reject('Command desktop_connect not allowed by ACL')");
  EXPECT_EQ(page.Text("heading"), kFailed);
  EXPECT_FALSE(page.Hidden("retry"));
  page.Advance(5000);
  EXPECT_EQ(page.Fetches(), 2);
}

TEST(OfflinePageTest, AClickOrTheNetworkComingBackProbesAtOnce) {
  OfflinePage page;
  // During a probe, clicks and "online" do nothing.
  page.Click("retry");
  page.Click("retry");
  page.js.Eval("fire('online')");
  EXPECT_EQ(page.Fetches(), 1);

  page.FailFetch();
  page.Advance(2000);
  page.Click("retry");
  EXPECT_EQ(page.Fetches(), 2);
  page.Click("retry");
  EXPECT_EQ(page.Fetches(), 2);
  page.FailFetch();
  // The timer of the first failure was cancelled; the second one's runs.
  page.Advance(4999);
  EXPECT_EQ(page.Fetches(), 2);
  page.Advance(1);
  EXPECT_EQ(page.Fetches(), 3);

  page.FailFetch();
  page.Advance(1000);
  page.js.Eval("fire('online')");
  EXPECT_EQ(page.Fetches(), 4);
  page.Answer(204);
  page.Advance(10000);
  EXPECT_EQ(page.Fetches(), 4);
  EXPECT_EQ(page.Invokes(), 1);
}

TEST(OfflinePageTest, TheCaptionButtonsAreWindowCommands) {
  OfflinePage page;
  for (const auto& [id, command] :
       std::vector<std::pair<std::string, std::string>>{{"minimize", "plugin:window|minimize"},
                                                        {"maximize", "plugin:window|toggle_maximize"},
                                                        {"close", "plugin:window|close"}}) {
    page.Click(id);
    EXPECT_EQ(page.LastInvoke(), "[\"" + command + "\",{\"label\":\"main\"}]");
  }
  // A refused command is swallowed.
  page.js.Eval("invokes[invokes.length - 1].reject('no')");
  EXPECT_EQ(page.Text("heading"), kConnecting);
}

// ---- the main window's init scripts -------------------------------------------

TEST(InitScriptTest, TheChromeAttributeIsSetAtOnceOrWhenTheRootElementComes) {
  Js js;
  js.Eval(kPrelude);
  js.Eval(chrome_script());
  EXPECT_EQ(js.Eval("document.documentElement.getAttribute('data-desktop-chrome')"), "linux");

  // A document whose root element is made only after the script ran.
  Js late;
  late.Eval(kPrelude);
  late.Eval(R"JS(
    var observers = [];
    function MutationObserver(fn) { this.fn = fn; this.target = null; observers.push(this); }
    MutationObserver.prototype.observe = function (target, options) { this.target = target; this.options = options; };
    MutationObserver.prototype.disconnect = function () { this.target = null; };
    function mutate() { observers.forEach(function (o) { if (o.target) o.fn([], o); }); }
    var root = document.documentElement;
    document.documentElement = null;
  )JS");
  late.Eval(chrome_script());
  EXPECT_EQ(late.Eval("JSON.stringify(observers[0].options) + (observers[0].target === document)"),
            R"({"childList":true}true)");
  late.Eval("mutate()");  // a change with no root element yet
  EXPECT_EQ(late.Eval("observers[0].target === document"), "true");
  late.Eval("document.documentElement = root; mutate();");
  EXPECT_EQ(late.Eval("root.getAttribute('data-desktop-chrome')"), "linux");
  EXPECT_EQ(late.Eval("observers[0].target"), "null");
}

TEST(InitScriptTest, TheLoadedScriptReportsOnlyOnTheSitesOrigin) {
  const auto site = framework::ParseUrl("https://site.example/app");
  ASSERT_TRUE(site);
  for (const auto& [origin, reports] : std::vector<std::pair<std::string, bool>>{{"https://site.example", true},
                                                                                 {"https://site.example:8443", false},
                                                                                 {"tessary-asset://localhost", false},
                                                                                 {"null", false}}) {
    Js js;
    js.Eval(kPrelude);
    js.Eval("var location = { origin: " + Quote(origin) + " };");
    js.Eval(loaded_script(*site));
    EXPECT_EQ(js.Eval("JSON.stringify(invokes.map(function (i) { return [i.name, i.args]; }))"),
              reports ? R"([["desktop_loaded",null]])" : "[]")
        << origin;
  }
  // An origin holding a quote stays a string: the script neither breaks nor
  // runs anything of it.
  auto odd = framework::ParseUrl("https://a\"+(invokes.push(1))+\"b.example/app");
  ASSERT_TRUE(odd);
  Js js;
  js.Eval(kPrelude);
  js.Eval("var location = { origin: 'https://elsewhere.example' };");
  js.Eval(loaded_script(*odd));
  EXPECT_EQ(js.Eval("invokes.length"), "0");
}

}  // namespace
}  // namespace tessary::desktop::shell
