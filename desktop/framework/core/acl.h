// The permission authority: the permission manifests, the capabilities the
// program grants at run time, and the check made before every call from a
// page reaches a command.
//
// A manifest holds permissions, each allowing or denying commands of that
// manifest, and permission sets (here only "default"). The application's own
// commands belong to the manifest kAppManifestKey; a framework or plugin
// command is invoked as "plugin:{facility}|{command}" and belongs to the
// manifest of that facility ("core:window" for plugin:window|close).
//
// A capability names the windows and pages it covers (remote URL patterns
// such as "https://site.example/*", and, with `local`, the pages of the
// program's own asset origin) and the permissions it grants: an application
// permission by its bare identifier ("allow-desktop-info"), any other
// permission or set as "{manifest}:{identifier}" ("core:window:allow-close",
// "notification:default"). A set stands for all its permissions; a set may
// list sets of other manifests by their full name.
//
// The authority starts with no grant and admits nothing until a capability
// is added. A call is admitted when a capability covering the calling window
// and page allows the command through a permission of the command's own
// manifest, and none of those capabilities denies it (a deny wins). All
// members are thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework {

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct Permission {
  std::string identifier = {};
  std::optional<std::string> description = {};
  std::vector<std::string> allow = {};  // commands admitted
  std::vector<std::string> deny = {};   // commands refused
  std::vector<Json> allowed_scope = {};
  std::vector<Json> denied_scope = {};
};

struct PermissionSet {
  std::string identifier = {};
  std::string description = {};
  std::vector<std::string> permissions = {};  // identifiers of this manifest, or full names of other sets
};

struct Manifest {
  std::string key = {};
  std::optional<PermissionSet> default_set = {};  // identifier "default"
  std::vector<Permission> permissions = {};       // ordered by identifier
  std::vector<PermissionSet> sets = {};           // further sets
};

// "allow-" / "deny-" and the command with every "_" turned into "-".
std::string AllowIdentifier(std::string_view command);
std::string DenyIdentifier(std::string_view command);

// A manifest with an allow and a deny permission for each command, and a
// default set of the allow permissions of `defaults` (none: no default set).
Manifest CommandManifest(std::string key, const std::vector<std::string>& commands,
                         const std::optional<std::vector<std::string>>& defaults);

struct Capability {
  std::string identifier = {};
  bool local = false;                    // the program's own asset pages
  std::vector<std::string> remote_urls = {};  // patterns: an origin and a path where "*" matches anything
  std::vector<std::string> windows = {};      // labels; "*" matches any run of characters
  std::vector<std::string> permissions = {};
};

// A command as the authority sees it: its manifest and its name.
struct CommandRef {
  std::string manifest = {};
  std::string name = {};
  bool operator==(const CommandRef&) const = default;
};

// The facilities whose manifest key is "core:{facility}".
bool IsCoreFacility(std::string_view facility);

// "plugin:window|minimize" → {"core:window", "minimize"}; "desktop_info" →
// {kAppManifestKey, "desktop_info"}; a "plugin:" name without "|" or with an
// empty part → nullopt.
std::optional<CommandRef> ParseCommandName(std::string_view invoked);

// True for a URL on the program's own asset origin.
bool IsLocalAssetUrl(std::string_view url);

class Authority {
 public:
  explicit Authority(std::vector<Manifest> manifests);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Resolves every permission the capability names and keeps the grant.
  // Fails, granting nothing, when a manifest or permission does not exist
  // ("unknown permission core:window:allow-fly") or a URL pattern does not
  // parse.
  Status AddCapability(const Capability& capability);

  // Whether a call of `command` from the page at `url` in `window` is
  // admitted.
  bool Admits(const CommandRef& command, std::string_view window, std::string_view url) const;

  // The commands a permission reference admits and refuses, as a capability
  // would name it; for tables and tests.
  struct Resolved {
    std::vector<CommandRef> allow = {};
    std::vector<CommandRef> deny = {};
  };
  Result<Resolved> Resolve(std::string_view reference) const;

  const Manifest* FindManifest(std::string_view key) const;

 private:
  struct Grant;
  Status ResolveInto(std::string_view reference, std::string_view context_manifest, int depth, Resolved& out) const;

  const std::vector<Manifest> manifests_;
  mutable std::mutex mu_;  // guards grants_
  std::vector<Grant> grants_;
};

}  // namespace tessary::desktop::framework
