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
std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<M>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

Reply EntryReply(Result<cv::Entry> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto out = std::make_unique<cv::EntryResponse>();
  *out->mutable_entry() = std::move(*r);
  return out;
}

void FileMethods(MethodTable& t, FileOps& f) {
  t.push_back({"fs.stat", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::PathRequest>(p, [&](const cv::PathRequest& r) {
                   return EntryReply(f.Stat(r.path(), ReadableOf(r.readable())));
                 });
               }});
  t.push_back({"fs.list", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::PathRequest>(p, [&](const cv::PathRequest& r) -> Reply {
                   auto got = f.List(r.path(), ReadableOf(r.readable()));
                   if (!got) return std::unexpected(std::move(got.error()));
                   auto out = std::make_unique<cv::ListResponse>();
                   out->mutable_entries()->Reserve(static_cast<int>(got->size()));
                   for (auto& e : *got) *out->add_entries() = std::move(e);
                   return out;
                 });
               }});
  t.push_back({"fs.hash", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return Boxed(f.Hash(r.path(), ReadableOf(r.readable()))); });
               }});
  // Creating and removing never look at the readable list.
  t.push_back({"fs.mkdir", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return BoxedEmpty<cv::Empty>(f.Mkdir(r.path())); });
               }});
  t.push_back({"fs.remove", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::PathRequest>(
                     p, [&](const cv::PathRequest& r) { return BoxedEmpty<cv::Empty>(f.Remove(r.path())); });
               }});
  // Reads, uploads and transfers run to their end even after a cancel, so
  // they are not given the request's context.
  t.push_back({"fs.read", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::ReadRequest>(p, [&](const cv::ReadRequest& r) { return Boxed(f.Read(r)); });
               }});
  t.push_back({"fs.write", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::WriteRequest>(p, [&](const cv::WriteRequest& r) { return Boxed(f.Write(r)); });
               }});
  t.push_back({"fs.discard", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::DiscardRequest>(p, [&](const cv::DiscardRequest& r) -> Reply {
                   f.Discard(r.handle());
                   return std::make_unique<cv::Empty>();
                 });
               }});
  t.push_back({"fs.copy", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::TransferRequest>(p, [&](const cv::TransferRequest& r) { return EntryReply(f.Copy(r)); });
               }});
  t.push_back({"fs.move", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::TransferRequest>(p, [&](const cv::TransferRequest& r) { return EntryReply(f.Move(r)); });
               }});
  t.push_back({"fs.relocate", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::TransferRequest>(
                     p, [&](const cv::TransferRequest& r) { return BoxedEmpty<cv::Empty>(f.Relocate(r)); });
               }});
  t.push_back({"fs.tree", [&f](const Context& ctx, std::string_view p) {
                 return WithRequest<cv::TreeRequest>(p, [&](const cv::TreeRequest& r) { return Boxed(f.Tree(ctx, r)); });
               }});
  t.push_back({"fs.glob", [&f](const Context& ctx, std::string_view p) {
                 return WithRequest<cv::GlobRequest>(p, [&](const cv::GlobRequest& r) { return Boxed(Glob(f, ctx, r)); });
               }});
  // A failing search's partial reply is dropped with the result.
  t.push_back({"fs.grep", [&f](const Context& ctx, std::string_view p) {
                 return WithRequest<cv::GrepRequest>(p, [&](const cv::GrepRequest& r) { return Boxed(Grep(f, ctx, r)); });
               }});
  t.push_back({"fs.contained", [&f](const Context&, std::string_view p) {
                 return WithRequest<cv::ContainedRequest>(p,
                                                    [&](const cv::ContainedRequest& r) { return Boxed(f.Contained(r)); });
               }});
  t.push_back({"git.repositories", [&f](const Context& ctx, std::string_view p) {
                 return WithRequest<cv::RepositoriesRequest>(
                     p, [&](const cv::RepositoriesRequest& r) { return Boxed(f.Repositories(ctx, r)); });
               }});
}

void CommandMethods(MethodTable& t, CommandTable& c) {
  t.push_back({"proc.start", [&c](const Context& ctx, std::string_view p) {
                 return WithRequest<wv::ProcStartRequest>(
                     p, [&](const wv::ProcStartRequest& r) { return Boxed(c.HandleStart(ctx, r)); });
               }});
  t.push_back({"proc.read", [&c](const Context& ctx, std::string_view p) {
                 return WithRequest<wv::ProcReadRequest>(
                     p, [&](const wv::ProcReadRequest& r) { return Boxed(c.HandleRead(ctx, r)); });
               }});
  // Stopping and reading a log are short and not cancelled.
  t.push_back({"proc.stop", [&c](const Context&, std::string_view p) {
                 return WithRequest<wv::ProcRequest>(p, [&](const wv::ProcRequest& r) { return Boxed(c.HandleStop(r)); });
               }});
  t.push_back({"proc.log", [&c](const Context&, std::string_view p) {
                 return WithRequest<wv::ProcLogRequest>(p, [&](const wv::ProcLogRequest& r) { return Boxed(c.HandleLog(r)); });
               }});
}

}  // namespace

MethodTable NodeMethods(const MethodServices& s) {
  MethodTable t;
  t.reserve(24);
  if (s.files != nullptr) FileMethods(t, *s.files);
  if (s.revoke) {
    t.push_back({"folders.revoke", [revoke = s.revoke](const Context& ctx, std::string_view p) {
                   return WithRequest<cv::Folders>(p, [&](const cv::Folders& r) {
                     return BoxedEmpty<cv::Empty>(revoke(ctx, Texts(r.folders())));
                   });
                 }});
  }
  if (s.commands != nullptr) CommandMethods(t, *s.commands);
  if (s.roots != nullptr && s.env != nullptr) {
    VarsFunc vars = [env = s.env](const Context& ctx) -> std::optional<EnvList> {
      auto read = env->Current(ctx);
      if (!read) return std::nullopt;
      return read->vars;
    };
    t.push_back({"git.exec", [roots = s.roots, vars](const Context& ctx, std::string_view p) {
                   return WithRequest<wv::GitExecRequest>(
                       p, [&](const wv::GitExecRequest& r) { return Boxed(RunGit(ctx, *roots, vars, r)); });
                 }});
  }
  if (s.env != nullptr) {
    t.push_back({"env.programs", [env = s.env](const Context& ctx, std::string_view p) {
                   return WithRequest<cv::ProgramsRequest>(p, [&](const cv::ProgramsRequest& r) -> Reply {
                     auto out = std::make_unique<cv::ProgramsResponse>();
                     for (auto& name : Programs(ctx, *env, Texts(r.names()))) out->add_found(std::move(name));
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

worksyncwire::Reply Methods::Handle(const Context& ctx, std::string_view method, std::string_view payload) const {
  const Method* m = find(method);
  if (m == nullptr) return Fail(StrCat(kUnknownMethod, method));
  return m->adapter(ctx, payload);
}

worksyncwire::Handler Methods::Handler() const {
  return [this](const Context& ctx, std::string_view method, std::string_view payload) {
    return Handle(ctx, method, payload);
  };
}

}  // namespace tessary::node
