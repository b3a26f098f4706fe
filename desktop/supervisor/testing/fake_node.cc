// A stand-in for tessary-node, for the cases the real node cannot show:
// scripted output (CRLF lines, lines that are not JSON or not UTF-8, long
// lines), a child that never answers, exits on request, or ignores the end
// of its input.
//
// It reads its standard input line by line and, from its environment:
//   TESSARY_FAKE_NODE_RECORD   a file it appends its arguments to (a JSON
//                              array, first) and then every line it reads;
//   TESSARY_FAKE_NODE_REPLIES  a folder: a request with an id whose method
//                              names a file there is answered with that
//                              file's bytes, "$ID" replaced by the id;
//   TESSARY_FAKE_NODE_HANG     set: it never exits at the end of its input.
// Without a reply file a request with an id is answered {"id":N,"result":
// {"method":M}}; a line without an id {"result":{}}, and an "account" line
// is followed by a status event, as the real node publishes one. Method
// "hold" gets no answer but a status event {"held":N}; method "exit" ends
// the process at once with code 3.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

void Append(const char* path, const std::string& text) {
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string ReplyFor(const char* folder, const std::string& method, int64_t id) {
  if (folder == nullptr || method.empty() || method.find('/') != std::string::npos) return {};
  std::ifstream in(std::string(folder) + "/" + method, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, std::to_string(id));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("TESSARY_FAKE_NODE_RECORD");
  const char* replies = std::getenv("TESSARY_FAKE_NODE_REPLIES");
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Append(record, args.dump() + "\n");

  std::string line;
  while (std::getline(std::cin, line)) {
    Append(record, line + "\n");
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const std::string method = request.value("method", std::string());
    const int64_t id = request.contains("id") && request["id"].is_number_integer() ? request["id"].get<int64_t>() : 0;
    if (id == 0) {
      Emit("{\"result\":{}}\n");
      if (method == "account") Emit("{\"event\":\"status\",\"data\":{\"state\":\"fake\"}}\n");
      continue;
    }
    if (method == "exit") std::_Exit(3);
    if (method == "hold") {
      Emit("{\"event\":\"status\",\"data\":{\"held\":" + std::to_string(id) + "}}\n");
      continue;
    }
    if (std::string reply = ReplyFor(replies, method, id); !reply.empty()) {
      Emit(reply);
      continue;
    }
    Emit(nlohmann::json{{"id", id}, {"result", {{"method", method}}}}.dump() + "\n");
  }
  if (std::getenv("TESSARY_FAKE_NODE_HANG") != nullptr)
    for (;;) ::pause();
  return 0;
}
