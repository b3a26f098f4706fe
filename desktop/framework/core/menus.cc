// The menu entry constructors.
#include "desktop/framework/core/menus.h"

namespace tessary::desktop::framework {

MenuItem MenuItem::Action(std::string id, std::string label, std::optional<Accelerator> accelerator) {
  return MenuItem{.kind = Kind::kAction, .id = std::move(id), .label = std::move(label),
                  .accelerator = std::move(accelerator)};
}

MenuItem MenuItem::Check(std::string id, std::string label, bool checked) {
  return MenuItem{.kind = Kind::kCheck, .id = std::move(id), .label = std::move(label), .checked = checked};
}

MenuItem MenuItem::System(SystemRole role, std::string label) {
  return MenuItem{.kind = Kind::kSystem, .label = std::move(label), .role = role};
}

MenuItem MenuItem::Separator() { return MenuItem{.kind = Kind::kSeparator}; }

}  // namespace tessary::desktop::framework
