// Desktop channel requests: numbering, the pending table, the hand-over.
#include "desktop/supervisor/node_request.h"

#include "backend/platform/io.h"

namespace tessary::desktop::supervisor {

namespace dc = desktopchannel;

framework::Json failed_error(std::string_view message) { return dc::FailedError(message); }

framework::Json stopped_status() { return dc::StoppedStatus(); }

NodeReply node_request(Node& node, std::string_view method, framework::Json params) {
  const uint64_t id = node.request_counter.fetch_add(1) + 1;
  auto [sender, receiver] = framework::MakeOneShot<NodeReply>();
  node.pending.With([&](auto& table) { table.emplace(id, std::move(sender)); });

  const std::string line = dc::RequestLine(id, method, params);
  if (!node.write_line(line)) {
    // The write error says nothing the caller can act on: the child is gone.
    node.pending.With([&](auto& table) { table.erase(id); });
    return std::unexpected(failed_error(kNotRunningText));
  }
  std::optional<NodeReply> reply = receiver.Wait();
  if (!reply) return std::unexpected(failed_error(kStoppedText));
  return std::move(*reply);
}

NodeReply node_request(framework::App& app, std::string_view method, framework::Json params) {
  auto node = app.TryState<Node>();
  if (!node) return std::unexpected(failed_error(kNotRunningText));
  return node_request(*node, method, std::move(params));
}

bool is_running(Node& node) {
  return node.child.With([](const std::optional<NodeChild>& c) { return c.has_value(); });
}

void hand_over(Node& node, dc::OutputLine answer) {
  if (!answer.id) return;
  NodeReply reply = answer.error ? NodeReply(std::unexpected(std::move(*answer.error)))
                                 : NodeReply(std::move(answer.result));
  node.pending.With([&](auto& table) {
    auto it = table.find(*answer.id);
    if (it == table.end()) return;
    // Send never waits; a requester that stopped waiting just never reads it.
    it->second.Send(std::move(reply));
    table.erase(it);
  });
}

void drain_pending(Node& node) {
  node.pending.With([&](auto& table) {
    for (auto& [id, sender] : table) sender.Send(std::unexpected(failed_error(kStoppedText)));
    table.clear();
  });
}

}  // namespace tessary::desktop::supervisor
