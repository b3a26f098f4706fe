// The built-in method table and the dispatcher.
#include "backend/cmd/tessary-node/methods.h"

#include "backend/cmd/tessary-node/commands/git.h"
#include "backend/cmd/tessary-node/search/search.h"
#include "backend/pkg/errors/strcat.h"
#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::node {

namespace {

namespace cv = ::tessary::computer::v1;
namespace wv = ::tessary::worksync::v1;
using worksyncwire::Reply;

template <class M>
std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<M>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

Reply entryReply(Result<cv::Entry> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto out = std::make_unique<cv::EntryResponse>();
  *out->mutable_entry() = std::move(*r);
  return out;
}

void fileMethods(MethodTable& t, FileOps& f) {
  t.push_back({"fs.stat", [&f](const Context&, std::string_view p) {
                 return reply<cv::PathRequest>(p, [&](const cv::PathRequest& r) {
                   return entryReply(f.stat(r.path(), readableOf(r.readable())));
                 });
               }});
  t.push_back({"fs.list", [&f](const Context&, std::string_view p) {
                 return reply<cv::PathRequest>(p, [&](const cv::PathRequest& r) -> Reply {
                   auto got = f.list(r.path(), readableOf(r.readable()));
                   if (!got) return std::unexpected(std::move(got.error()));
                   auto out = std::make_unique<cv::ListResponse>();
                   out->mutable_entries()->Reserve(static_cast<int>(got->size()));
                   for (auto& e : *got) *out->add_entries() = std::move(e);
                   return out;
                 });
               }});
  t.push_back({"fs.hash", [&f](const Context&, std::string_view p) {
                 return reply<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return boxed(f.hash(r.path(), readableOf(r.readable()))); });
               }});
  // Creating and removing never look at the readable list.
  t.push_back({"fs.mkdir", [&f](const Context&, std::string_view p) {
                 return reply<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return boxedEmpty<cv::Empty>(f.mkdir(r.path())); });
               }});
  t.push_back({"fs.remove", [&f](const Context&, std::string_view p) {
                 return reply<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return boxedEmpty<cv::Empty>(f.remove(r.path())); });
               }});
  // Reads, uploads and transfers run to their end even after a cancel, so
  // they are not given the request's context.
  t.push_back({"fs.read", [&f](const Context&, std::string_view p) {
                 return reply<cv::ReadRequest>(p, [&](const cv::ReadRequest& r) { return boxed(f.read(r)); });
               }});
  t.push_back({"fs.write", [&f](const Context&, std::string_view p) {
                 return reply<cv::WriteRequest>(p, [&](const cv::WriteRequest& r) { return boxed(f.write(r)); });
               }});
  t.push_back({"fs.discard", [&f](const Context&, std::string_view p) {
                 return reply<cv::DiscardRequest>(p, [&](const cv::DiscardRequest& r) -> Reply {
                   f.discard(r.handle());
                   return std::make_unique<cv::Empty>();
                 });
               }});
  t.push_back({"fs.copy", [&f](const Context&, std::string_view p) {
                 return reply<cv::TransferRequest>(p, [&](const cv::TransferRequest& r) { return entryReply(f.copy(r)); });
               }});
  t.push_back({"fs.move", [&f](const Context&, std::string_view p) {
                 return reply<cv::TransferRequest>(p, [&](const cv::TransferRequest& r) { return entryReply(f.move(r)); });
               }});
  t.push_back({"fs.relocate", [&f](const Context&, std::string_view p) {
                 return reply<cv::TransferRequest>(
                     p, [&](const cv::TransferRequest& r) { return boxedEmpty<cv::Empty>(f.relocate(r)); });
               }});
  t.push_back({"fs.tree", [&f](const Context& ctx, std::string_view p) {
                 return reply<cv::TreeRequest>(p, [&](const cv::TreeRequest& r) { return boxed(f.tree(ctx, r)); });
               }});
  t.push_back({"fs.glob", [&f](const Context& ctx, std::string_view p) {
                 return reply<cv::GlobRequest>(p, [&](const cv::GlobRequest& r) { return boxed(glob(f, ctx, r)); });
               }});
  // A failing search's partial reply is dropped with the result.
  t.push_back({"fs.grep", [&f](const Context& ctx, std::string_view p) {
                 return reply<cv::GrepRequest>(p, [&](const cv::GrepRequest& r) { return boxed(grep(f, ctx, r)); });
               }});
  t.push_back({"fs.contained", [&f](const Context&, std::string_view p) {
                 return reply<cv::ContainedRequest>(p,
                                                    [&](const cv::ContainedRequest& r) { return boxed(f.contained(r)); });
               }});
  t.push_back({"git.repositories", [&f](const Context& ctx, std::string_view p) {
                 return reply<cv::RepositoriesRequest>(
                     p, [&](const cv::RepositoriesRequest& r) { return boxed(f.repositories(ctx, r)); });
               }});
}

void commandMethods(MethodTable& t, procs& c) {
  t.push_back({"proc.start", [&c](const Context& ctx, std::string_view p) {
                 return reply<wv::ProcStartRequest>(
                     p, [&](const wv::ProcStartRequest& r) { return boxed(c.handleStart(ctx, r)); });
               }});
  t.push_back({"proc.read", [&c](const Context& ctx, std::string_view p) {
                 return reply<wv::ProcReadRequest>(
                     p, [&](const wv::ProcReadRequest& r) { return boxed(c.handleRead(ctx, r)); });
               }});
  // Stopping and reading a log are short and not cancelled.
  t.push_back({"proc.stop", [&c](const Context&, std::string_view p) {
                 return reply<wv::ProcRequest>(p, [&](const wv::ProcRequest& r) { return boxed(c.handleStop(r)); });
               }});
  t.push_back({"proc.log", [&c](const Context&, std::string_view p) {
                 return reply<wv::ProcLogRequest>(p, [&](const wv::ProcLogRequest& r) { return boxed(c.handleLog(r)); });
               }});
}

}  // namespace

MethodTable nodeMethods(const MethodServices& s) {
  MethodTable t;
  t.reserve(24);
  if (s.files != nullptr) fileMethods(t, *s.files);
  if (s.revoke) {
    t.push_back({"folders.revoke", [revoke = s.revoke](const Context& ctx, std::string_view p) {
                   return reply<cv::Folders>(p, [&](const cv::Folders& r) {
                     return boxedEmpty<cv::Empty>(revoke(ctx, texts(r.folders())));
                   });
                 }});
  }
  if (s.commands != nullptr) commandMethods(t, *s.commands);
  if (s.roots != nullptr && s.env) {
    VarsFunc vars = [env = s.env](const Context& ctx) -> std::optional<EnvList> {
      auto read = env(ctx);
      if (!read) return std::nullopt;
      return read->vars;
    };
    t.push_back({"git.exec", [roots = s.roots, vars](const Context& ctx, std::string_view p) {
                   return reply<wv::GitExecRequest>(
                       p, [&](const wv::GitExecRequest& r) { return boxed(runGit(ctx, *roots, vars, r)); });
                 }});
  }
  if (s.env) {
    t.push_back({"env.programs", [env = s.env](const Context& ctx, std::string_view p) {
                   return reply<cv::ProgramsRequest>(p, [&](const cv::ProgramsRequest& r) -> Reply {
                     auto out = std::make_unique<cv::ProgramsResponse>();
                     for (auto& name : programs(ctx, env, texts(r.names()))) out->add_found(std::move(name));
                     return out;
                   });
                 }});
  }
  return t;
}

const Method* Methods::find(std::string_view method) const {
  for (const auto& table : tables_) {
    for (const auto& m : table) {
      if (m.name == method) return &m;
    }
  }
  return nullptr;
}

worksyncwire::Reply Methods::handle(const Context& ctx, std::string_view method, std::string_view payload) const {
  const Method* m = find(method);
  if (m == nullptr) return Fail(StrCat(kUnknownMethod, method));
  return m->adapter(ctx, payload);
}

worksyncwire::Handler Methods::handler() const {
  return [this](const Context& ctx, std::string_view method, std::string_view payload) {
    return handle(ctx, method, payload);
  };
}

}  // namespace tessary::node
