// The update manifest read strictly, the endpoint's template variables, the
// platform keys and the decision on a manifest.
#include "desktop/updates/manifest.h"

#include <gtest/gtest.h>

namespace tessary::desktop::updates {
namespace {

const PlatformTruth kDeb{"linux", "x86_64", "deb"};
const PlatformTruth kUnmarked{"linux", "x86_64", "unknown"};

Result<UpdateManifest> Read(std::string_view body) {
  auto doc = ParseJsonDocument(body);
  if (!doc) return Fail(Error::Prefix("not JSON", doc.error()));
  return ReadManifest(*doc);
}

std::string ErrorOf(std::string_view body) {
  auto m = Read(body);
  return m ? std::string("(read)") : m.error().Text();
}

TEST(Manifest, ReadsBothForms) {
  auto flat = Read(R"({"version":"v1.0.6","notes":null,"pub_date":"2024-05-01T12:30:00Z",
                      "url":"https://u.example/T.zip","signature":"c2ln","extra":[1,{"version":1}]})");
  ASSERT_TRUE(flat) << flat.error().Text();
  EXPECT_EQ(flat->version.Text(), "1.0.6");
  EXPECT_FALSE(flat->platforms);
  EXPECT_EQ(flat->url, "https://u.example/T.zip");

  auto named = Read(R"({"name":"1.0.7","platforms":null,"url":"https://u.example/a","signature":"s"})");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->version.Text(), "1.0.7");

  auto platforms = Read(R"({"version":"1.0.6","platforms":{
      "linux-x86_64":{"url":"https://u.example/a","signature":"s","size":5},
      "LINUX-x86_64":{"url":"https://u.example/b","signature":"t"}},"url":"no url at all"})");
  EXPECT_FALSE(platforms) << "a top-level url is still checked";
  platforms = Read(R"({"version":"1.0.6","platforms":{
      "linux-x86_64":{"url":"https://u.example/a","signature":"s","size":5},
      "LINUX-x86_64":{"url":"https://u.example/b","signature":"t"}}})");
  ASSERT_TRUE(platforms) << platforms.error().Text();
  EXPECT_EQ(platforms->platforms->size(), 2u);
  EXPECT_EQ(platforms->platforms->at("linux-x86_64").url, "https://u.example/a");
}

TEST(Manifest, RefusesWhatIsNoManifest) {
  struct Case {
    std::string_view body, error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"(null)", "invalid type: null, expected the update manifest (an object)"},
           {R"([1])", "invalid type: array, expected the update manifest (an object)"},
           {R"({"url":"https://a/b","signature":"s"})", "missing field `version`"},
           {R"({"version":"1.0.6","name":"1.0.6","url":"https://a/b","signature":"s"})", "duplicate field `version`"},
           {R"({"version":"1.0.6","version":"1.0.7","url":"https://a/b","signature":"s"})",
            "duplicate field `version`"},
           {R"({"version":"1.0.6","url":"https://a/b","url":"https://a/c","signature":"s"})", "duplicate field `url`"},
           {R"({"version":"1.0.6","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s","signature":"t"}}})",
            "duplicate field `signature`"},
           {R"({"version":"V1.0.6","url":"https://a/b","signature":"s"})",
            "unexpected character in major version number: \"V1\""},
           {R"({"version":106,"url":"https://a/b","signature":"s"})",
            "invalid type: number, expected a string for `version`"},
           {R"({"version":"1.0.6"})", "the `url` field was not set on the updater response"},
           {R"({"version":"1.0.6","platforms":null,"url":"https://a/b"})",
            "the `signature` field was not set on the updater response"},
           {R"({"version":"1.0.6","pub_date":"2024-05-01","url":"https://a/b","signature":"s"})",
            "invalid value for `pub_date`: a time must follow the date"},
           {R"({"version":"1.0.6","pub_date":5,"url":"https://a/b","signature":"s"})",
            "invalid type: number, expected a string for `pub_date`"},
           {R"({"version":"1.0.6","platforms":{"linux-x86_64":{"signature":"s"}}})", "missing field `url`"},
           {R"({"version":"1.0.6","platforms":{"linux-x86_64":{"url":"https://a/b"}}})", "missing field `signature`"},
           {R"({"version":"1.0.6","platforms":{"linux-x86_64":"https://a/b"}})",
            "invalid type: string, expected a platform entry (an object) for `linux-x86_64`"},
           {R"({"version":"1.0.6","platforms":[]})", "invalid type: array, expected an object for `platforms`"},
       }) {
    EXPECT_EQ(ErrorOf(c.body), c.error) << c.body;
  }
  // Relative URLs are no package address, in either form.
  EXPECT_TRUE(ErrorOf(R"({"version":"1.0.6","url":"/desktop/T.zip","signature":"s"})").starts_with("invalid URL"));
  EXPECT_TRUE(ErrorOf(R"({"version":"1.0.6","platforms":{"linux-x86_64":{"url":"T.zip","signature":"s"}}})")
                  .starts_with("invalid URL \"T.zip\""));
  // Repeated keys elsewhere (unknown keys, platform keys) are no fault.
  EXPECT_TRUE(Read(R"({"version":"1.0.6","x":1,"x":2,"url":"https://a/b","signature":"s"})"));
}

TEST(Manifest, BodiesThatAreNotJson) {
  for (std::string_view body : {"<html>hi</html>", "", "{\"version\":", "{} x", "\"\xff\""})
    EXPECT_FALSE(ParseJsonDocument(body)) << body;
  auto html = ParseJsonDocument("<html>");
  EXPECT_TRUE(html.error().Text().starts_with("parse error")) << html.error().Text();
}

TEST(Manifest, PlatformKeysComeFromTheBundleType) {
  EXPECT_EQ(PlatformKeys(kDeb), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(PlatformKeys(kUnmarked), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(BundleTypeOfCode("APP"), "appimage");
  EXPECT_EQ(BundleTypeOfCode("NSS"), "nsis");
  EXPECT_EQ(BundleTypeOfCode("UNK"), "unknown");
  EXPECT_EQ(BundleTypeOfCode("deb"), "unknown");
  // An unpackaged build, as every test binary is.
  PlatformTruth here = CurrentPlatform();
  EXPECT_EQ(here.target, "linux");
  EXPECT_EQ(here.bundle_type, "unknown");
}

TEST(Manifest, DecidesOnTheVersionFirstThenThePlatform) {
  const SemVer current = *SemVer::Parse("1.0.5");
  auto decide = [&](std::string_view body, const PlatformTruth& truth) {
    auto m = Read(body);
    EXPECT_TRUE(m) << body << ": " << m.error().Text();
    return Decide(*m, current, truth);
  };
  // Not newer: nothing, whatever the entries hold.
  for (std::string_view v : {"1.0.5", "1.0.4", "1.0.5-rc.1", "0.9.0+9"}) {
    auto d = decide(std::string(R"({"version":")") + std::string(v) + R"(","platforms":{}})", kDeb);
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d) << v;
  }
  // The first key that names an entry wins.
  auto both = decide(R"({"version":"1.0.6","platforms":{"linux-x86_64":{"url":"https://a/short","signature":"2"},
                         "linux-x86_64-deb":{"url":"https://a/long","signature":"1"}}})",
                     kDeb);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->url, "https://a/long");
  EXPECT_EQ((*both)->signature, "1");
  auto short_only = decide(R"({"version":"1.0.5+2","platforms":{"linux-x86_64":{"url":"https://a/short","signature":"2"}}})", kDeb);
  ASSERT_TRUE(short_only && *short_only);
  EXPECT_EQ((*short_only)->version, "1.0.5+2");
  EXPECT_EQ((*short_only)->url, "https://a/short");
  // No matching key: the top-level fields are no fallback.
  auto none = decide(R"({"version":"v1.0.6","platforms":{"linux-x86_64-rpm":{"url":"https://a/r","signature":"r"},
                         "Linux-x86_64":{"url":"https://a/c","signature":"c"}},"url":"https://a/flat","signature":"f"})",
                     kDeb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
  EXPECT_EQ(NoMatchingPlatformText(PlatformKeys(kUnmarked)),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
  // The flat form serves every computer.
  auto flat = decide(R"({"version":"1.0.6","platforms":null,"url":"https://a/flat","signature":"f"})", kUnmarked);
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->url, "https://a/flat");
}

TEST(Manifest, EndpointTemplates) {
  auto url = EndpointUrl("https://u.example/desktop/{{target}}/{{arch}}/latest.json?v={{current_version}}&b={{bundle_type}}",
                         "1.0.5", kDeb);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->text, "https://u.example/desktop/linux/x86_64/latest.json?v=1.0.5&b=deb");
  auto encoded = EndpointUrl("https://u.example/%7B%7Btarget%7D%7D/latest.json?v={{current_version}}",
                             "1.0.5+b\x01\xC3\xA9", kDeb);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  EXPECT_EQ(encoded->text, "https://u.example/linux/latest.json?v=1.0.5%2Bb%01%C3%A9");
  auto plain = EndpointUrl("https://u.example/desktop/latest.json", "1.0.5", kDeb);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "https://u.example/desktop/latest.json");
  auto broken = EndpointUrl("https://{{arch}} x/", "1.0.5", kDeb);
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tessary::desktop::updates
