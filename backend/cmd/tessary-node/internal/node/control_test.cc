// The desktop channel's pieces: the error mapping's order, the line forms,
// request decoding and the bounded line reader.
#include "backend/cmd/tessary-node/internal/node/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/internal/node/store.h"

namespace tessary::node {
namespace {

TEST(ControlFailure, FirstMatchWins) {
  Error remote = RemoteError{"not_shared", "the path is not in a shared folder"}.ToError();
  struct Case {
    Error err;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {errOutdated(), "outdated", "desktop app outdated"},
      {Error::Wrap(errCredentialRejected(), "401"), "expired", "device credential rejected: 401"},
      {errAlreadyPaired(), "paired", "already paired"},
      {errKeychainUnavailable(), "keychain_unavailable", "the system keychain is unavailable"},
      {errSignedOut(), "signed_out", "no account is signed in on this computer"},
      {remote, "not_shared", "the path is not in a shared folder"},
      {Error::Prefix("stat", remote), "not_shared", "the path is not in a shared folder"},
      {Error::New("boom"), "failed", "boom"},
      // An error that is both: the earlier test wins.
      {Error::Wrapping("both", {remote, errSignedOut()}), "signed_out", "both"},
      {Error::Wrapping("both", {errCredentialRejected(), errOutdated()}), "outdated", "both"},
  };
  for (const auto& c : cases) {
    ControlError e = controlFailure(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.Text();
    EXPECT_EQ(e.message, c.message) << c.err.Text();
  }
}

TEST(Control, LineFormsKeepKeyOrderAndEscape) {
  nlohmann::ordered_json result = {{"b", 1}, {"a", "<&>"}};
  ControlError err{"failed", "x"};
  nlohmann::ordered_json data = {{"account", "a"}, {"token", ""}};
  EXPECT_EQ(Control::encode(7, &result, nullptr, "", nullptr), "{\"id\":7,\"result\":{\"b\":1,\"a\":\"\\u003c\\u0026\\u003e\"}}\n");
  EXPECT_EQ(Control::encode(0, nullptr, &err, "", nullptr), "{\"error\":{\"code\":\"failed\",\"message\":\"x\"}}\n");
  EXPECT_EQ(Control::encode(7, nullptr, nullptr, "", nullptr), "{\"id\":7}\n");
  EXPECT_EQ(Control::encode(0, nullptr, nullptr, "", nullptr), "{}\n");
  EXPECT_EQ(Control::encode(0, nullptr, nullptr, kCredentialEvent, &data),
            "{\"event\":\"credential\",\"data\":{\"account\":\"a\",\"token\":\"\"}}\n");
}

TEST(Control, StatusKeysInOrderEmptyOnesLeftOut) {
  desktop::Status s;
  s.state = "unpaired";
  s.version = "1.0.5";
  s.os = "X";
  s.arch = "amd64";
  s.runtime.state = "pending";
  EXPECT_EQ(nlohmann::ordered_json(toJson(s)).dump(),
            R"({"state":"unpaired","folders":[],"version":"1.0.5","os":"X","arch":"amd64","running":0,"runtime":{"state":"pending"}})");
  s.device_id = "d";
  s.folders = {{"/a", true, false}, {"/b", false, true}, {"/c", false, false}};
  s.running = 2;
  s.runtime = {"downloading", 5, 9, 0};
  s.tasks = "/t";
  s.added = "/a";
  EXPECT_EQ(toJson(s).dump(),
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
    auto r = decodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->method, c.method) << c.line;
  }
  auto p = decodeRequest(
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

// A descriptor reading `bytes` from a real (unlinked) file.
int fileWith(const std::string& bytes) {
  char name[] = "/tmp/linereader-XXXXXX";
  int fd = mkstemp(name);
  unlink(name);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::string> readAll(int fd, std::optional<Error>* err = nullptr) {
  LineReader r(fd);
  std::vector<std::string> out;
  for (;;) {
    auto l = r.next();
    if (!l) {
      if (err) *err = l.error();
      break;
    }
    if (!*l) break;
    out.emplace_back(**l);
  }
  close(fd);
  return out;
}

TEST(LineReader, SplitsAtFeedsAndDropsOneCarriageReturn) {
  EXPECT_EQ(readAll(fileWith("a\r\n\nb\r\r\nlast")), (std::vector<std::string>{"a", "", "b\r", "last"}));
  EXPECT_EQ(readAll(fileWith("")), std::vector<std::string>{});
  EXPECT_EQ(readAll(fileWith("x\n")), std::vector<std::string>{"x"});
}

TEST(LineReader, LimitIsOneMebibyteIncludingTheFeed) {
  const std::string longest(kMaxLineBytes - 1, 'x');
  // Lines that cross the first buffer's end and the doublings.
  auto lines = readAll(fileWith("short\n" + longest + "\n" + longest + "\nend"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], longest);
  EXPECT_EQ(lines[2], longest);
  EXPECT_EQ(lines[3], "end");
  // Without a feed at the end, the longest line is still served.
  EXPECT_EQ(readAll(fileWith(longest)).size(), 1u);

  for (const std::string& input : {std::string(kMaxLineBytes, 'y') + "\n", std::string(kMaxLineBytes, 'y'),
                                   "ok\n" + std::string(kMaxLineBytes + 10, 'y')}) {
    std::optional<Error> err;
    auto got = readAll(fileWith(input), &err);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(errLineTooLong()));
    EXPECT_EQ(got.size(), input.starts_with("ok\n") ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tessary::node
