// The node as the account side's host, and the changes of the shared
// folders that the desktop channel makes.
#include <algorithm>

#include "backend/cmd/tessary-node/node.h"

namespace tessary::node {

bool Node::linkStarted() { return link->started(); }
void Node::stopLink() { link->stop(); }
void Node::startLink(const Context& ctx) { link->start(ctx); }
void Node::wakeLink() { link->wake(); }
void Node::closePeer() { link->closePeer(); }
void Node::stopCommands() { procs->stopAll(); }
void Node::shareFolders(std::vector<std::string> folders) { grants->set(std::move(folders)); }
void Node::setTasksRoot(std::string root) { grants->setTasks(std::move(root)); }
// Linux asks no per-folder consent of the user, so there is nothing to ask.
void Node::askPrivacy(std::vector<std::string>) {}
void Node::kickRuntime() { runtime->kick(); }
tessary::Status Node::clearSkills() { return tools->clearSkills(); }

void Node::sendCredential(const std::string& account, const std::string& token) {
  nlohmann::ordered_json data = desktopchannel::CredentialData(account, token);
  control.send({.event = desktopchannel::kCredentialEvent, .data = &data});
}

tessary::Status Node::setFolders(const Context& ctx, std::vector<std::string> folders) {
  if (auto saved = store.update([&](Persisted& p) { p.folders = folders; }); !saved) return saved;
  grants->set(std::move(folders));
  link->pushFolders(ctx);
  publish();
  return {};
}

tessary::Status Node::revokeFolders(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> rest = grants->paths();
  std::erase_if(rest, [&](const std::string& f) { return std::find(paths.begin(), paths.end(), f) != paths.end(); });
  return setFolders(ctx, std::move(rest));
}

}  // namespace tessary::node
