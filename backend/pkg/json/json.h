// The node's JSON rules, on top of nlohmann::json.
//
// Writing (Dump, Append): compact; <, > and & in strings written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte
// of invalid UTF-8 as \ufffd. Never throws; non-finite numbers become null.
// Reading (ParseFirst): the first JSON value of a body, whatever follows it
// ignored; invalid UTF-8 and lone surrogate escapes in strings read as
// U+FFFD; nesting deeper than kMaxDepth is an error. Never throws.
// Fields: reads an object's members strictly by name, ignoring unknown keys
// and key case, with null read as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::json {

// Deepest nesting of arrays and objects that ParseFirst accepts.
inline constexpr size_t kMaxDepth = 10000;

std::string Dump(const nlohmann::json& v);
// Keeps the members in insertion order, for records whose key order matters.
std::string Dump(const nlohmann::ordered_json& v);

// Appends the encoding of `v` to `out`.
void Append(std::string& out, const nlohmann::json& v);
void Append(std::string& out, const nlohmann::ordered_json& v);
// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

// The first JSON value of `body`. Empty or truncated input fails with
// UnexpectedEOF(); other syntax errors read like
// "invalid character 'x' looking for beginning of value".
Result<nlohmann::json> ParseFirst(std::string_view body);

// Strict reads of an object's members. Lookup takes the member whose key
// equals the name, else the first whose key equals it in ASCII case
// insensitivity; a missing member and a null one read as nullopt. Errors
// name the field: "json: field offset: ...". A null value as a whole reads
// as an empty object; any other non-object fails every typed read. The
// value is borrowed and must outlive the Fields.
class Fields {
 public:
  explicit Fields(const nlohmann::json& obj) : obj_(obj) {}

  Result<std::optional<int64_t>> Int64(std::string_view name) const;
  Result<std::optional<uint64_t>> Uint64(std::string_view name) const;
  Result<std::optional<int32_t>> Int32(std::string_view name) const;
  Result<std::optional<std::string>> String(std::string_view name) const;
  Result<std::optional<bool>> Bool(std::string_view name) const;

  // The member's value, or nullptr when it is missing or null (or the value
  // read is not an object).
  const nlohmann::json* Raw(std::string_view name) const;

 private:
  // Fails when the value read is neither an object nor null.
  Status CheckObject() const;
  template <class T>
  Result<std::optional<T>> Integer(std::string_view name, const char* type) const;

  const nlohmann::json& obj_;
};

}  // namespace tessary::json
