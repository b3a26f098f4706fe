// The table of the cloud's methods on the node.
#include "backend/internal/protocol/cloudmethods.h"

#include <algorithm>

#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::cloudapi {
namespace {

namespace cv = ::tessary::computer::v1;
namespace wv = ::tessary::worksync::v1;

template <class M>
const google::protobuf::Message& Of() {
  return M::default_instance();
}

}  // namespace

std::span<const CloudMethod> CloudMethods() {
  static const CloudMethod table[] = {
      {"fs.stat", Of<cv::PathRequest>(), Of<cv::EntryResponse>(), "one file or folder: size, kind, modification time",
       R"({"path": "FOLDER/hello.txt"})"},
      {"fs.list", Of<cv::PathRequest>(), Of<cv::ListResponse>(), "the entries of a folder", R"({"path": "FOLDER"})"},
      {"fs.hash", Of<cv::PathRequest>(), Of<cv::HashResponse>(), "the SHA-256 of a file",
       R"({"path": "FOLDER/hello.txt"})"},
      {"fs.mkdir", Of<cv::PathRequest>(), Of<cv::Empty>(), "makes a folder and its parents",
       R"({"path": "FOLDER/new/deeper"})"},
      {"fs.remove", Of<cv::PathRequest>(), Of<cv::Empty>(), "removes a file or a folder with its contents",
       R"({"path": "FOLDER/new"})"},
      {"fs.read", Of<cv::ReadRequest>(), Of<cv::ReadResponse>(),
       "reads up to 4 MiB of a file from an offset (data comes back as base64)",
       R"({"path": "FOLDER/hello.txt", "offset": "0", "length": "65536"})"},
      {"fs.write", Of<cv::WriteRequest>(), Of<cv::WriteResponse>(),
       "writes a file (data as base64); more=true keeps the upload open under the handle it answers",
       R"({"path": "FOLDER/hello.txt", "data": "aGVsbG8sIHdvcmxkCg=="})"},
      {"fs.discard", Of<cv::DiscardRequest>(), Of<cv::Empty>(), "abandons an upload left open by fs.write",
       R"({"handle": "HANDLE"})"},
      {"fs.copy", Of<cv::TransferRequest>(), Of<cv::EntryResponse>(), "copies a file or folder",
       R"({"from": "FOLDER/hello.txt", "to": "FOLDER/copy.txt"})"},
      {"fs.move", Of<cv::TransferRequest>(), Of<cv::EntryResponse>(), "moves or renames a file or folder",
       R"({"from": "FOLDER/copy.txt", "to": "FOLDER/moved.txt"})"},
      {"fs.relocate", Of<cv::TransferRequest>(), Of<cv::Empty>(),
       "moves a file or folder and answers nothing",
       R"({"from": "FOLDER/moved.txt", "to": "FOLDER/relocated.txt"})"},
      {"fs.tree", Of<cv::TreeRequest>(), Of<cv::TreeResponse>(),
       "the entries below a folder, up to limit",
       R"({"root": "FOLDER", "limit": 100})"},
      {"fs.glob", Of<cv::GlobRequest>(), Of<cv::GlobResponse>(), "paths below a folder matching wildcard patterns",
       R"({"root": "FOLDER", "patterns": ["**/*.txt"], "limit": 100})"},
      {"fs.grep", Of<cv::GrepRequest>(), Of<cv::GrepResponse>(),
       "lines matching patterns in the files below a folder; without a budget it scans nothing",
       R"({"root": "FOLDER", "patterns": ["hello"], "literal": true, "limit": 100, )"
       R"("budget": {"max_files": 1000, "max_bytes": "10000000", "timeout_ms": "5000"}})"},
      {"fs.contained", Of<cv::ContainedRequest>(), Of<cv::ContainedResponse>(),
       "whether every path lies inside one of the roots",
       R"({"roots": ["FOLDER"], "paths": ["FOLDER/hello.txt"]})"},
      {"git.repositories", Of<cv::RepositoriesRequest>(), Of<cv::RepositoriesResponse>(),
       "the git repositories below a folder", R"({"root": "FOLDER", "limit": 10})"},
      {"git.exec", Of<wv::GitExecRequest>(), Of<wv::GitExecResponse>(),
       "runs git in a repository inside a shared folder (stdin and output as base64)",
       R"({"root": "FOLDER", "args": ["status", "--short"], "timeout_ms": "10000"})"},
      {"proc.start", Of<wv::ProcStartRequest>(), Of<wv::ProcStartResponse>(),
       "starts a command (kind: foreground, task or service) under an id of the caller's choosing",
       R"({"id": "demo-1", "kind": "task", "command": "echo hello; sleep 60", "working_directory": "FOLDER"})"},
      {"proc.read", Of<wv::ProcReadRequest>(), Of<wv::ProcReadResponse>(),
       "a command's output from the offsets, waiting up to wait_ms for more (output as base64)",
       R"({"id": "demo-1", "wait_ms": 1000})"},
      {"proc.log", Of<wv::ProcLogRequest>(), Of<wv::ProcLog>(), "the saved output of a command",
       R"({"id": "demo-1", "tail_bytes": 4096})"},
      {"proc.stop", Of<wv::ProcRequest>(), Of<wv::ProcState>(), "stops a command and its processes",
       R"({"id": "demo-1"})"},
      {"env.programs", Of<cv::ProgramsRequest>(), Of<cv::ProgramsResponse>(),
       "which of the named programs commands find on their PATH", R"({"names": ["git", "python3"]})"},
      {"skills", Of<wv::SkillsRequest>(), Of<wv::Empty>(),
       "installs skill packages (each file downloaded and checked against its SHA-256)", R"({"packages": []})"},
      {"folders.revoke", Of<cv::Folders>(), Of<cv::Empty>(), "stops sharing folders (the site's remove)",
       R"({"folders": ["FOLDER"]})"},
  };
  return table;
}

const CloudMethod* FindCloudMethod(std::string_view name) {
  auto all = CloudMethods();
  auto it = std::find_if(all.begin(), all.end(), [&](const CloudMethod& m) { return m.name == name; });
  return it == all.end() ? nullptr : &*it;
}

std::string CloudMethodNames() {
  std::string out;
  for (const auto& m : CloudMethods()) {
    if (!out.empty()) out += ", ";
    out += m.name;
  }
  return out;
}

std::string ExampleFor(const CloudMethod& m, std::string_view folder) {
  std::string out(m.example);
  for (size_t at = 0; (at = out.find(kExampleFolder, at)) != std::string::npos; at += folder.size())
    out.replace(at, kExampleFolder.size(), folder);
  return out;
}

}  // namespace tessary::cloudapi
