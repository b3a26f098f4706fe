// Tests of the node's JSON writer, first-value reader and field reader.
#include "backend/pkg/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessary::json {
namespace {

using nlohmann::json;

TEST(DumpTest, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // Neighbours of U+2028 stay as they are.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"é中😀", "\"é中😀\""},
      // Each byte of an invalid sequence becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE4\xB8", R"("\ufffd\ufffd")"},            // truncated at the end
      {"\xE4\xB8<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(json(c.in)), c.want) << c.in;
}

TEST(DumpTest, CompactValuesAndEscapedKeys) {
  json v = {{"b", {1, -2, true, nullptr, "x"}}, {"a<&>", json::object()}, {"e", json::array()}};
  EXPECT_EQ(Dump(v), R"({"a\u003c\u0026\u003e":{},"b":[1,-2,true,null,"x"],"e":[]})");

  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = {{"y", 2}, {"b", 3}};
  EXPECT_EQ(Dump(o), R"({"z":1,"a":{"y":2,"b":3}})");

  EXPECT_EQ(Dump(json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Dump(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(DumpTest, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1.5, "1.5"},       {100.0, "100"},  {-0.0, "-0"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},     {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"},                {-2.5e300, "-2.5e+300"},
      {std::nan(""), "null"},              {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(json(c.in)), c.want) << c.in;
}

TEST(DumpTest, DeepNestingUsesNoRecursion) {
  constexpr int kDepth = 200000;
  json root = json::array();
  json* cur = &root;
  for (int i = 1; i < kDepth; ++i) cur = &cur->emplace_back(json::array());
  std::string out = Dump(root);
  EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(ParseFirstTest, ReadsTheFirstValue) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"(  {"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1, 2]\n[3]", "[1,2]"},
      {"\t\r\n \"s\" x", R"("s")"},
      {"null,", "null"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"({ "a" : [ {} , [ ] , "x" ] , "b" : false })", R"({"a":[{},[],"x"],"b":false})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "0"},
      {"1.25e2", "125"},
      {"1e-400", "0"},
      {"5e-324", "5e-324"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", R"("\"\\/\b\f\n\r\tAé")"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(Dump(*v), c.want) << c.in;
  }
  // Integers keep their integer type; one past uint64 becomes a float.
  EXPECT_TRUE(ParseFirst("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(ParseFirst("-1")->is_number_integer());
  EXPECT_TRUE(ParseFirst("18446744073709551616")->is_number_float());
  EXPECT_TRUE(ParseFirst("1.0")->is_number_float());
}

TEST(ParseFirstTest, Errors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "unexpected EOF"},
      {" \n\t", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("ab\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected EOF"},
      {"\xFF", "invalid character '\\xff' looking for beginning of value"},
      {"1e400", "number 1e400 out of range"},
      {"[-1e99999]", "number -1e99999 out of range"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.in);
    ASSERT_FALSE(v) << c.in << " read as " << Dump(*v);
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
  EXPECT_TRUE(ParseFirst("{").error().Is(UnexpectedEOF()));
}

TEST(ParseFirstTest, DepthIsBounded) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ASSERT_TRUE(ParseFirst(ok));
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth, '}');
  ASSERT_TRUE(ParseFirst(objects));

  auto deep = ParseFirst(std::string(kMaxDepth + 1, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "exceeded max depth");
}

TEST(ParseFirstTest, ReplacesInvalidText) {
  struct Case {
    std::string in, want;
  };
  const char* kFFFD = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"a\xFF" "b\"", std::string("a") + kFFFD + "b"},
      {"\"\xE4\xB8\"", std::string(kFFFD) + kFFFD},
      {"\"\xC0\xAF\"", std::string(kFFFD) + kFFFD},
      {"\"\xED\xA0\x80\"", std::string(kFFFD) + kFFFD + kFFFD},
      {"\"中\xF0\x9F\x98\x80\"", "中😀"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", kFFFD},
      {R"("\udc00x")", std::string(kFFFD) + "x"},
      {R"("\ud800\u0041")", std::string(kFFFD) + "A"},
      {R"("\ud800\ud800\udc00")", std::string(kFFFD) + "\xF0\x90\x80\x80"},
      {R"("\ud800\n")", std::string(kFFFD) + "\n"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys too.
  auto v = ParseFirst("{\"k\xFF\":1}");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->contains(std::string("k") + kFFFD));
}

TEST(ParseFirstTest, RoundTripsWhatDumpWrites) {
  json v = {{"s", "<&>\n\xE2\x80\xA8\"\\é"}, {"n", {-1, 0, 18446744073709551615ull, 1.5}}, {"o", {{"x", nullptr}}}};
  auto back = ParseFirst(Dump(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(FieldsTest, KeyLookup) {
  auto v = ParseFirst(R"({"Offset":1,"LENGTH":2,"length":3,"PATH":"a","Path":"b","extra":{"x":1},"gone":null})");
  ASSERT_TRUE(v);
  Fields f(*v);
  EXPECT_EQ(f.Int64("offset").value(), 1);    // case ignored
  EXPECT_EQ(f.Int64("length").value(), 3);    // exact match preferred
  EXPECT_EQ(f.Int64("Length").value(), 2);    // else the first case-insensitive one
  EXPECT_EQ(f.String("path").value(), "a");
  EXPECT_EQ(f.Int64("missing").value(), std::nullopt);
  EXPECT_EQ(f.Int64("gone").value(), std::nullopt);  // null reads as absent
  EXPECT_EQ(f.Raw("gone"), nullptr);
  ASSERT_NE(f.Raw("EXTRA"), nullptr);
  EXPECT_EQ(Fields(*f.Raw("extra")).Int32("X").value(), 1);
  // No fuzzy matching beyond ASCII case.
  EXPECT_EQ(f.Int64("offse").value(), std::nullopt);
  EXPECT_EQ(f.Int64("offset ").value(), std::nullopt);
}

TEST(FieldsTest, IntegerStrictness) {
  struct Case {
    const char* value;
    // Expected reads as int32, int64 and uint64: a number, or an error text
    // after "json: field n: ".
    std::string i32, i64, u64;
  };
  const Case cases[] = {
      {"0", "0", "0", "0"},
      {"-0", "0", "0", "0"},
      {"-2147483648", "-2147483648", "-2147483648", "!number -2147483648 overflows uint64"},
      {"2147483647", "2147483647", "2147483647", "2147483647"},
      {"2147483648", "!number 2147483648 overflows int32", "2147483648", "2147483648"},
      {"-2147483649", "!number -2147483649 overflows int32", "-2147483649", "!number -2147483649 overflows uint64"},
      {"9223372036854775808", "!number 9223372036854775808 overflows int32",
       "!number 9223372036854775808 overflows int64", "9223372036854775808"},
      {"18446744073709551615", "!number 18446744073709551615 overflows int32",
       "!number 18446744073709551615 overflows int64", "18446744073709551615"},
      {"18446744073709551616", "!want int32, got number 18446744073709551616",
       "!want int64, got number 18446744073709551616", "!want uint64, got number 18446744073709551616"},
      {"1.5", "!want int32, got number 1.5", "!want int64, got number 1.5", "!want uint64, got number 1.5"},
      {"1.0", "!want int32, got number 1", "!want int64, got number 1", "!want uint64, got number 1"},
      {"1e3", "!want int32, got number 1000", "!want int64, got number 1000", "!want uint64, got number 1000"},
      {"\"3\"", "!want int32, got string", "!want int64, got string", "!want uint64, got string"},
      {"true", "!want int32, got boolean", "!want int64, got boolean", "!want uint64, got boolean"},
      {"[1]", "!want int32, got array", "!want int64, got array", "!want uint64, got array"},
      {"{}", "!want int32, got object", "!want int64, got object", "!want uint64, got object"},
  };
  auto show = [](const auto& r) -> std::string {
    if (!r) {
      const std::string& t = r.error().Text();
      const std::string prefix = "json: field n: ";
      if (t.rfind(prefix, 0) != 0) return "?" + t;
      return "!" + t.substr(prefix.size());
    }
    return r->has_value() ? std::to_string(**r) : "absent";
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(std::string(R"({"n":)") + c.value + "}");
    ASSERT_TRUE(v) << c.value;
    Fields f(*v);
    EXPECT_EQ(show(f.Int32("n")), c.i32) << c.value;
    EXPECT_EQ(show(f.Int64("n")), c.i64) << c.value;
    EXPECT_EQ(show(f.Uint64("n")), c.u64) << c.value;
  }
  // Values built in code, not parsed, hold non-negative numbers as signed.
  json built = {{"n", int64_t{7}}};
  EXPECT_EQ(Fields(built).Uint64("n").value(), 7u);
}

TEST(FieldsTest, StringsAndBools) {
  auto v = ParseFirst(R"({"s":"x","b":true,"n":3,"t":"true","z":0})");
  ASSERT_TRUE(v);
  Fields f(*v);
  EXPECT_EQ(f.String("s").value(), "x");
  EXPECT_EQ(f.Bool("b").value(), true);
  EXPECT_EQ(f.String("n").error().Text(), "json: field n: want string, got number");
  EXPECT_EQ(f.String("b").error().Text(), "json: field b: want string, got boolean");
  EXPECT_EQ(f.Bool("t").error().Text(), "json: field t: want bool, got string");
  EXPECT_EQ(f.Bool("z").error().Text(), "json: field z: want bool, got number");
}

TEST(FieldsTest, NonObjects) {
  json null_value;
  Fields null_fields(null_value);
  EXPECT_EQ(null_fields.String("a").value(), std::nullopt);
  json arr = json::array({1});
  Fields f(arr);
  EXPECT_EQ(f.Int64("a").error().Text(), "json: want an object, got array");
  EXPECT_EQ(f.Raw("a"), nullptr);
}

}  // namespace
}  // namespace tessary::json
