// The windows' saved geometry: ".window-state.json" in the program's config
// folder, one object mapping each window label to
//   {"width", "height" (unsigned 32-bit, physical pixels), "x", "y",
//    "prev_x", "prev_y" (signed 32-bit), "maximized", "visible",
//    "decorated", "fullscreen" (booleans)}.
// The program keeps and applies the size, the position and the maximized
// flag only; the other fields are written with their defaults and never
// applied, and a saved "visible": false or "fullscreen": true is ignored.
// The file is replaced whole (temporary sibling, then rename), 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework::gtk {


struct WindowGeometry {
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  bool maximized = false;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The records of the file's text; a record that does not read is left out,
// and text that is not a JSON object gives none.
WindowStates ParseWindowStates(std::string_view text);
std::string FormatWindowStates(const WindowStates& states);

// Missing or unreadable: no records.
WindowStates ReadWindowStates(const std::filesystem::path& file);
// Creates the folder (0700) when missing.
Status WriteWindowStates(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tessary::desktop::framework::gtk
