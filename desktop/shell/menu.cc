// The application menu: its records, accelerators, building and installing.
#include "desktop/shell/menu.h"

#include <algorithm>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/keys.h"

namespace tessary::desktop::shell {

namespace rec = framework::record;
using framework::Accelerator;
using framework::Json;
using framework::MenuItem;

namespace {

constexpr std::string_view kItemSpec = "internally tagged enum ItemSpec";
constexpr std::string_view kActionVariant = "struct variant ItemSpec::Action";
constexpr std::string_view kSystemVariant = "struct variant ItemSpec::System";
constexpr std::string_view kSeparatorVariant = "unit variant ItemSpec::Separator";
constexpr std::string_view kSubmenuSpec = "struct SubmenuSpec";

rec::Read<SubmenuRole> ReadSubmenuRole(const Json& v) {
  auto word = rec::Word(v, kSubmenuRoles);
  if (!word) return rec::Refuse(std::move(word.error()));
  return *word == 0 ? SubmenuRole::kWindow : SubmenuRole::kHelp;
}

rec::Read<ItemSpec> ReadAction(const rec::Tagged& tag) {
  auto f = tag.Variant(kActionVariant, 3);
  if (!f) return rec::Refuse(std::move(f.error()));
  auto id = f->Required("id", rec::String);
  if (!id) return rec::Refuse(std::move(id.error()));
  auto label = f->Required("label", rec::String);
  if (!label) return rec::Refuse(std::move(label.error()));
  auto accelerator = f->Optional("accelerator", rec::String);
  if (!accelerator) return rec::Refuse(std::move(accelerator.error()));
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return ItemSpec{ItemSpec::Action{std::move(*id), std::move(*label), std::move(*accelerator)}};
}

rec::Read<ItemSpec> ReadSystem(const rec::Tagged& tag) {
  auto f = tag.Variant(kSystemVariant, 2);
  if (!f) return rec::Refuse(std::move(f.error()));
  auto role = f->Required("role", ReadSystemRole);
  if (!role) return rec::Refuse(std::move(role.error()));
  auto label = f->Required("label", rec::String);
  if (!label) return rec::Refuse(std::move(label.error()));
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return ItemSpec{ItemSpec::System{*role, std::move(*label)}};
}

// ---- accelerators

constexpr std::pair<std::string_view, bool Accelerator::*> kModifiers[] = {
    {"alt", &Accelerator::alt},
    {"option", &Accelerator::alt},
    {"ctrl", &Accelerator::ctrl},
    {"control", &Accelerator::ctrl},
    {"shift", &Accelerator::shift},
    {"super", &Accelerator::super},
    {"cmd", &Accelerator::super},
    {"command", &Accelerator::super},
    {"meta", &Accelerator::super},
    {"cmdorctrl", &Accelerator::ctrl},
    {"cmdorcontrol", &Accelerator::ctrl},
    {"commandorctrl", &Accelerator::ctrl},
    {"commandorcontrol", &Accelerator::ctrl},
};

// The single characters a key may be written as, and their codes.
constexpr std::pair<char, std::string_view> kCharacterKeys[] = {
    {'\'', "Quote"}, {',', "Comma"},     {'-', "Minus"},        {'.', "Period"},        {'/', "Slash"},
    {';', "Semicolon"}, {'=', "Equal"}, {'[', "BracketLeft"}, {'\\', "Backslash"}, {']', "BracketRight"},
    {'`', "Backquote"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The code of the key a part names, or nullopt.
std::optional<std::string> KeyCode(std::string_view part) {
  if (part.size() == 1) {
    char c = part[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return StrCat("Key", c);
    if (c >= '0' && c <= '9') return StrCat("Digit", c);
    for (const auto& [ch, code] : kCharacterKeys)
      if (ch == c) return std::string(code);
    return std::nullopt;
  }
  const std::string lower = Lower(part);
  for (const auto& [name, code] : kShortKeyNames)
    if (Lower(name) == lower) return std::string(code);
  if (const framework::KeyName* key = framework::FindKeyCode(part)) return std::string(key->code);
  return std::nullopt;
}

}  // namespace

// ---- records ------------------------------------------------------------------

rec::Read<SystemRole> ReadSystemRole(const Json& v) {
  auto word = rec::Word(v, framework::kSystemRoleNames);
  if (!word) return rec::Refuse(std::move(word.error()));
  return static_cast<SystemRole>(*word);
}

rec::Read<ItemSpec> ReadItemSpec(const Json& v) {
  auto tag = rec::Tagged::Open(v, kItemSpec, "kind", kItemKinds);
  if (!tag) return rec::Refuse(std::move(tag.error()));
  switch (tag->variant()) {
    case 0: return ReadAction(*tag);
    case 1: return ReadSystem(*tag);
    default: {
      auto f = tag->Variant(kSeparatorVariant, 0);
      if (!f) return rec::Refuse(std::move(f.error()));
      return ItemSpec{ItemSpec::Separator{}};
    }
  }
}

rec::Read<SubmenuSpec> ReadSubmenuSpec(const Json& v) {
  auto f = rec::Fields::Open(v, kSubmenuSpec, 3);
  if (!f) return rec::Refuse(std::move(f.error()));
  auto label = f->Required("label", rec::String);
  if (!label) return rec::Refuse(std::move(label.error()));
  auto role = f->Optional("role", ReadSubmenuRole);
  if (!role) return rec::Refuse(std::move(role.error()));
  auto items = f->Required("items", [](const Json& j) { return rec::Sequence(j, ReadItemSpec); });
  if (!items) return rec::Refuse(std::move(items.error()));
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return SubmenuSpec{std::move(*label), role->value_or(SubmenuRole::kNone), std::move(*items)};
}

rec::Read<std::vector<SubmenuSpec>> ReadMenu(const Json& v) { return rec::Sequence(v, ReadSubmenuSpec); }

// ---- accelerators ---------------------------------------------------------------

std::optional<Accelerator> ParseAccelerator(std::string_view text) {
  Accelerator out;
  for (;;) {
    const size_t plus = text.find('+');
    const std::string_view part = text.substr(0, plus);
    if (part.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      auto code = KeyCode(part);
      if (!code) return std::nullopt;
      out.key = std::move(*code);
      return out;
    }
    const std::string lower = Lower(part);
    auto modifier = std::ranges::find(kModifiers, lower, [](const auto& m) { return m.first; });
    // Not a modifier: a key before the last part, so a second key.
    if (modifier == std::end(kModifiers)) return std::nullopt;
    out.*(modifier->second) = true;
    text.remove_prefix(plus + 1);
  }
}

Status CheckMenuAccelerator(const Accelerator& accelerator) {
  if (accelerator.super) return Fail(StrCat(kNotAnAcceleratorKey, kLogoModifier));
  if (std::ranges::find(kUnshowableKeys, accelerator.key) != std::end(kUnshowableKeys))
    return Fail(StrCat(kNotAnAcceleratorKey, accelerator.key));
  return {};
}

// ---- the menu -------------------------------------------------------------------

Status build_app_menu(framework::App& app, std::vector<SubmenuSpec> menu) {
  framework::MenuBar bar;
  bar.submenus.reserve(menu.size());
  for (auto& spec : menu) {
    framework::Submenu submenu{.label = std::move(spec.label), .role = spec.role};
    submenu.items.reserve(spec.items.size());
    for (auto& item : spec.items) {
      if (auto* action = std::get_if<ItemSpec::Action>(&item.kind)) {
        std::optional<Accelerator> accelerator;
        if (action->accelerator) accelerator = ParseAccelerator(*action->accelerator);
        if (accelerator)
          if (auto carried = CheckMenuAccelerator(*accelerator); !carried)
            return Fail(StrCat(kMenuErrorPrefix, carried.error().Text()));
        submenu.items.push_back(MenuItem::Action(std::move(action->id), std::move(action->label), std::move(accelerator)));
      } else if (auto* system = std::get_if<ItemSpec::System>(&item.kind)) {
        submenu.items.push_back(MenuItem::System(system->role, std::move(system->label)));
      } else {
        submenu.items.push_back(MenuItem::Separator());
      }
    }
    bar.submenus.push_back(std::move(submenu));
  }
  if (auto installed = app.menus().SetApplicationMenu(bar); !installed)
    return Fail(StrCat(kMenuErrorPrefix, installed.error().Text()));
  return {};
}

framework::Outcome desktop_menu(framework::CommandCall& call) {
  auto built = build_app_menu(*call.app, call.args.Record<std::vector<SubmenuSpec>>("menu"));
  if (!built) return std::unexpected(framework::Rejection::Text(built.error().Text()));
  return framework::Answer::Null();
}

}  // namespace tessary::desktop::shell
