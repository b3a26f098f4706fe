// The node as the account side's host, and the changes of the shared
// folders that the desktop channel makes.
#include <algorithm>

#include "backend/cmd/tessary-node/node.h"

namespace tessary::node {

bool Node::LinkStarted() { return link->Started(); }
void Node::StopLink() { link->Stop(); }
void Node::StartLink(const Context& ctx) { link->Start(ctx); }
void Node::WakeLink() { link->Wake(); }
void Node::ClosePeer() { link->ClosePeer(); }
void Node::StopCommands() { procs->StopAll(); }
void Node::ShareFolders(std::vector<std::string> folders) { grants->Set(std::move(folders)); }
void Node::SetTasksRoot(std::string root) { grants->SetTasks(std::move(root)); }
// Linux asks no per-folder consent of the user, so there is nothing to ask.
void Node::AskPrivacy(std::vector<std::string>) {}
void Node::KickRuntime() { runtime->Kick(); }
tessary::Status Node::ClearSkills() { return tools->ClearSkills(); }

void Node::SendCredential(const std::string& account, const std::string& token) {
  nlohmann::ordered_json data = desktopchannel::CredentialData(account, token);
  control.Send({.event = desktopchannel::kCredentialEvent, .data = &data});
}

tessary::Status Node::SetFolders(const Context& ctx, std::vector<std::string> folders) {
  if (auto saved = store.Update([&](Persisted& p) { p.folders = folders; }); !saved) return saved;
  grants->Set(std::move(folders));
  link->PushFolders(ctx);
  Publish();
  return {};
}

tessary::Status Node::RevokeFolders(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> rest = grants->Paths();
  std::erase_if(rest, [&](const std::string& f) { return std::find(paths.begin(), paths.end(), f) != paths.end(); });
  return SetFolders(ctx, std::move(rest));
}

}  // namespace tessary::node
