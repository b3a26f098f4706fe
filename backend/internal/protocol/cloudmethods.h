// The methods the cloud calls on the node over the link: each name with its
// request and reply messages, a one-line description and one example
// request in the JSON form (proto field names; bytes as standard base64,
// 64-bit numbers as strings). The node serves exactly these names (a test
// holds its tables to this list); the devcloud's JSON calls, its `methods`
// listing and the method fuzzer's seeds are taken from it.
//
// Examples name the folder FOLDER: whoever prints them puts a shared folder
// in its place (ExampleFor).
#pragma once

#include <google/protobuf/message.h>

#include <span>
#include <string>
#include <string_view>

namespace tessary::cloudapi {

struct CloudMethod {
  std::string_view name;
  const google::protobuf::Message& request;  // a default instance of the type
  const google::protobuf::Message& reply;
  std::string_view about;
  std::string_view example;  // JSON, with kExampleFolder for a shared folder
};

// Stands for a shared folder in the examples.
inline constexpr std::string_view kExampleFolder = "FOLDER";

// Every method, in the order the listing shows them: tried from top to
// bottom on a shared folder, the examples work in turn (the last one stops
// sharing it).
std::span<const CloudMethod> CloudMethods();
// The method of that name (exact bytes); null when there is none.
const CloudMethod* FindCloudMethod(std::string_view name);
// The names, comma-separated, for error texts.
std::string CloudMethodNames();
// The method's example with `folder` for kExampleFolder.
std::string ExampleFor(const CloudMethod& m, std::string_view folder);

}  // namespace tessary::cloudapi
