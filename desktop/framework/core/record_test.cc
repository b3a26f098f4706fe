// The record reader's messages as one table, read through records shaped
// like the page's: a struct with an optional enum word and a sequence of an
// internally tagged enum, in object and array forms.
#include "desktop/framework/core/record.h"

#include <gtest/gtest.h>

namespace tessary::desktop::framework::record {
namespace {

constexpr std::string_view kRoles[] = {"window", "help"};
constexpr std::string_view kKinds[] = {"action", "system", "separator"};
constexpr std::string_view kSystemRoles[] = {"quit", "copy", "paste"};

struct Item {
  size_t kind = 0;
  std::string id = {}, label = {};
  std::optional<std::string> accelerator = {};
  size_t role = 0;
};

struct Submenu {
  std::string label;
  std::optional<size_t> role;
  std::vector<Item> items;
};

Read<Item> ReadItem(const Json& v) {
  auto tag = Tagged::Open(v, "internally tagged enum ItemSpec", "kind", kKinds);
  if (!tag) return Refuse(tag.error());
  Item item{.kind = tag->variant()};
  if (tag->variant() == 0) {
    auto f = tag->Variant("struct variant ItemSpec::Action", 3);
    if (!f) return Refuse(f.error());
    auto id = f->Required("id", String);
    if (!id) return Refuse(id.error());
    auto label = f->Required("label", String);
    if (!label) return Refuse(label.error());
    auto acc = f->Optional("accelerator", String);
    if (!acc) return Refuse(acc.error());
    if (auto end = f->End(); !end) return Refuse(end.error());
    item.id = *id, item.label = *label, item.accelerator = *acc;
  } else if (tag->variant() == 1) {
    auto f = tag->Variant("struct variant ItemSpec::System", 2);
    if (!f) return Refuse(f.error());
    auto role = f->Required("role", [](const Json& j) { return Word(j, kSystemRoles); });
    if (!role) return Refuse(role.error());
    auto label = f->Required("label", String);
    if (!label) return Refuse(label.error());
    if (auto end = f->End(); !end) return Refuse(end.error());
    item.role = *role, item.label = *label;
  } else {
    auto f = tag->Variant("unit variant ItemSpec::Separator", 0);
    if (!f) return Refuse(f.error());
  }
  return item;
}

Read<Submenu> ReadSubmenu(const Json& v) {
  auto f = Fields::Open(v, "struct SubmenuSpec", 3);
  if (!f) return Refuse(f.error());
  auto label = f->Required("label", String);
  if (!label) return Refuse(label.error());
  auto role = f->Optional("role", [](const Json& j) { return Word(j, kRoles); });
  if (!role) return Refuse(role.error());
  auto items = f->Required("items", [](const Json& j) { return Sequence(j, ReadItem); });
  if (!items) return Refuse(items.error());
  if (auto end = f->End(); !end) return Refuse(end.error());
  return Submenu{*label, *role, *items};
}

Read<std::vector<Submenu>> ReadMenu(const Json& v) { return Sequence(v, ReadSubmenu); }

TEST(RecordTest, MessagesOfTheReader) {
  struct Case {
    const char* json;
    const char* message;  // "" reads
  } cases[] = {
      {R"([])", ""},
      {R"([{"label":"File","items":[]}])", ""},
      {R"([{"label":"File","role":null,"items":[],"extra":1}])", ""},
      {R"([["File",null,[]]])", ""},
      {R"([["File",{"help":null},[["action","x","X",null],["system","copy","C"],["separator"]]]])", ""},
      {R"([{"label":"E","items":[{"kind":"separator","id":5}]}])", ""},
      // Missing fields, the first in declaration order.
      {R"([{}])", "missing field `label`"},
      {R"([{"label":"E"}])", "missing field `items`"},
      {R"([{"items":[]}])", "missing field `label`"},
      {R"([{"label":"E","items":[{}]}])", "missing field `kind`"},
      {R"([{"label":"E","items":[{"kind":"action"}]}])", "missing field `id`"},
      {R"([{"label":"E","items":[{"kind":"action","id":"x"}]}])", "missing field `label`"},
      {R"([{"label":"E","items":[{"kind":"system","label":"x"}]}])", "missing field `role`"},
      // Unknown variants: two words, and more.
      {R"([{"label":"E","role":"tools","items":[]}])", "unknown variant `tools`, expected `window` or `help`"},
      {R"([{"label":"E","items":[{"kind":"divider"}]}])",
       "unknown variant `divider`, expected one of `action`, `system`, `separator`"},
      {R"([{"label":"E","items":[{"kind":"system","role":"Quit","label":"q"}]}])",
       "unknown variant `Quit`, expected one of `quit`, `copy`, `paste`"},
      {R"([{"label":"E","role":{"tools":null},"items":[]}])", "unknown variant `tools`, expected `window` or `help`"},
      // Invalid types, with what was found.
      {R"({"label":"E"})", "invalid type: map, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct SubmenuSpec"},
      {R"(["File"])", "invalid type: string \"File\", expected struct SubmenuSpec"},
      {R"([{"label":null,"items":[]}])", "invalid type: null, expected a string"},
      {R"([{"label":true,"items":[]}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"label":1.5,"items":[]}])", "invalid type: floating point `1.5`, expected a string"},
      {R"([{"label":"E","items":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"label":"E","items":[7]}])", "invalid type: integer `7`, expected internally tagged enum ItemSpec"},
      {R"([{"label":"E","items":[{"kind":3}]}])", "invalid type: integer `3`, expected variant identifier"},
      {R"([{"label":"E","role":3,"items":[]}])", "invalid type: integer `3`, expected string or map"},
      {R"([{"label":"E","role":{"window":1},"items":[]}])", "invalid type: integer `1`, expected unit"},
      {R"([{"label":"E","role":{},"items":[]}])", "invalid value: map, expected map with a single key"},
      {R"([{"label":"E","role":{"window":null,"help":null},"items":[]}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"label":"a\"b\n","items":5}])", "invalid type: integer `5`, expected a sequence"},
      {R"([{"label":["x"],"items":[]}])", "invalid type: sequence, expected a string"},
      // Array forms of the wrong length.
      {R"([["File",null]])", "invalid length 2, expected struct SubmenuSpec with 3 elements"},
      {R"([[]])", "invalid length 0, expected struct SubmenuSpec with 3 elements"},
      {R"([["File",null,[],1]])", "invalid length 4, expected fewer elements in array"},
      {R"([["F",null,[["action","x"]]]])", "invalid length 1, expected struct variant ItemSpec::Action with 3 elements"},
      {R"([["F",null,[["system","quit"]]]])", "invalid length 1, expected struct variant ItemSpec::System with 2 elements"},
      {R"([["F",null,[["action","x","X",null,1]]]])", "invalid length 4, expected fewer elements in array"},
      {R"([["F",null,[["separator",1]]]])", "invalid length 1, expected 0 elements in sequence"},
      {R"([["F",null,[[]]]])", "invalid length 0, expected internally tagged enum ItemSpec"},
  };
  for (const auto& c : cases) {
    auto r = ReadMenu(Json::parse(c.json));
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.message) << c.json;
    }
  }
}

TEST(RecordTest, ReadsBothFormsToTheSameValues) {
  auto object = ReadMenu(Json::parse(
      R"([{"label":"Edit","role":"help","items":[{"kind":"action","id":"x","label":"X","accelerator":"Ctrl+X"},{"kind":"system","role":{"paste":null},"label":""},{"kind":"separator"}]}])"));
  auto array = ReadMenu(Json::parse(R"([["Edit","help",[["action","x","X","Ctrl+X"],["system","paste",""],["separator"]]]])"));
  ASSERT_TRUE(object) << object.error();
  ASSERT_TRUE(array) << array.error();
  for (const auto* m : {&*object, &*array}) {
    ASSERT_EQ(m->size(), 1u);
    const Submenu& s = (*m)[0];
    EXPECT_EQ(s.label, "Edit");
    EXPECT_EQ(s.role, 1u);
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].id, "x");
    EXPECT_EQ(s.items[0].accelerator, "Ctrl+X");
    EXPECT_EQ(s.items[1].role, 2u);
    EXPECT_EQ(s.items[1].label, "");
    EXPECT_EQ(s.items[2].kind, 2u);
  }
}

TEST(RecordTest, NumbersKeepTheirKinds) {
  struct Case {
    const char* json;
    const char* i64;  // the value as text, or the message
    const char* u32;
  } cases[] = {
      {"0", "0", "0"},
      {"-1", "-1", "invalid value: integer `-1`, expected u32"},
      {"4294967295", "4294967295", "4294967295"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"9223372036854775807", "9223372036854775807", "invalid value: integer `9223372036854775807`, expected u32"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected u32"},
      {"-9223372036854775808", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected i64", "invalid type: floating point `1.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64",
       "invalid type: floating point `1000.0`, expected u32"},
      {"2.5e-7", "invalid type: floating point `2.5e-07`, expected i64",
       "invalid type: floating point `2.5e-07`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected i64", "invalid type: string \"5\", expected u32"},
      {"true", "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected i64", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    auto i = I64(v);
    EXPECT_EQ(i ? std::to_string(*i) : i.error(), c.i64) << c.json;
    auto u = U32(v);
    EXPECT_EQ(u ? std::to_string(*u) : u.error(), c.u32) << c.json;
  }
  EXPECT_EQ(Bool(Json::parse("\"true\"")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(*F64(Json::parse("2")), 2.0);
}

}  // namespace
}  // namespace tessary::desktop::framework::record
