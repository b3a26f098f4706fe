// The skill-name rule, and its agreement with the published expression.
#include "backend/internal/domain/skill.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

namespace tessary::domain {
namespace {

TEST(SkillNameTest, Cases) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"pdf-tools", true},           {"a1", true},         {"a", true},
      {"0", true},                   {"a-b-c", true},      {std::string(64, 'x'), true},
      {"", false},                   {"-x", false},        {"x-", false},
      {"x--y", false},               {"X", false},         {std::string(65, 'x'), false},
      {"a_b", false},                {"a b", false},       {"a.b", false},
      {"é", false},                  {"-", false},         {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSkillName(c.name), c.valid) << c.name;
}

TEST(SkillNameTest, AgreesWithExpression) {
  const RE2 re{std::string(kSkillNamePattern)};
  ASSERT_TRUE(re.ok());
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) name += "ab9-Z_"[rng() % 6];
    EXPECT_EQ(ValidSkillName(name), RE2::FullMatch(name, re)) << name;
  }
}

}  // namespace
}  // namespace tessary::domain
