// JSON as the desktop program writes it to the page.
//
// Free-form values (everything relayed from the node, the desktop info
// object, error objects) are `Json`, whose objects keep their keys in
// ascending byte order; typed records whose key order is fixed are
// `RecordJson`, which keeps insertion order. Both are written by the shared
// writer: compact, invalid UTF-8 replaced by U+FFFD (never thrown on), and
// <, > and & escaped, which changes no value the page reads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/pkg/json/json.h"

namespace tessary::desktop::framework {

using Json = nlohmann::json;
using RecordJson = nlohmann::ordered_json;

inline std::string ToJsonText(const Json& v) { return tessary::json::Dump(v); }
inline std::string ToJsonText(const RecordJson& v) { return tessary::json::Dump(v); }

// The first JSON value of `text`; invalid UTF-8 in strings reads as U+FFFD.
inline Result<Json> ParseJson(std::string_view text) { return tessary::json::ParseFirst(text); }

}  // namespace tessary::desktop::framework
