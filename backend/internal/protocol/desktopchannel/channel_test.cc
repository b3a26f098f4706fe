// The desktop channel's lines as both sides write and read them: the node's
// output forms and status record, request decoding by the node's rules, the
// desktop's request lines and its reading of the node's output.
#include "backend/internal/protocol/desktopchannel/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::desktopchannel {
namespace {

TEST(EncodeMessage, KeysInOrderEmptyOnesLeftOutAndEscaped) {
  nlohmann::ordered_json result = {{"b", 1}, {"a", "<&>"}};
  ErrorObject err{"failed", "x"};
  nlohmann::ordered_json data = CredentialData("a", "");
  EXPECT_EQ(EncodeMessage({.id = 7, .result = &result}), "{\"id\":7,\"result\":{\"b\":1,\"a\":\"\\u003c\\u0026\\u003e\"}}\n");
  EXPECT_EQ(EncodeMessage({.error = &err}), "{\"error\":{\"code\":\"failed\",\"message\":\"x\"}}\n");
  EXPECT_EQ(EncodeMessage({.id = 7}), "{\"id\":7}\n");
  EXPECT_EQ(EncodeMessage({}), "{}\n");
  EXPECT_EQ(EncodeMessage({.event = kCredentialEvent, .data = &data}),
            "{\"event\":\"credential\",\"data\":{\"account\":\"a\",\"token\":\"\"}}\n");
}

TEST(Status, KeysInOrderEmptyOnesLeftOut) {
  Status s;
  s.state = "unpaired";
  s.version = "1.0.5";
  s.os = "X";
  s.arch = "amd64";
  s.runtime.state = "pending";
  EXPECT_EQ(ToJson(s).dump(),
            R"({"state":"unpaired","folders":[],"version":"1.0.5","os":"X","arch":"amd64","running":0,"runtime":{"state":"pending"}})");
  s.device_id = "d";
  s.folders = {{"/a", true, false}, {"/b", false, true}, {"/c", false, false}};
  s.running = 2;
  s.runtime = {"downloading", 5, 9, 0};
  s.tasks = "/t";
  s.added = "/a";
  EXPECT_EQ(ToJson(s).dump(),
            R"({"state":"unpaired","device_id":"d","folders":[{"path":"/a","missing":true},{"path":"/b","denied":true},)"
            R"({"path":"/c"}],"version":"1.0.5","os":"X","arch":"amd64","running":2,)"
            R"("runtime":{"state":"downloading","received":5,"total":9},"tasks":"/t","added":"/a"})");
}

TEST(DecodeRequest, Table) {
  struct Case {
    std::string line;
    bool ok;
    int64_t id = 0;
    std::string method;
  };
  const Case cases[] = {
      {R"({"id":3,"method":"status"})", true, 3, "status"},
      {R"({"ID":3,"Method":"status"})", true, 3, "status"},  // key case ignored
      {R"({"id":1,"id":2,"method":"status"})", true, 2, "status"},  // the last duplicate wins
      {R"({"id":null,"method":"status","params":null})", true, 0, "status"},
      {R"({"method":"status","extra":[1,{"x":2}]})", true, 0, "status"},
      {"null", true, 0, ""},
      {R"({"id":1.0,"method":"status"})", false, 0, ""},
      {R"({"id":"1","method":"status"})", false, 0, ""},
      {R"({"id":9223372036854775808,"method":"status"})", false, 0, ""},
      {R"({"method":7})", false, 0, ""},
      {R"({"method":"status","params":[]})", false, 0, ""},
      {R"({"method":"status","params":{"offset":"1"}})", false, 0, ""},  // every param is typed, used or not
      {R"({"method":"status","params":{"unavailable":1}})", false, 0, ""},
      {"[]", false, 0, ""},
      {"\"status\"", false, 0, ""},
      {"", false, 0, ""},
      {"{", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
  }
  auto p = DecodeRequest(
      R"({"method":"read","params":{"PATH":"/a","offset":5,"length":6,"code":"c","account":"x","token":"t","unavailable":true,"proxy":"http://p"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->params.path, "/a");
  EXPECT_EQ(p->params.offset, 5);
  EXPECT_EQ(p->params.length, 6);
  EXPECT_EQ(p->params.code, "c");
  EXPECT_EQ(p->params.account, "x");
  EXPECT_EQ(p->params.token, "t");
  EXPECT_TRUE(p->params.unavailable);
  EXPECT_EQ(p->params.proxy, "http://p");
}

TEST(RequestLine, CompactKeysInByteOrderAndReadBackByTheNode) {
  EXPECT_EQ(RequestLine(1, kMethodStatus, nlohmann::json::object()), "{\"id\":1,\"method\":\"status\",\"params\":{}}\n");
  // The start lines carry no id.
  EXPECT_EQ(RequestLine(0, kMethodProxy, {{kProxyParam, ""}}), "{\"method\":\"proxy\",\"params\":{\"proxy\":\"\"}}\n");
  // Keys of nested objects too, whatever order they were given in; upper
  // case sorts before lower case.
  nlohmann::json params = {{"token", "t<&>"}, {"account", "a"}, {"unavailable", true}, {"Z", {{"y", 1}, {"x", 2}}}};
  const std::string line = RequestLine(18446744073709551615u, kMethodAccount, params);
  EXPECT_EQ(line,
            "{\"id\":18446744073709551615,\"method\":\"account\",\"params\":{\"Z\":{\"x\":2,\"y\":1},\"account\":\"a\","
            "\"token\":\"t<&>\",\"unavailable\":true}}\n");
  // Invalid UTF-8 is replaced, not thrown.
  EXPECT_EQ(RequestLine(2, kMethodPair, {{kCodeParam, "\xff"}}), "{\"id\":2,\"method\":\"pair\",\"params\":{\"code\":\"\xef\xbf\xbd\"}}\n");

  auto req = DecodeRequest(RequestLine(5, kMethodRead, {{kPathParam, "/a b"}, {kOffsetParam, 3}, {kLengthParam, 9}}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id, 5);
  EXPECT_EQ(req->method, "read");
  EXPECT_EQ(req->params.path, "/a b");
  EXPECT_EQ(req->params.offset, 3);
  EXPECT_EQ(req->params.length, 9);
}

TEST(DecodeOutputLine, WhatTheDesktopTakesFromALine) {
  struct Case {
    std::string line;
    bool ok;
    std::string event;
    std::optional<uint64_t> id = std::nullopt;
    std::optional<std::string> error = std::nullopt;  // the error member dumped
    std::string result = "null";
    std::string data = "null";
  };
  const Case cases[] = {
      {R"({"id":7})", true, "", 7, std::nullopt},
      {R"({"id":5,"error":null})", true, "", 5, "null"},
      {R"({"id":5,"error":{"code":"failed","message":"x"}})", true, "", 5, R"({"code":"failed","message":"x"})"},
      {R"({"id":3,"result":{"state":"online"}})", true, "", 3, std::nullopt, R"({"state":"online"})"},
      {R"({"result":{}})", true, "", std::nullopt, std::nullopt, "{}"},
      {R"({"id":-1,"result":1})", true, "", std::nullopt, std::nullopt, "1"},
      {R"({"id":1.0})", true, "", std::nullopt, std::nullopt},
      {R"({"id":"1"})", true, "", std::nullopt, std::nullopt},
      {R"({"id":18446744073709551615})", true, "", 18446744073709551615u, std::nullopt},
      {R"({"event":"status"})", true, "status", std::nullopt, std::nullopt},
      {R"({"event":"status","data":{"a":1}})", true, "status", std::nullopt, std::nullopt, "null", R"({"a":1})"},
      {R"({"event":7,"id":2})", true, "", 2, std::nullopt},  // not a text: an answer
      {R"({"EVENT":"status","ID":2})", true, "", std::nullopt, std::nullopt},  // keys are exact
      {"{\"id\":4} \t\r\n", true, "", 4, std::nullopt},
      {R"({"id":4} x)", false, ""},
      {R"({"id":4}{"id":5})", false, ""},
      {"", false, ""},
      {"[1]", false, ""},
      {"null", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeOutputLine(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->event, c.event) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->error.has_value(), c.error.has_value()) << c.line;
    if (r->error && c.error) {
      EXPECT_EQ(r->error->dump(), *c.error) << c.line;
    }
    EXPECT_EQ(r->result.dump(), c.result) << c.line;
    EXPECT_EQ(r->data.dump(), c.data) << c.line;
  }
}

TEST(DecodeOutputLine, ReadsWhatTheNodeWrites) {
  Status s;
  s.state = "online";
  s.folders = {{"/a", false, true}};
  nlohmann::ordered_json status = ToJson(s);
  auto event = DecodeOutputLine(EncodeMessage({.event = kStatusEvent, .data = &status}));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, kStatusEvent);
  EXPECT_EQ(event->data["folders"][0]["denied"], true);

  ErrorObject err{"not_shared", "the path is not in a shared folder"};
  auto failed = DecodeOutputLine(EncodeMessage({.id = 9, .error = &err}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, 9u);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ((*failed->error)["code"], "not_shared");

  nlohmann::ordered_json credential = CredentialData("acct", "tok");
  auto kept = DecodeOutputLine(EncodeMessage({.event = kCredentialEvent, .data = &credential}));
  ASSERT_TRUE(kept);
  Credential c = ReadCredential(kept->data);
  EXPECT_EQ(c.account, "acct");
  EXPECT_EQ(c.token, "tok");
}

TEST(ReadCredential, MissingOrMistypedMembersAreEmpty) {
  for (const char* data : {"null", "[]", R"({"account":1,"token":null})", "{}"}) {
    Credential c = ReadCredential(nlohmann::json::parse(data));
    EXPECT_EQ(c.account, "") << data;
    EXPECT_EQ(c.token, "") << data;
  }
  Credential c = ReadCredential(nlohmann::json::parse(R"({"account":"a"})"));
  EXPECT_EQ(c.account, "a");
  EXPECT_EQ(c.token, "");
}

TEST(DesktopValues, FailedErrorAndStoppedStatus) {
  EXPECT_EQ(FailedError("x").dump(), R"({"code":"failed","message":"x"})");
  EXPECT_EQ(StoppedStatus().dump(), R"({"folders":[],"state":"stopped","version":""})");
}

}  // namespace
}  // namespace tessary::desktopchannel
