// Pages from a table over libsoup.
#include "desktop/testing/page_server.h"

#include <libsoup/soup.h>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::testing {

Result<std::unique_ptr<PageServer>> PageServer::Start() {
  std::unique_ptr<PageServer> s(new PageServer());
  s->server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      s->server_, nullptr,
      [](SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        Handle(server, msg, path, query, self);
      },
      s.get(), nullptr);
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  gboolean ok = soup_server_listen(s->server_, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!ok) {
    std::string text = error != nullptr ? error->message : "cannot listen";
    if (error != nullptr) g_error_free(error);
    return Fail(StrCat("the page server: ", text));
  }
  GSList* uris = soup_server_get_uris(s->server_);
  if (uris == nullptr) return Fail(std::string("the page server has no address"));
  GUri* uri = static_cast<GUri*>(uris->data);
  s->origin_ = StrCat("http://127.0.0.1:", g_uri_get_port(uri));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return s;
}

PageServer::~PageServer() {
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

std::string PageServer::Url(std::string_view path) const { return StrCat(origin_, path); }

void PageServer::Page(std::string path, std::string body, std::string content_type,
                      std::vector<std::pair<std::string, std::string>> headers) {
  pages_.insert_or_assign(std::move(path), Entry{200, std::move(body), std::move(content_type), std::move(headers)});
}

void PageServer::Redirect(std::string path, std::string location) {
  pages_.insert_or_assign(std::move(path), Entry{302, "", "text/plain", {{"Location", std::move(location)}}});
}

void PageServer::Handle(SoupServer*, void* m, const char* path, void*, void* p) {
  auto* self = static_cast<PageServer*>(p);
  auto* msg = static_cast<SoupServerMessage*>(m);
  self->requests_.emplace_back(path);
  auto it = self->pages_.find(path);
  if (it == self->pages_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
    return;
  }
  soup_server_message_set_status(msg, static_cast<guint>(it->second.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : it->second.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_server_message_set_response(msg, it->second.type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(),
                                   it->second.body.size());
  // A page given a chunked encoding is sent whole too.
  soup_message_body_complete(soup_server_message_get_response_body(msg));
}

}  // namespace tessary::desktop::testing
