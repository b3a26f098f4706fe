// The tray icon: records, the status dot, applying the tray, menu clicks.
#include "desktop/shell/tray.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/pkg/errors/strcat.h"
#include "desktop/shell/site.h"

namespace tessary::desktop::shell {

namespace rec = framework::record;
using framework::Json;
using framework::MenuItem;

namespace {

constexpr std::string_view kTrayItem = "internally tagged enum TrayItem";
constexpr std::string_view kTraySpec = "struct TraySpec";
constexpr std::string_view kVariantNames[] = {"struct variant TrayItem::Open", "struct variant TrayItem::Quit",
                                              "struct variant TrayItem::Action", "struct variant TrayItem::Check",
                                              "unit variant TrayItem::Separator"};
constexpr size_t kVariantFields[] = {1, 1, 2, 3, 0};

// The fields of one variant, in declaration order.
struct ItemFields {
  std::string id, label;
  bool checked = false;
};

rec::Read<ItemFields> ReadItemFields(const rec::Tagged& tag) {
  const size_t variant = tag.variant();
  auto f = tag.Variant(kVariantNames[variant], kVariantFields[variant]);
  if (!f) return rec::Refuse(std::move(f.error()));
  ItemFields out;
  if (variant == 2 || variant == 3) {
    auto id = f->Required("id", rec::String);
    if (!id) return rec::Refuse(std::move(id.error()));
    out.id = std::move(*id);
  }
  if (variant != 4) {
    auto label = f->Required("label", rec::String);
    if (!label) return rec::Refuse(std::move(label.error()));
    out.label = std::move(*label);
  }
  if (variant == 3) {
    auto checked = f->Required("checked", rec::Bool);
    if (!checked) return rec::Refuse(std::move(checked.error()));
    out.checked = *checked;
  }
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return out;
}

// Rounds half away from zero and clamps to a byte.
uint8_t Byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

std::string_view After(std::string_view id, std::string_view prefix) { return id.substr(prefix.size()); }

}  // namespace

rec::Read<TrayDot> ReadTrayDot(const Json& v) {
  auto word = rec::Word(v, kTrayDots);
  if (!word) return rec::Refuse(std::move(word.error()));
  return static_cast<TrayDot>(*word);
}

rec::Read<TrayItem> ReadTrayItem(const Json& v) {
  auto tag = rec::Tagged::Open(v, kTrayItem, "kind", kTrayItemKinds);
  if (!tag) return rec::Refuse(std::move(tag.error()));
  auto f = ReadItemFields(*tag);
  if (!f) return rec::Refuse(std::move(f.error()));
  switch (tag->variant()) {
    case 0: return TrayItem{TrayItem::Open{std::move(f->label)}};
    case 1: return TrayItem{TrayItem::Quit{std::move(f->label)}};
    case 2: return TrayItem{TrayItem::Action{std::move(f->id), std::move(f->label)}};
    case 3: return TrayItem{TrayItem::Check{std::move(f->id), std::move(f->label), f->checked}};
    default: return TrayItem{TrayItem::Separator{}};
  }
}

rec::Read<TraySpec> ReadTraySpec(const Json& v) {
  auto f = rec::Fields::Open(v, kTraySpec, 3);
  if (!f) return rec::Refuse(std::move(f.error()));
  auto visible = f->Required("visible", rec::Bool);
  if (!visible) return rec::Refuse(std::move(visible.error()));
  auto items = f->Required("items", [](const Json& j) { return rec::Sequence(j, ReadTrayItem); });
  if (!items) return rec::Refuse(std::move(items.error()));
  auto dot = f->Optional("dot", ReadTrayDot);
  if (!dot) return rec::Refuse(std::move(dot.error()));
  if (auto end = f->End(); !end) return rec::Refuse(std::move(end.error()));
  return TraySpec{*visible, std::move(*items), *dot};
}

framework::Icon DrawStatusDot(const framework::Icon& icon, TrayDot dot) {
  framework::Icon out = icon;
  if (icon.width == 0 || icon.height == 0) return out;
  const DotColour colour = kDotColours[static_cast<size_t>(dot)];
  const float w = static_cast<float>(icon.width);
  const float s = static_cast<float>(std::min(icon.width, icon.height));
  const float r = 0.2f * s;
  const float g = s * 0.07f;
  const float a = r + g;
  const float b = (r - w) + g;
  const size_t pixels = out.rgba.size() / 4;
  for (size_t i = 0; i < pixels; ++i) {
    const float row = static_cast<float>(i / icon.width);
    const float column = static_cast<float>(i % icon.width);
    const float dx = (column + 0.5f) + b;
    const float dy = (row + 0.5f) - a;
    const float d = std::sqrt(dy * dy + dx * dx);
    const float cover = std::clamp((0.5f + r) - d, 0.0f, 1.0f);
    uint8_t* px = &out.rgba[i * 4];
    if (cover > 0.0f) {
      px[0] = colour.red, px[1] = colour.green, px[2] = colour.blue;
      px[3] = Byte(cover * 255.0f);
    } else {
      const float k = std::clamp(((d - r) - g) + 0.5f, 0.0f, 1.0f);
      px[3] = Byte(static_cast<float>(px[3]) * k);
    }
  }
  return out;
}

MenuItem build_tray_menu(const TrayItem& item) {
  return std::visit(
      [](const auto& v) -> MenuItem {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TrayItem::Open>) {
          return MenuItem::Action(std::string(kTrayOpenId), v.label);
        } else if constexpr (std::is_same_v<T, TrayItem::Quit>) {
          return MenuItem::Action(std::string(kTrayQuitId), v.label);
        } else if constexpr (std::is_same_v<T, TrayItem::Action>) {
          return MenuItem::Action(StrCat(kTrayActionPrefix, v.id), v.label);
        } else if constexpr (std::is_same_v<T, TrayItem::Check>) {
          return MenuItem::Check(StrCat(kTrayCheckPrefix, v.id), v.label, v.checked);
        } else {
          return MenuItem::Separator();
        }
      },
      item.kind);
}

std::vector<MenuItem> tray_menu_items(const std::vector<TrayItem>& items) {
  std::vector<MenuItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(build_tray_menu(item));
  return out;
}

Status apply_tray(framework::App& app, const TraySpec& spec) {
  framework::Tray& tray = app.tray();
  if (!spec.visible) {
    tray.Remove(kTrayId);
    return {};
  }
  std::vector<MenuItem> menu = tray_menu_items(spec.items);
  const std::optional<framework::Icon>& icon = app.context().default_icon;
  if (tray.Has(kTrayId)) {
    if (auto set = tray.SetMenu(kTrayId, std::move(menu)); !set) return set;
  } else {
    // The registry keeps the handler: it must not keep the App alive.
    std::weak_ptr<framework::App> weak = app.Handle();
    framework::TrayIconSpec created{.id = std::string(kTrayId),
                                    .tooltip = std::string(kTrayTooltip),
                                    .menu = std::move(menu),
                                    .menu_on_left_click = false,
                                    .icon = icon,
                                    .on_click = [weak](framework::TrayClick click) {
                                      if (auto app = weak.lock()) on_tray_click(*app, click);
                                    }};
    if (auto made = tray.Create(std::move(created)); !made) return made;
  }
  if (!icon) return {};
  return tray.SetIcon(kTrayId, spec.dot ? DrawStatusDot(*icon, *spec.dot) : *icon);
}

bool handle_tray_menu(framework::App& app, std::string_view id) {
  if (!id.starts_with(kTrayIdPrefix)) return false;
  if (id == kTrayOpenId) {
    show_main_window(app);
  } else if (id == kTrayQuitId) {
    app.Exit(0);
  } else if (id.starts_with(kTrayActionPrefix)) {
    show_main_window(app);
    app.EmitTo("main", kTrayEvent, Json(std::string(After(id, kTrayActionPrefix))));
  } else if (id.starts_with(kTrayCheckPrefix)) {
    app.EmitTo("main", kTrayEvent, Json(std::string(After(id, kTrayCheckPrefix))));
  }
  return true;
}

void on_tray_click(framework::App& app, framework::TrayClick click) {
  if (click == framework::TrayClick::kActivate) show_main_window(app);
}

bool tray_active(framework::App& app) { return app.tray().Shown(kTrayId); }

}  // namespace tessary::desktop::shell
