// The sort-field handlers, built from the table in sort_data.h.
#include "backend/internal/domain/enums/sort/sort.h"

namespace tessary::enums::sort {

namespace {

#define TESSARY_ENUM(Type, methods, ...) constexpr std::string_view k##Type##Values[] = {__VA_ARGS__};
#define TESSARY_SORT_COLUMN(Type, value, column)
#include "backend/internal/domain/enums/sort/sort_data.h"
#undef TESSARY_ENUM
#undef TESSARY_SORT_COLUMN

constexpr EnumSpec kSpecs[] = {
#define TESSARY_ENUM(Type, methods, ...) {#Type, methods, k##Type##Values},
#define TESSARY_SORT_COLUMN(Type, value, column)
#include "backend/internal/domain/enums/sort/sort_data.h"
#undef TESSARY_ENUM
#undef TESSARY_SORT_COLUMN
};

struct Column {
  std::string_view type, value, column;
};
constexpr Column kColumns[] = {
#define TESSARY_ENUM(Type, methods, ...)
#define TESSARY_SORT_COLUMN(Type, value, column) {#Type, value, column},
#include "backend/internal/domain/enums/sort/sort_data.h"
#undef TESSARY_ENUM
#undef TESSARY_SORT_COLUMN
};

}  // namespace

std::span<const EnumSpec> Specs() { return kSpecs; }

std::string_view ColumnName(std::string_view type, std::string_view value) {
  for (const Column& c : kColumns)
    if (c.type == type && c.value == value) return c.column;
  return value;
}

void EnsureHandlers() {
  static const bool built = [] {
    enums::EnsureHandlers();
    for (const EnumSpec& s : kSpecs) NewHandler(s.type, s.values);
    return true;
  }();
  (void)built;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (EnsureHandlers(), true);
}  // namespace

}  // namespace tessary::enums::sort
