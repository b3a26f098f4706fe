// The temp root: made in the shared system temp folder, kept only when it
// is a private folder of this user.
#include "backend/cmd/tessary-node/grants/temp.h"

#include <cerrno>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/platform/root.h"

namespace tessary::node {
namespace {

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

std::string TempRoot() { return Join(platform::SystemTempDir(), kTempRootName); }

bool OwnedDir(std::string_view native) {
  auto info = platform::LstatPath(native);
  if (!info) return false;
  return info->IsDir() && info->uid == platform::EffectiveUid() && (info->mode & 022) == 0;
}

std::string OpenTemp(std::string_view base) {
  std::string root = base.empty() ? TempRoot() : Join(base, kTempRootName);
  if (auto made = platform::MkdirPath(root, 0700); !made) {
    const SystemError* se = made.error().As<SystemError>();
    if (se == nullptr || se->code != EEXIST) return {};
  }
  if (!OwnedDir(root)) return {};
  auto [clean, absolute] = computerspec::Clean(root);
  if (!absolute || !clean.starts_with('/')) return {};
  return clean;
}

}  // namespace tessary::node
