// The enumeration registry and this package's handlers, built from the
// table in enums_data.h.
#include "backend/internal/domain/enums/enums.h"

#include <deque>
#include <mutex>

namespace tessary::enums {

namespace {

// Handlers live as long as the program; a replaced one stays alive so that
// references handed out before stay valid.
struct Registry {
  std::mutex mu;
  std::deque<EnumHandler> handlers;
  std::unordered_map<std::string, const EnumHandler*, TextHash, std::equal_to<>> by_type;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

#define TESSARY_ENUM(Type, methods, ...) constexpr std::string_view k##Type##Values[] = {__VA_ARGS__};
#define TESSARY_ENUM_STEP(name)
#include "backend/internal/domain/enums/enums_data.h"
#undef TESSARY_ENUM
#undef TESSARY_ENUM_STEP

constexpr EnumSpec kSpecs[] = {
#define TESSARY_ENUM(Type, methods, ...) {#Type, methods, k##Type##Values},
#define TESSARY_ENUM_STEP(name)
#include "backend/internal/domain/enums/enums_data.h"
#undef TESSARY_ENUM
#undef TESSARY_ENUM_STEP
};

const std::unordered_map<std::string_view, int>* size_labels = nullptr;

void BuildSizeLabels() {
  static const std::unordered_map<std::string_view, int> labels = {
      {"512", 512}, {"2K", 2048}, {"3K", 3072}, {"4K", 3840}};
  size_labels = &labels;
}

}  // namespace

std::string GraphQLEnumName(std::string_view value) {
  std::string name(value);
  for (char& c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

const EnumHandler& NewHandler(std::string_view type, std::span<const std::string_view> values) {
  EnumHandler h;
  h.type = type;
  h.values.assign(values.begin(), values.end());
  h.marshalMap.reserve(values.size());
  h.unmarshalMap.reserve(values.size());
  for (std::string_view v : values) {
    std::string name = GraphQLEnumName(v);
    h.marshalMap[v] = "\"" + name + "\"";
    h.unmarshalMap[std::move(name)] = v;
  }
  Registry& r = TheRegistry();
  std::lock_guard g(r.mu);
  const EnumHandler& kept = r.handlers.emplace_back(std::move(h));
  r.by_type.insert_or_assign(std::string(type), &kept);
  return kept;
}

const EnumHandler* FindHandler(std::string_view type) {
  Registry& r = TheRegistry();
  std::lock_guard g(r.mu);
  auto it = r.by_type.find(type);
  return it == r.by_type.end() ? nullptr : it->second;
}

size_t RegisteredHandlers() {
  Registry& r = TheRegistry();
  std::lock_guard g(r.mu);
  return r.by_type.size();
}

std::span<const EnumSpec> Specs() { return kSpecs; }

void EnsureHandlers() {
  static const bool built = [] {
    TheRegistry();
#define TESSARY_ENUM(Type, methods, ...) NewHandler(#Type, k##Type##Values);
#define TESSARY_ENUM_STEP(name) Build##name();
#include "backend/internal/domain/enums/enums_data.h"
#undef TESSARY_ENUM
#undef TESSARY_ENUM_STEP
    return true;
  }();
  (void)built;
}

const std::vector<BindingEvalItemKey>& BindingEvalGeneralKeys() {
  static const std::vector<BindingEvalItemKey> keys = [] {
    std::vector<BindingEvalItemKey> out;
    for (size_t i = 0; i < kBindingEvalGeneralKeyCount; ++i)
      out.emplace_back(std::string(kBindingEvalItemKeyValues[i]));
    return out;
  }();
  return keys;
}

const std::vector<BindingEvalItemKey>& BindingEvalImageKeys() {
  static const std::vector<BindingEvalItemKey> keys = [] {
    std::vector<BindingEvalItemKey> out;
    for (size_t i = kBindingEvalGeneralKeyCount; i < std::size(kBindingEvalItemKeyValues); ++i)
      out.emplace_back(std::string(kBindingEvalItemKeyValues[i]));
    return out;
  }();
  return keys;
}

const std::unordered_map<std::string_view, int>& SizeLabels() {
  EnsureHandlers();
  return *size_labels;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (EnsureHandlers(), true);
}  // namespace

}  // namespace tessary::enums
