// The tasks root of the signed-in account.
#include "backend/cmd/tessary-node/grants/tasks.h"

#include <cerrno>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/platform/root.h"

namespace tessary::node {

std::string OpenTasks(std::string_view tasks_dir, std::string_view account) {
  if (tasks_dir.empty() || account.empty()) return {};
  // The account store has checked the name already; a name that could
  // climb out of the tasks folder is refused here all the same.
  if (account == "." || account == ".." || account.find('/') != std::string_view::npos ||
      account.find('\0') != std::string_view::npos)
    return {};
  std::string path(tasks_dir);
  if (!path.ends_with('/')) path += '/';
  path += account;
  auto [clean, absolute] = computerspec::Clean(path);
  if (!absolute || !clean.starts_with('/')) return {};

  // Each missing level in turn, from the top, as mkdir -p does.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string_view level(clean.data(), pos);
    auto made = platform::MkdirPath(level, 0700);
    if (made) continue;
    const SystemError* se = made.error().As<SystemError>();
    if (se == nullptr || se->code != EEXIST) return {};
  }
  auto info = platform::StatPath(clean);
  if (!info || !info->IsDir()) return {};
  return clean;
}

}  // namespace tessary::node
