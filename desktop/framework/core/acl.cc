// Resolving capabilities into grants, and the check before dispatch.
#include "desktop/framework/core/acl.h"

#include <algorithm>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/context.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::framework {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kDefaultSet = "default";
// Sets naming sets: deeper than this is a loop.
constexpr int kMaxSetDepth = 8;

std::string Kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "*" matches any run of characters, everything else itself.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlPattern {
  Url origin = {};
  std::string path = {};
};

Result<UrlPattern> ParsePattern(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Fail(StrCat("invalid URL pattern ", text));
  size_t slash = text.find('/', scheme_end + 3);
  std::string_view origin = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("*") : text.substr(slash);
  auto url = ParseUrl(StrCat(origin, "/"));
  if (!url || SerializeOrigin(*url) == "null") return Fail(StrCat("invalid URL pattern ", text));
  return UrlPattern{std::move(*url), std::string(path)};
}

}  // namespace

struct Authority::Grant {
  std::string capability = {};
  bool local = false;
  std::vector<UrlPattern> remote = {};
  std::vector<std::string> windows = {};
  Resolved commands = {};

  bool Covers(std::string_view window, const Result<Url>& page, std::string_view raw_url) const {
    if (std::none_of(windows.begin(), windows.end(), [&](const std::string& w) { return GlobMatch(w, window); }))
      return false;
    if (local && IsLocalAssetUrl(raw_url)) return true;
    if (!page) return false;
    return std::any_of(remote.begin(), remote.end(), [&](const UrlPattern& p) {
      return SameOrigin(p.origin, *page) && GlobMatch(p.path, page->PathText());
    });
  }
};

std::string AllowIdentifier(std::string_view command) { return StrCat("allow-", Kebab(command)); }
std::string DenyIdentifier(std::string_view command) { return StrCat("deny-", Kebab(command)); }

Manifest CommandManifest(std::string key, const std::vector<std::string>& commands,
                         const std::optional<std::vector<std::string>>& defaults) {
  Manifest m{.key = std::move(key)};
  for (const auto& c : commands) {
    m.permissions.push_back(Permission{.identifier = AllowIdentifier(c), .allow = {c}});
    m.permissions.push_back(Permission{.identifier = DenyIdentifier(c), .deny = {c}});
  }
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  if (defaults) {
    PermissionSet set{.identifier = std::string(kDefaultSet)};
    for (const auto& c : *defaults) set.permissions.push_back(AllowIdentifier(c));
    m.default_set = std::move(set);
  }
  return m;
}

bool IsCoreFacility(std::string_view f) {
  static constexpr std::string_view kCore[] = {"app", "event", "image", "menu", "path",
                                               "resources", "tray", "webview", "window"};
  return std::find(std::begin(kCore), std::end(kCore), f) != std::end(kCore);
}

std::optional<CommandRef> ParseCommandName(std::string_view invoked) {
  if (!invoked.starts_with(kPluginPrefix)) return CommandRef{std::string(kAppManifestKey), std::string(invoked)};
  std::string_view rest = invoked.substr(kPluginPrefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  std::string_view facility = rest.substr(0, bar);
  std::string manifest = IsCoreFacility(facility) ? StrCat("core:", facility) : std::string(facility);
  return CommandRef{std::move(manifest), std::string(rest.substr(bar + 1))};
}

bool IsLocalAssetUrl(std::string_view url) {
  auto u = ParseUrl(url);
  return u && u->scheme == kLocalAssetScheme && u->host == kLocalAssetHost;
}

Authority::Authority(std::vector<Manifest> manifests) : manifests_(std::move(manifests)) {}
Authority::~Authority() = default;

const Manifest* Authority::FindManifest(std::string_view key) const {
  for (const auto& m : manifests_)
    if (m.key == key) return &m;
  return nullptr;
}

Status Authority::ResolveInto(std::string_view reference, std::string_view context_manifest, int depth,
                              Resolved& out) const {
  if (depth > kMaxSetDepth) return Fail(StrCat("permission sets nested too deeply at ", reference));
  std::string_view key = context_manifest, id = reference;
  if (size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    key = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  }
  const Manifest* m = FindManifest(key);
  if (m == nullptr) return Fail(StrCat("unknown permission manifest ", key, " in ", reference));
  auto expand = [&](const PermissionSet& set) -> Status {
    for (const auto& member : set.permissions) {
      auto s = ResolveInto(member, m->key, depth + 1, out);
      if (!s) return s;
    }
    return {};
  };
  if (id == kDefaultSet && m->default_set) return expand(*m->default_set);
  auto p = std::lower_bound(m->permissions.begin(), m->permissions.end(), id,
                            [](const Permission& a, std::string_view b) { return a.identifier < b; });
  if (p != m->permissions.end() && p->identifier == id) {
    for (const auto& c : p->allow) out.allow.push_back({m->key, c});
    for (const auto& c : p->deny) out.deny.push_back({m->key, c});
    return {};
  }
  for (const auto& set : m->sets)
    if (set.identifier == id) return expand(set);
  return Fail(StrCat("unknown permission ", reference));
}

Result<Authority::Resolved> Authority::Resolve(std::string_view reference) const {
  Resolved out;
  // A bare identifier names an application permission.
  auto s = ResolveInto(reference, kAppManifestKey, 0, out);
  if (!s) return std::unexpected(s.error());
  return out;
}

Status Authority::AddCapability(const Capability& capability) {
  Grant grant{.capability = capability.identifier, .local = capability.local, .windows = capability.windows};
  for (const auto& pattern : capability.remote_urls) {
    auto p = ParsePattern(pattern);
    if (!p) return std::unexpected(p.error());
    grant.remote.push_back(std::move(*p));
  }
  for (const auto& reference : capability.permissions) {
    auto s = ResolveInto(reference, kAppManifestKey, 0, grant.commands);
    if (!s) return s;
  }
  std::lock_guard g(mu_);
  grants_.push_back(std::move(grant));
  return {};
}

bool Authority::Admits(const CommandRef& command, std::string_view window, std::string_view url) const {
  const auto page = ParseUrl(url);
  bool allowed = false;
  std::lock_guard g(mu_);
  for (const auto& grant : grants_) {
    if (!grant.Covers(window, page, url)) continue;
    const auto& c = grant.commands;
    if (std::find(c.deny.begin(), c.deny.end(), command) != c.deny.end()) return false;
    allowed = allowed || std::find(c.allow.begin(), c.allow.end(), command) != c.allow.end();
  }
  return allowed;
}

}  // namespace tessary::desktop::framework
