// The record reader: reads the page's JSON records (settings, menu and tray
// descriptions, command arguments) by one set of rules, and words every
// refusal the way the page is told it.
//
// Rules: keys are case-sensitive; keys a record does not define are ignored;
// an optional field may be absent or null, with the same meaning; there is no
// conversion between JSON types. A record may also be given as a JSON array
// of its values in declaration order (every field present, null allowed for
// an optional one); an internally tagged enum is then its tag word followed
// by the variant's values. Fields are read in declaration order and the first
// failure is the answer.
//
// Messages:
//   missing field `{key}`
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}          (a number out of range)
//   unknown variant `{v}`, expected `{a}` or `{b}`   (two words)
//   unknown variant `{v}`, expected one of `{a}`, `{b}`, `{c}`
//   invalid length {n}, expected {what}             (array forms)
// where {found} is `string "text"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map` or `sequence`.
//
// Every reader is a pure function of the value; nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::desktop::framework::record {

using Json = nlohmann::json;

// A read value, or the message that refuses it.
template <class T>
using Read = std::expected<T, std::string>;

inline std::unexpected<std::string> Refuse(std::string message) { return std::unexpected(std::move(message)); }

// ---- messages ----------------------------------------------------------------

std::string Found(const Json& v);
std::string InvalidType(const Json& found, std::string_view expected);
std::string InvalidValue(const Json& found, std::string_view expected);
std::string MissingField(std::string_view key);
std::string UnknownVariant(std::string_view value, std::span<const std::string_view> variants);
std::string InvalidLength(size_t n, std::string_view expected);
// "{name} with {n} elements" ("with 1 element" for one): what an array form
// of too few elements expected.
std::string WithElements(std::string_view name, size_t n);

// What the primitive readers expect, as the messages name it.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectTag = "variant identifier";
inline constexpr std::string_view kExpectWord = "string or map";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kNoElements = "0 elements in sequence";
inline constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

// ---- primitives --------------------------------------------------------------

Read<std::string> String(const Json& v);
Read<bool> Bool(const Json& v);
// A JSON integer from -2^63 to 2^63-1; a number with a fraction or an
// exponent is a floating point number and refused.
Read<int64_t> I64(const Json& v);
// A JSON integer from 0 to 4294967295.
Read<uint32_t> U32(const Json& v);
// Any JSON number.
Read<double> F64(const Json& v);

// The value type a reader function gives.
template <class F>
using ReadType = typename std::invoke_result_t<F&, const Json&>::value_type;

// A JSON array read element by element with `element`.
template <class F>
Read<std::vector<ReadType<F>>> Sequence(const Json& v, F&& element) {
  if (!v.is_array()) return Refuse(InvalidType(v, kExpectSequence));
  std::vector<ReadType<F>> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = element(item);
    if (!r) return Refuse(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A word of an enum without data: a JSON string, or a map whose one key is
// the word and whose value is null. The answer is the word's index.
Read<size_t> Word(const Json& v, std::span<const std::string_view> words);

// ---- records -----------------------------------------------------------------

// The fields of one record, read by key from an object or by position from
// an array. Borrows the value, which must outlive it.
class Fields {
 public:
  // `name` is what messages call the record ("struct TraySpec"); `count`
  // its number of fields, which an array form must have.
  static Read<Fields> Open(const Json& v, std::string_view name, size_t count);

  template <class F>
  Read<ReadType<F>> Required(std::string_view key, F&& read) {
    auto slot = Next(key, /*optional=*/false);
    if (!slot) return Refuse(std::move(slot.error()));
    return read(**slot);
  }

  template <class F>
  Read<std::optional<ReadType<F>>> Optional(std::string_view key, F&& read) {
    auto slot = Next(key, /*optional=*/true);
    if (!slot) return Refuse(std::move(slot.error()));
    if (*slot == nullptr || (*slot)->is_null()) return std::optional<ReadType<F>>();
    auto r = read(**slot);
    if (!r) return Refuse(std::move(r.error()));
    return std::optional<ReadType<F>>(std::move(*r));
  }

  // After the last field: an array form with more elements than fields is
  // refused.
  Read<std::monostate> End() const;

 private:
  friend class Tagged;
  Fields(const Json& v, std::string_view name, size_t count, size_t first) : v_(&v), name_(name), count_(count), next_(first), first_(first) {}
  // The next field's value: by key (nullptr when absent and optional), or
  // the next element.
  Read<const Json*> Next(std::string_view key, bool optional);

  const Json* v_;
  std::string name_;
  size_t count_;
  size_t next_;   // next array index
  size_t first_;  // index of the first field (1 after a tag word)
};

// An internally tagged enum: an object carrying the tag under `tag_key`, or
// an array whose first element is the tag.
class Tagged {
 public:
  // `name` is what messages call the enum ("internally tagged enum ItemSpec").
  static Read<Tagged> Open(const Json& v, std::string_view name, std::string_view tag_key,
                           std::span<const std::string_view> variants);

  // Index of the variant in `variants`.
  size_t variant() const { return variant_; }
  // The variant's fields: `name` is what messages call the variant
  // ("struct variant ItemSpec::Action"), `count` its number of fields. A
  // variant without fields takes any further keys of an object and refuses
  // further elements of an array.
  Read<Fields> Variant(std::string_view name, size_t count) const;

 private:
  Tagged(const Json& v, size_t variant) : v_(&v), variant_(variant) {}
  const Json* v_;
  size_t variant_;
};

}  // namespace tessary::desktop::framework::record
