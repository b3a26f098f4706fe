// The asset scheme's handler.
#include "desktop/framework/gtk/asset_scheme.h"

#include <string>

#include "desktop/framework/core/url.h"

namespace tessary::desktop::framework::gtk {

namespace {

struct Extension {
  std::string_view suffix, type;
};
constexpr Extension kTypes[] = {
    {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
    {".png", "image/png"},                 {".svg", "image/svg+xml"},
};

void NotFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void Serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetTable*>(data);
  auto url = ParseUrl(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host != kLocalAssetHost) return NotFound(request);
  gchar* path = g_uri_unescape_string(url->PathText().c_str(), nullptr);
  if (path == nullptr) return NotFound(request);
  std::string key(path);
  g_free(path);
  auto body = assets.Load(key);
  if (!body) return NotFound(request);
  auto* text = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(AssetContentType(key)).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string_view AssetContentType(std::string_view path) {
  for (const auto& e : kTypes)
    if (path.ends_with(e.suffix)) return e.type;
  return "application/octet-stream";
}

void RegisterAssetScheme(WebKitWebContext* context, const AssetTable& assets) {
  const std::string scheme(kLocalAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Serve, new AssetTable(assets),
                                         [](gpointer p) { delete static_cast<AssetTable*>(p); });
  webkit_security_manager_register_uri_scheme_as_local(webkit_web_context_get_security_manager(context),
                                                       scheme.c_str());
}

}  // namespace tessary::desktop::framework::gtk
