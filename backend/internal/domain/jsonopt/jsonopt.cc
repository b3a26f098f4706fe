// The shared JSON encoding option value.
#include "backend/internal/domain/jsonopt/jsonopt.h"

namespace tessary::jsonopt {

const EncodeOptions& Options() {
  static const EncodeOptions options{.deterministic = true};
  return options;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (Options(), true);
}  // namespace

}  // namespace tessary::jsonopt
