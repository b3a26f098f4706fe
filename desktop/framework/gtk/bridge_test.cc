// The bridge's messages on the program's side.
#include "desktop/framework/gtk/bridge.h"

#include <gtest/gtest.h>

#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework::gtk::bridge {
namespace {

std::string Message(std::string_view call, std::string_view url = "https://site.example/app") {
  return ToJsonText(Json{{"url", url}, {"call", call}});
}

TEST(BridgeTest, CallsReadTheirCommandArgumentsAndCaller) {
  auto c = ParseCall(Message(R"({"id":3,"cmd":"desktop_info","args":{"a":1}})"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->command, "desktop_info");
  EXPECT_EQ(c->url, "https://site.example/app");
  EXPECT_EQ(c->payload.json(), Json({{"a", 1}}));
  auto bytes = ParseCall(Message(R"({"id":4,"cmd":"x","bytes":"AQL/"})"));
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(bytes->payload.IsBytes());
  EXPECT_EQ(bytes->payload.bytes(), (std::vector<uint8_t>{1, 2, 255}));
  auto empty = ParseCall(Message(R"({"id":5,"cmd":"x","bytes":""})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.IsBytes() && empty->payload.bytes().empty());
  // No arguments at all: an empty object.
  auto none = ParseCall(Message(R"({"id":6,"cmd":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload.json(), Json::object());
}

TEST(BridgeTest, AnythingElseIsNoCall) {
  for (const std::string& bad : {std::string("nonsense"), std::string("[]"), ToJsonText(Json{{"call", "{}"}}),
                                 Message("not json"), Message(R"({"cmd":"x"})"), Message(R"({"id":-1,"cmd":"x"})"),
                                 Message(R"({"id":1,"cmd":5})"), Message(R"({"id":1,"cmd":"x","bytes":"A*=="})"),
                                 Message(R"({"id":1,"cmd":"x","bytes":"AQ=A"})"), Message(R"({"id":1,"cmd":"x","bytes":7})")})
    EXPECT_FALSE(ParseCall(bad)) << bad;
}

TEST(BridgeTest, AnswersCarryJsonTextOrBytes) {
  EXPECT_EQ(ReplyText(1, Answer::Value(Json{{"b", 2}})), R"({"id":1,"json":"{\"b\":2}","ok":true})");
  EXPECT_EQ(ReplyText(2, Answer::Raw({1, 2, 255})), R"({"bytes":"AQL/","id":2,"ok":true})");
  EXPECT_EQ(ReplyText(3, std::unexpected(Rejection::Text("no"))), R"({"id":3,"json":"\"no\"","ok":false})");
}

TEST(BridgeTest, EventsGoToTheBridgeWorldAsOneQuotedText) {
  const std::string script =
      DeliveryScript({.event = "desktop://link", .payload_json = "null", .listeners = {4, 9}});
  EXPECT_EQ(script, R"(__tessaryDeliver("{\"event\":\"desktop://link\",\"payload\":null,\"ids\":[4,9]}");)");
  // Nothing in an event's name ends the string early: the argument is one
  // string literal whose text is the whole detail.
  const std::string name = "a\"); alert(1); (\"</script>\u2028";
  const std::string odd = DeliveryScript({.event = name, .payload_json = "{}", .listeners = {1}});
  const std::string_view head = "__tessaryDeliver(", tail = ");";
  ASSERT_TRUE(odd.starts_with(head) && odd.ends_with(tail));
  auto literal = ParseJson(std::string_view(odd).substr(head.size(), odd.size() - head.size() - tail.size()));
  ASSERT_TRUE(literal && literal->is_string());
  auto detail = ParseJson(literal->get<std::string>());
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["event"], name);
  EXPECT_EQ(odd.find("</script>"), std::string::npos);
}

TEST(BridgeTest, PageMessagesCarryTheirChannelBodyAndFiles) {
  auto posted = [](std::string_view message) {
    return ParsePageMessage(ToJsonText(Json{{"url", "https://site.example/app"}, {"message", message}}));
  };
  auto m = posted(R"({"channel":"local-file","body":"tessary.local-file:1",)"
                  R"("files":[{"name":"a.pdf","size":3,"modified":1700000000123},null,{"name":"b"}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->channel, "local-file");
  EXPECT_EQ(m->message.body, Json("tessary.local-file:1"));
  EXPECT_EQ(m->message.sender_url, "https://site.example/app");
  ASSERT_EQ(m->message.files.size(), 3u);
  EXPECT_EQ(m->message.files[0], (PageFile{.name = "a.pdf", .size = 3, .modified_ms = 1700000000123}));
  EXPECT_EQ(m->message.files[1], std::nullopt);  // not a File
  EXPECT_EQ(m->message.files[2], std::nullopt);  // not as a File describes itself
  auto bare = posted(R"({"channel":"c"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->message.body.is_null() && bare->message.files.empty());
  for (std::string_view bad : {R"({"body":1})", R"([1])", "not json"}) EXPECT_FALSE(posted(bad)) << bad;
  EXPECT_FALSE(ParsePageMessage(R"({"message":"{\"channel\":\"c\"}"})"));  // no url

  // Posted back only to a document of the origin the program saw.
  EXPECT_EQ(PostScript("local-file", R"({"id":"1"})", "http://127.0.0.1:8080/app?x#y"),
            R"(__tessaryPost("http://127.0.0.1:8080","{\"channel\":\"local-file\",\"data\":{\"id\":\"1\"}}");)");
  EXPECT_EQ(PostScript("c", "", "https://site.example/app"),
            R"(__tessaryPost("https://site.example","{\"channel\":\"c\",\"data\":null}");)");
}

TEST(BridgeTest, DocumentOriginsAgreeOnSchemeHostAndPort) {
  EXPECT_TRUE(SameDocumentOrigin("https://site.example/app", "https://site.example/other?x"));
  EXPECT_TRUE(SameDocumentOrigin("tessary-asset://localhost/offline.html?site=x", "tessary-asset://localhost/offline.html"));
  EXPECT_FALSE(SameDocumentOrigin("https://site.example/app", "https://site.example:8443/app"));
  EXPECT_FALSE(SameDocumentOrigin("https://site.example/app", "http://site.example/app"));
  EXPECT_FALSE(SameDocumentOrigin("https://site.example/app", "https://evil.example/app"));
  EXPECT_FALSE(SameDocumentOrigin("about:blank", "about:blank"));
  EXPECT_FALSE(SameDocumentOrigin("", "https://site.example/"));
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk::bridge
