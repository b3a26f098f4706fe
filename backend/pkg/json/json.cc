// The node's JSON writer, first-value reader and strict field reader.
//
// Both directions walk the value with an explicit stack, so a deeply nested
// body costs heap, never the call stack.
#include "backend/pkg/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::json {

namespace {

using nlohmann::json;

// ---- writing ----------------------------------------------------------------

// How a string byte is written: 0 as is, 1 escaped, 2 starts a non-ASCII
// sequence (checked, and U+2028/U+2029 escaped).
constexpr std::array<uint8_t, 256> kWriteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Go's float format: shortest round trip, plain decimals for 1e-6 <= |d| <
// 1e21 and exponents otherwise, with no zero padding of a negative exponent.
void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = r.ptr - buf;
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

template <class J>
void AppendScalar(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: AppendInteger(out, v.template get<int64_t>()); return;
    case value_t::number_unsigned: AppendInteger(out, v.template get<uint64_t>()); return;
    case value_t::number_float: AppendFloat(out, v.template get<double>()); return;
    case value_t::string: AppendString(out, v.template get_ref<const std::string&>()); return;
    case value_t::binary: {
      const auto& b = v.get_binary();
      out += "{\"bytes\":[";
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(',');
        AppendInteger(out, static_cast<unsigned>(b[i]));
      }
      out += "],\"subtype\":";
      if (b.has_subtype()) AppendInteger(out, static_cast<unsigned>(b.subtype()));
      else out += "null";
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

template <class J>
void AppendValue(std::string& out, const J& root) {
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
  };
  std::vector<Frame> stack;
  const J* v = &root;
  for (;;) {
    if (v->is_structured()) {
      bool object = v->is_object();
      out.push_back(object ? '{' : '[');
      auto b = v->cbegin(), e = v->cend();
      if (b != e) {
        if (object) {
          AppendString(out, b.key());
          out.push_back(':');
        }
        stack.push_back({b, e, object});
        v = &*b;
        continue;
      }
      out.push_back(object ? '}' : ']');
    } else {
      AppendScalar(out, *v);
    }
    // `v` is written: move on to the next member of the innermost container
    // that has one, closing those that are finished.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (++f.it == f.end) {
        out.push_back(f.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      out.push_back(',');
      if (f.object) {
        AppendString(out, f.it.key());
        out.push_back(':');
      }
      v = &*f.it;
      break;
    }
  }
}

// ---- reading ----------------------------------------------------------------

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters and every non-ASCII byte (checked one sequence at a time).
constexpr std::array<bool, 256> kReadStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character as syntax errors show it: 'x', '\n' or '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  Result<json> Run() {
    json root;
    // Containers still open, innermost last; each points into its parent,
    // which is not touched until the child is closed.
    std::vector<json*> open;
    json* slot = &root;
    SkipSpace();
    for (;;) {
      // Read one value into *slot; a container is opened and its first
      // member becomes the next slot.
      if (p_ == end_) return Eof();
      char c = *p_;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return Syntax("exceeded max depth");
        ++p_;
        SkipSpace();
        if (c == '{') {
          *slot = json::object();
          if (p_ == end_) return Eof();
          if (*p_ != '}') {
            open.push_back(slot);
            if (!Key(*slot, slot, "looking for beginning of object key string")) return Failure();
            continue;
          }
        } else {
          *slot = json::array();
          if (p_ == end_) return Eof();
          if (*p_ != ']') {
            open.push_back(slot);
            slot = &slot->get_ref<json::array_t&>().emplace_back();
            continue;
          }
        }
        ++p_;
      } else if (!Scalar(*slot)) {
        return Failure();
      }
      // The value is complete: close finished containers and find the next slot.
      for (;;) {
        if (open.empty()) return root;
        json* top = open.back();
        SkipSpace();
        if (p_ == end_) return Eof();
        c = *p_;
        if (top->is_object()) {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (!Key(*top, slot, "looking for beginning of object key string")) return Failure();
            break;
          }
          if (c != '}') return Invalid("after object key:value pair");
        } else {
          if (c == ',') {
            ++p_;
            SkipSpace();
            slot = &top->get_ref<json::array_t&>().emplace_back();
            break;
          }
          if (c != ']') return Invalid("after array element");
        }
        ++p_;
        open.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  std::unexpected<Error> Failure() { return Fail(*err_); }
  std::unexpected<Error> Eof() {
    err_ = UnexpectedEOF();
    return Failure();
  }
  std::unexpected<Error> Syntax(std::string text) {
    err_ = Error::New(std::move(text));
    return Failure();
  }
  // "invalid character 'x' <where>" for the character at p_.
  std::unexpected<Error> Invalid(std::string_view where) {
    return Syntax("invalid character " + QuoteChar(static_cast<unsigned char>(*p_)) + " " + std::string(where));
  }
  bool SetInvalid(std::string_view where) {
    if (p_ == end_) Eof();
    else Invalid(where);
    return false;
  }

  // Reads `"key" :` at p_ into a new member of `object` and points `slot` at it.
  bool Key(json& object, json*& slot, std::string_view where) {
    if (p_ == end_ || *p_ != '"') return SetInvalid(where);
    key_.clear();
    if (!String(key_)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return SetInvalid("after object key");
    ++p_;
    SkipSpace();
    // A repeated key keeps its last value.
    slot = &object.get_ref<json::object_t&>()[key_];
    return true;
  }

  bool Scalar(json& slot) {
    switch (*p_) {
      case '"':
        slot = json::string_t();
        return String(slot.get_ref<std::string&>());
      case 't': slot = true; return Literal("true");
      case 'f': slot = false; return Literal("false");
      case 'n': slot = nullptr; return Literal("null");
      default:
        if (*p_ == '-' || IsDigit(*p_)) return Number(slot);
        return SetInvalid("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return SetInvalid("");
      if (*p_ != word[i]) {
        return SetInvalid("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  bool Number(json& slot) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return SetInvalid("in numeric literal");
    }
    // Decimal magnitude, to tell an overflow from an underflow.
    long magnitude = 0;
    bool seen_nonzero = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_, ++magnitude;
      seen_nonzero = true;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return SetInvalid("after decimal point in numeric literal");
      while (p_ != end_ && IsDigit(*p_)) {
        if (!seen_nonzero) {
          if (*p_ != '0') seen_nonzero = true;
          else --magnitude;
        }
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return SetInvalid("in exponent of numeric literal");
      const char* exp_start = p_;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      long exp = 0;
      auto r = std::from_chars(exp_start, p_, exp);
      if (r.ec != std::errc()) exp = std::numeric_limits<long>::max() / 2;
      magnitude = exp_start[-1] == '-' ? magnitude - exp : magnitude + exp;
    }
    if (integer) {
      if (negative) {
        int64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          slot = v;
          return true;
        }
      } else {
        uint64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          slot = v;
          return true;
        }
      }
      // Too large for 64 bits: read as a float, as a decoder into any value would.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude > 0 && seen_nonzero) {
        err_ = Error::New("number " + std::string(start, std::min<size_t>(p_ - start, 32)) +
                          (p_ - start > 32 ? "..." : "") + " out of range");
        return false;
      }
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      err_ = Error::New("invalid number");
      return false;
    }
    slot = d;
    return true;
  }

  // Reads the string whose opening quote is at p_, appending its text to `out`.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && !kReadStop[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_ - run);
      if (p_ == end_) return SetInvalid("");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x20) return SetInvalid("in string literal");
      size_t len = utf8scan::SequenceLength(std::string_view(p_, end_ - p_), 0);
      if (len == 0) {
        out += kReplacement;
        ++p_;
      } else {
        out.append(p_, len);
        p_ += len;
      }
    }
  }

  // Reads four hex digits at p_; -1 (error set) when they are not there.
  int32_t Hex4() {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      int h = p_ == end_ ? -1 : HexValue(*p_);
      if (h < 0) {
        SetInvalid("in \\u hexadecimal character escape");
        return -1;
      }
      v = v << 4 | h;
    }
    return v;
  }

  bool Escape(std::string& out) {
    ++p_;
    if (p_ == end_) return SetInvalid("");
    char e = *p_;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++p_;
        int32_t cp = Hex4();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A high surrogate followed by an escaped low one is a pair;
          // anything else reads as U+FFFD and the next escape stands alone.
          bool paired = false;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            int32_t lo = 0;
            for (int i = 2; i < 6 && lo >= 0; ++i) {
              int h = HexValue(p_[i]);
              lo = h < 0 ? -1 : (lo << 4 | h);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
              paired = true;
            }
          }
          if (!paired) cp = 0xFFFD;
        }
        AppendUtf8(out, static_cast<uint32_t>(cp));
        return true;
      }
      default: return SetInvalid("in string escape code");
    }
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string key_;
  std::optional<Error> err_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

Error FieldError(std::string_view name, std::string_view detail) {
  std::string text = "json: field ";
  text += name;
  text += ": ";
  text += detail;
  return Error::New(std::move(text));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    uint8_t k = kWriteClass[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      size_t len = utf8scan::SequenceLength(s, i);
      if (len != 0 && !(len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8)) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    AppendEscape(out, p[i]);
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Append(std::string& out, const nlohmann::json& v) { AppendValue(out, v); }
void Append(std::string& out, const nlohmann::ordered_json& v) { AppendValue(out, v); }

std::string Dump(const nlohmann::json& v) {
  std::string out;
  if (v.is_structured()) out.reserve(256);
  AppendValue(out, v);
  return out;
}

std::string Dump(const nlohmann::ordered_json& v) {
  std::string out;
  if (v.is_structured()) out.reserve(256);
  AppendValue(out, v);
  return out;
}

Result<nlohmann::json> ParseFirst(std::string_view body) {
  try {
    return Parser(body).Run();
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return Fail(std::string("json: ") + e.what());
  }
}

Status Fields::CheckObject() const {
  if (obj_.is_object() || obj_.is_null()) return {};
  return Fail(std::string("json: want an object, got ") + obj_.type_name());
}

const nlohmann::json* Fields::Raw(std::string_view name) const {
  if (!obj_.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = obj_.find(name); it != obj_.end()) {
    found = &*it;
  } else {
    for (auto m = obj_.begin(); m != obj_.end(); ++m) {
      if (EqualFoldAscii(m.key(), name)) {
        found = &*m;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

template <class T>
Result<std::optional<T>> Fields::Integer(std::string_view name, const char* type) const {
  if (auto ok = CheckObject(); !ok) return Fail(ok.error());
  const nlohmann::json* v = Raw(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
    }
  } else if (v->is_number_float()) {
    return Fail(FieldError(name, std::string("want ") + type + ", got number " + Dump(*v)));
  } else {
    return Fail(FieldError(name, std::string("want ") + type + ", got " + v->type_name()));
  }
  return Fail(FieldError(name, "number " + Dump(*v) + " overflows " + type));
}

Result<std::optional<int64_t>> Fields::Int64(std::string_view name) const { return Integer<int64_t>(name, "int64"); }
Result<std::optional<uint64_t>> Fields::Uint64(std::string_view name) const { return Integer<uint64_t>(name, "uint64"); }
Result<std::optional<int32_t>> Fields::Int32(std::string_view name) const { return Integer<int32_t>(name, "int32"); }

Result<std::optional<std::string>> Fields::String(std::string_view name) const {
  if (auto ok = CheckObject(); !ok) return Fail(ok.error());
  const nlohmann::json* v = Raw(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return Fail(FieldError(name, std::string("want string, got ") + v->type_name()));
  return v->get<std::string>();
}

Result<std::optional<bool>> Fields::Bool(std::string_view name) const {
  if (auto ok = CheckObject(); !ok) return Fail(ok.error());
  const nlohmann::json* v = Raw(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return Fail(FieldError(name, std::string("want bool, got ") + v->type_name()));
  return v->get<bool>();
}

}  // namespace tessary::json
