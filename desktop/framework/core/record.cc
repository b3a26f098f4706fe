// The record reader's primitives, records and messages.
#include "desktop/framework/core/record.h"

#include <charconv>
#include <limits>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework::record {

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >> 4) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string FloatText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Found(const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer: return StrCat("integer `", v.get<int64_t>(), '`');
    case value_t::number_unsigned: return StrCat("integer `", v.get<uint64_t>(), '`');
    case value_t::number_float: return StrCat("floating point `", FloatText(v.get<double>()), '`');
    case value_t::string: {
      std::string out = "string ";
      AppendQuoted(out, v.get_ref<const std::string&>());
      return out;
    }
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary: return "byte array";
    case value_t::discarded: return "nothing";
  }
  return "value";
}

std::string InvalidType(const Json& found, std::string_view expected) {
  return StrCat("invalid type: ", Found(found), ", expected ", expected);
}

std::string InvalidValue(const Json& found, std::string_view expected) {
  return StrCat("invalid value: ", Found(found), ", expected ", expected);
}

std::string MissingField(std::string_view key) { return StrCat("missing field `", key, '`'); }

std::string UnknownVariant(std::string_view value, std::span<const std::string_view> variants) {
  std::string out = StrCat("unknown variant `", value, "`, ");
  if (variants.empty()) return out + "there are no variants";
  if (variants.size() == 1) return StrCat(out, "expected `", variants[0], '`');
  if (variants.size() == 2) return StrCat(out, "expected `", variants[0], "` or `", variants[1], '`');
  out += "expected one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += StrCat('`', variants[i], '`');
  }
  return out;
}

std::string InvalidLength(size_t n, std::string_view expected) {
  return StrCat("invalid length ", n, ", expected ", expected);
}

std::string WithElements(std::string_view name, size_t n) {
  return StrCat(name, " with ", n, n == 1 ? " element" : " elements");
}

Read<std::string> String(const Json& v) {
  if (!v.is_string()) return Refuse(InvalidType(v, kExpectString));
  return v.get<std::string>();
}

Read<bool> Bool(const Json& v) {
  if (!v.is_boolean()) return Refuse(InvalidType(v, kExpectBool));
  return v.get<bool>();
}

Read<int64_t> I64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return Refuse(InvalidValue(v, kExpectI64));
  }
  return Refuse(InvalidType(v, kExpectI64));
}

Read<uint32_t> U32(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(u);
    return Refuse(InvalidValue(v, kExpectU32));
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && i <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(i);
    return Refuse(InvalidValue(v, kExpectU32));
  }
  return Refuse(InvalidType(v, kExpectU32));
}

Read<double> F64(const Json& v) {
  if (!v.is_number()) return Refuse(InvalidType(v, kExpectF64));
  return v.get<double>();
}

namespace {
Read<size_t> FindWord(std::string_view word, std::span<const std::string_view> words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return Refuse(UnknownVariant(word, words));
}
}  // namespace

Read<size_t> Word(const Json& v, std::span<const std::string_view> words) {
  if (v.is_string()) return FindWord(v.get_ref<const std::string&>(), words);
  if (v.is_object()) {
    if (v.size() != 1) return Refuse(std::string(kSingleKeyMap));
    auto it = v.begin();
    auto index = FindWord(it.key(), words);
    if (!index) return index;
    if (!it.value().is_null()) return Refuse(InvalidType(it.value(), kExpectUnit));
    return index;
  }
  return Refuse(InvalidType(v, kExpectWord));
}

Read<Fields> Fields::Open(const Json& v, std::string_view name, size_t count) {
  if (!v.is_object() && !v.is_array()) return Refuse(InvalidType(v, name));
  return Fields(v, name, count, 0);
}

Read<const Json*> Fields::Next(std::string_view key, bool optional) {
  if (v_->is_object()) {
    auto it = v_->find(key);
    if (it == v_->end()) {
      if (optional) return nullptr;
      return Refuse(MissingField(key));
    }
    return &*it;
  }
  if (next_ >= v_->size()) return Refuse(InvalidLength(v_->size() - first_, WithElements(name_, count_)));
  return &(*v_)[next_++];
}

Read<std::monostate> Fields::End() const {
  if (v_->is_array() && v_->size() - first_ > count_) return Refuse(InvalidLength(v_->size() - first_, kFewerElements));
  return std::monostate{};
}

Read<Tagged> Tagged::Open(const Json& v, std::string_view name, std::string_view tag_key,
                          std::span<const std::string_view> variants) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find(tag_key);
    if (it == v.end()) return Refuse(MissingField(tag_key));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return Refuse(InvalidLength(0, name));
    tag = &v[0];
  } else {
    return Refuse(InvalidType(v, name));
  }
  if (!tag->is_string()) return Refuse(InvalidType(*tag, kExpectTag));
  auto index = FindWord(tag->get_ref<const std::string&>(), variants);
  if (!index) return Refuse(std::move(index.error()));
  return Tagged(v, *index);
}

Read<Fields> Tagged::Variant(std::string_view name, size_t count) const {
  if (v_->is_object()) return Fields(*v_, name, count, 0);
  if (count == 0 && v_->size() > 1) return Refuse(InvalidLength(v_->size() - 1, kNoElements));
  return Fields(*v_, name, count, 1);
}

}  // namespace tessary::desktop::framework::record
