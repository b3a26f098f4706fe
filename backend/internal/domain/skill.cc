// The skill-name rule, checked by hand: it is applied to names from the
// network, and a single pass needs neither a regex engine nor allocation.
#include "backend/internal/domain/skill.h"

namespace tessary::domain {

bool ValidSkillName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSkillNameBytes) return false;
  bool after_hyphen = true;  // a name may not begin with "-"
  for (char c : name) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  return !after_hyphen;
}

}  // namespace tessary::domain
