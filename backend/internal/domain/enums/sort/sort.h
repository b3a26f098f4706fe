// The fields by which lists can be ordered, as enumerations registered in
// the same registry as the domain's other enumerations.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/internal/domain/enums/enums.h"

namespace tessary::enums::sort {

// The nine sort-field enumerations, in the order their handlers are built.
std::span<const EnumSpec> Specs();

// Builds the sort handlers (after the package enums' own), once.
void EnsureHandlers();

// The stored column a sort value names: the value itself unless the table
// maps it ("remaining" of WebSearchKeySortField is "credit_remaining").
std::string_view ColumnName(std::string_view type, std::string_view value);

#define TESSARY_ENUM(Type, methods, ...)                                              \
  struct Type final : TextEnum<Type, MethodFlags(methods), &EnsureHandlers> {         \
    static constexpr std::string_view kTypeName = #Type;                              \
    using TextEnum::TextEnum;                                                         \
    static std::string StringOf(std::string_view v) { return std::string(ColumnName(kTypeName, v)); } \
  };
#define TESSARY_SORT_COLUMN(Type, value, column)
#include "backend/internal/domain/enums/sort/sort_data.h"
#undef TESSARY_ENUM
#undef TESSARY_SORT_COLUMN

}  // namespace tessary::enums::sort
