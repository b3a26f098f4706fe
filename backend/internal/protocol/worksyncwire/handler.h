// The request handler a peer runs for each incoming request: the handler's
// context, the method name and the request payload in, a reply message (or
// none) or an error out. Kept apart from the peer so that a method table
// needs no network code.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::worksyncwire {

// A reply message (none when null) or an error.
using Reply = Result<std::unique_ptr<google::protobuf::Message>>;
using Handler = std::function<Reply(const Context&, std::string_view method, std::string_view payload)>;

}  // namespace tessary::worksyncwire
