// Reading and writing the window-state file.
#include "desktop/framework/gtk/window_state.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "desktop/framework/core/json.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::framework::gtk {

namespace {

template <class T>
bool ReadInt(const Json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = it->get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

WindowStates ParseWindowStates(std::string_view text) {
  WindowStates states;
  auto v = ParseJson(text);
  if (!v || !v->is_object()) return states;
  for (const auto& [label, record] : v->items()) {
    if (!record.is_object()) continue;
    WindowGeometry g;
    auto maximized = record.find("maximized");
    if (!ReadInt(record, "width", g.width) || !ReadInt(record, "height", g.height) || !ReadInt(record, "x", g.x) ||
        !ReadInt(record, "y", g.y) || maximized == record.end() || !maximized->is_boolean())
      continue;
    g.maximized = maximized->get<bool>();
    states.emplace(label, g);
  }
  return states;
}

std::string FormatWindowStates(const WindowStates& states) {
  RecordJson out = RecordJson::object();
  for (const auto& [label, g] : states) {
    out[label] = RecordJson{{"width", g.width},      {"height", g.height},    {"x", g.x},
                            {"y", g.y},              {"prev_x", g.x},         {"prev_y", g.y},
                            {"maximized", g.maximized}, {"visible", false},   {"decorated", false},
                            {"fullscreen", false}};
  }
  return ToJsonText(out);
}

WindowStates ReadWindowStates(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseWindowStates(text.str());
}

Status WriteWindowStates(const std::filesystem::path& file, const WindowStates& states) {
  if (auto made = platform::MakeDirs(file.parent_path().string(), 0700); !made) return made;
  return platform::ReplaceFile(file.string(), FormatWindowStates(states), 0600);
}

}  // namespace tessary::desktop::framework::gtk
