// The menu entry constructors and the standard entries' behaviour.
#include "desktop/framework/core/menus.h"

#include "desktop/framework/core/app.h"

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

namespace {

Accelerator Ctrl(std::string key) { return Accelerator{.ctrl = true, .key = std::move(key)}; }

}  // namespace

SystemRoleBehaviour DescribeSystemRole(SystemRole role) {
  using R = SystemRole;
  switch (role) {
    case R::kHide: return {.shortcut = Ctrl("KeyH")};
    case R::kHideOthers: return {.shortcut = Accelerator{.ctrl = true, .alt = true, .key = "KeyH"}, .enabled = false};
    case R::kQuit: return {};
    case R::kUndo: return {.shortcut = Ctrl("KeyZ"), .edit = EditCommand::kUndo};
    case R::kRedo: return {.shortcut = Ctrl("KeyY"), .edit = EditCommand::kRedo};
    case R::kCut: return {.shortcut = Ctrl("KeyX"), .edit = EditCommand::kCut};
    case R::kCopy: return {.shortcut = Ctrl("KeyC"), .edit = EditCommand::kCopy};
    case R::kPaste: return {.shortcut = Ctrl("KeyV"), .edit = EditCommand::kPaste};
    case R::kSelectAll: return {.shortcut = Ctrl("KeyA"), .edit = EditCommand::kSelectAll};
    case R::kCloseWindow: return {.shortcut = Accelerator{.alt = true, .key = "F4"}};
    case R::kMinimize: return {.shortcut = Ctrl("KeyM")};
    case R::kZoom: return {};
    case R::kServices:
    case R::kShowAll:
    case R::kFullscreen:
    case R::kBringAllToFront: return {.enabled = false};
  }
  return {.enabled = false};
}

void PerformSystemRole(App& app, Window& window, SystemRole role) {
  const SystemRoleBehaviour behaviour = DescribeSystemRole(role);
  if (!behaviour.enabled) return;
  if (behaviour.edit) {
    (void)window.Edit(*behaviour.edit);
    return;
  }
  using R = SystemRole;
  switch (role) {
    case R::kHide: (void)window.Hide(); break;
    case R::kQuit: app.Exit(0); break;
    case R::kCloseWindow: (void)window.Close(); break;
    case R::kMinimize: (void)window.Minimize(); break;
    case R::kZoom: (void)window.Maximize(); break;
    default: break;
  }
}

}  // namespace tessary::desktop::framework
