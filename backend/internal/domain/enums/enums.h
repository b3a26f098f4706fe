// Text enumerations of the backend's domain: for each type its values in
// order and the GraphQL names they travel under, and one registry that maps
// every enumeration type to its handler. Handlers are built once when the
// program starts and only read afterwards.
//
// Each enumeration is a type holding its wire text (StopReason holding
// "model_key_quota"). A type declares String and Valid only where its
// table row says so.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary::enums {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One enumeration's values and their GraphQL names.
struct EnumHandler {
  std::string_view type;
  std::vector<std::string_view> values;  // table order
  // value -> the JSON text of its GraphQL name, quotes included
  std::unordered_map<std::string_view, std::string> marshalMap;
  // GraphQL name -> value; a name two values share goes to the later one
  std::unordered_map<std::string, std::string_view, TextHash, std::equal_to<>> unmarshalMap;
};

// "zh-CN" -> "ZH_CN": every "-" as "_", then upper case.
std::string GraphQLEnumName(std::string_view value);

// Builds the handler of `type`, registers it (replacing an earlier one of
// the same type) and returns it. The values must outlive the program.
const EnumHandler& NewHandler(std::string_view type, std::span<const std::string_view> values);

// The registered handler of `type`, or null.
const EnumHandler* FindHandler(std::string_view type);
size_t RegisteredHandlers();

// One row of a package's enumeration table.
struct EnumSpec {
  std::string_view type;
  std::string_view methods;  // the declared methods, ", "-separated
  std::span<const std::string_view> values;
};
// The 156 enumerations of this package, in the order their handlers are built.
std::span<const EnumSpec> Specs();

// Builds this package's handlers and tables, once; called at start.
void EnsureHandlers();

inline constexpr unsigned kDeclaresString = 1;
inline constexpr unsigned kDeclaresValid = 2;

constexpr bool DeclaresMethod(std::string_view methods, std::string_view name) {
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    std::string_view m = methods.substr(0, comma);
    while (m.starts_with(' ')) m.remove_prefix(1);
    if (m == name) return true;
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return false;
}
constexpr unsigned MethodFlags(std::string_view methods) {
  return (DeclaresMethod(methods, "String") ? kDeclaresString : 0) |
         (DeclaresMethod(methods, "Valid") ? kDeclaresValid : 0);
}

// The base of every enumeration type. `kEnsure` builds the handlers of the
// package that owns the type, so that a handler is there whenever a type is
// used. A type may give `static std::string StringOf(std::string_view)` to
// make String differ from the value.
template <class Self, unsigned kMethods, void (*kEnsure)()>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }

  std::string String() const
    requires((kMethods & kDeclaresString) != 0)
  {
    if constexpr (requires { Self::StringOf(std::string_view()); }) {
      return Self::StringOf(value_);
    } else {
      return value_;
    }
  }

  // True for one of the type's values.
  bool Valid() const
    requires((kMethods & kDeclaresValid) != 0)
  {
    for (std::string_view v : Handler().values)
      if (v == value_) return true;
    return false;
  }

  static const EnumHandler& Handler() {
    kEnsure();
    return *FindHandler(Self::kTypeName);
  }

  friend bool operator==(const TextEnum& a, const TextEnum& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

#define TESSARY_ENUM(Type, methods, ...)                                        \
  struct Type final : TextEnum<Type, MethodFlags(methods), &EnsureHandlers> {   \
    static constexpr std::string_view kTypeName = #Type;                        \
    using TextEnum::TextEnum;                                                   \
  };
#define TESSARY_ENUM_STEP(name)
#include "backend/internal/domain/enums/enums_data.h"
#undef TESSARY_ENUM
#undef TESSARY_ENUM_STEP

// The two ordered lists whose concatenation is BindingEvalItemKey's value
// set: the first eleven keys, and the five image keys after them.
inline constexpr size_t kBindingEvalGeneralKeyCount = 11;
const std::vector<BindingEvalItemKey>& BindingEvalGeneralKeys();
const std::vector<BindingEvalItemKey>& BindingEvalImageKeys();

// Image size labels and their pixel counts ("4K" is 3840).
const std::unordered_map<std::string_view, int>& SizeLabels();

}  // namespace tessary::enums
