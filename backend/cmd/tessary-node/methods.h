// The node's cloud method table: the requests the cloud sends over the link,
// each name bound to an adapter that decodes the payload into the method's
// request message, calls the node operation that does the work and gives
// back its reply message or its error. The peer gets `handle` as its
// Handler.
//
// The tables are fixed when the node starts; other parts of the node bring
// tables of their own (made with `WithRequest` and `Boxed`) and the
// dispatcher searches them in order. Names match byte for byte.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/proto/proto_check.h"

namespace tessary::node {

// Followed by the method's name.
inline constexpr std::string_view kUnknownMethod = "unknown method ";

// Decodes a payload and runs the operation on it.
using Adapter = std::function<worksyncwire::Reply(const Context& ctx, std::string_view payload)>;

struct Method {
  std::string_view name;  // static text, never owned by the table
  Adapter adapter;
};
using MethodTable = std::vector<Method>;

// The link loop's RevokeFolders (it owns the folder list).
using RevokeFunc = std::function<Status(const Context& ctx, const std::vector<std::string>& folders)>;

// What the built-in methods work on; the node outlives its tables. A part
// left null leaves its methods out of the table (they answer as unknown).
struct MethodServices {
  FileOps* files = nullptr;
  CommandTable* commands = nullptr;
  Grants* roots = nullptr;
  CommandEnvironment* env = nullptr;  // the current environment read (git and programs)
  RevokeFunc revoke;
};

// Files and folders, commands, git and programs.
MethodTable NodeMethods(const MethodServices& s);

// The result of an operation as a reply.
template <class M>
worksyncwire::Reply Boxed(Result<M> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_unique<M>(std::move(*r));
}
// An operation without a result answers with `Empty` of its package.
template <class Empty>
worksyncwire::Reply BoxedEmpty(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return std::make_unique<Empty>();
}

// Decodes `payload` into a fresh Req (an empty payload leaves every field at
// its default) and calls `op` with it. A decoding error is the reply's error
// and `op` is not called; an operation's error is passed on unchanged.
template <class Req, class Op>
worksyncwire::Reply WithRequest(std::string_view payload, Op&& op) {
  Req req;
  if (auto st = proto::Decode(payload, &req); !st) return std::unexpected(st.error());
  return std::forward<Op>(op)(req);
}

// The dispatcher over a list of tables, searched in order (the first entry
// of a name wins). Keeps no state of its own: safe from any thread.
class Methods {
 public:
  explicit Methods(std::vector<MethodTable> tables) : tables_(std::move(tables)) {}

  worksyncwire::Reply Handle(const Context& ctx, std::string_view method, std::string_view payload) const;
  // `handle` bound to this object, for the peer; the object must outlive it.
  worksyncwire::Handler Handler() const;
  // Whether a table has the name.
  bool Has(std::string_view method) const { return find(method) != nullptr; }

 private:
  const Method* find(std::string_view method) const;
  std::vector<MethodTable> tables_;
};

}  // namespace tessary::node
