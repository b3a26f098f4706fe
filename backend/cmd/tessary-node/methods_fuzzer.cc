// Fuzzes the method table's decoders: the first byte picks a method, the
// rest is its payload. Nothing is shared, the shell is missing and PATH is
// empty, so no operation touches a file or starts a process; every payload
// must end as a reply that encodes or as an error the peer can send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/methods.h"
#include "backend/cmd/tessary-node/commands/env_testing.h"
#include "backend/cmd/tessary-node/files/write.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

namespace {

namespace cv = ::tessary::computer::v1;
namespace wv = ::tessary::worksync::v1;
using namespace tessary;
using namespace tessary::node;

struct World {
  std::string dir;
  Grants roots{""};
  std::unique_ptr<Writes> writes;
  std::unique_ptr<FileOps> files;
  std::unique_ptr<tessary::node::testing::FixedEnvironment> env;
  std::unique_ptr<CommandTable> commands;
  std::unique_ptr<Methods> methods;
  std::vector<std::string_view> names;
};

World* world() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/tessary-methods-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    w->dir = tmpl;
    static const std::string scratch = w->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    });
    w->writes = Writes::Create(w->dir);
    w->files = std::make_unique<FileOps>(w->roots, *w->writes);
    auto read = std::make_shared<Environment>();
    read->vars = {"PATH="};
    w->env = std::make_unique<tessary::node::testing::FixedEnvironment>(read);
    ProcsOptions opts;
    opts.kill_leftovers = false;
    opts.read.max_wait = std::chrono::milliseconds(1);
    auto made = CommandTable::Create(w->dir + "/procs", w->roots, *w->env, opts);
    if (!made) std::abort();
    w->commands = std::move(*made);
    MethodServices s{w->files.get(), w->commands.get(), &w->roots, w->env.get(),
                     [](const Context&, const std::vector<std::string>&) -> Status { return {}; }};
    MethodTable table = NodeMethods(s);
    for (const auto& m : table) w->names.push_back(m.name);
    w->methods = std::make_unique<Methods>(std::vector<MethodTable>{std::move(table)});
    return w;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  World* w = world();
  auto index = [&](std::string_view name) -> char {
    for (size_t i = 0; i < w->names.size(); ++i) {
      if (w->names[i] == name) return static_cast<char>(i);
    }
    std::abort();
  };
  std::vector<std::string> seeds;
  auto add = [&](std::string_view name, const google::protobuf::Message& m) {
    seeds.push_back(std::string(1, index(name)) + m.SerializeAsString());
  };
  cv::PathRequest path;
  path.set_path("/tmp/x");
  path.add_readable("/tmp");
  add("fs.stat", path);
  cv::ReadRequest read;
  read.set_path("/tmp/x");
  read.set_offset(3);
  read.set_length(-1);
  add("fs.read", read);
  cv::GrepRequest grep;
  grep.set_root("/tmp");
  grep.add_patterns("a+(");
  grep.mutable_budget()->set_max_files(2);
  add("fs.grep", grep);
  cv::Folders folders;
  folders.add_folders("/tmp");
  add("folders.revoke", folders);
  wv::ProcStartRequest start;
  start.set_id("p1");
  start.set_command("echo hi");
  (*start.mutable_env())["A"] = "b";
  add("proc.start", start);
  wv::GitExecRequest git;
  git.add_args("status");
  add("git.exec", git);
  cv::ProgramsRequest programs;
  programs.add_names("git");
  add("env.programs", programs);
  seeds.push_back(std::string(1, index("fs.tree")));
  tessary::fuzzseed::WriteIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World* w = world();
  std::string_view name = w->names[data[0] % w->names.size()];
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = w->methods->Handle(Context::Background(), name, payload);
  if (!r) {
    (void)worksyncwire::WireError(r.error());
    return 0;
  }
  if (*r != nullptr && !proto::Encode(**r)) std::abort();
  return 0;
}
