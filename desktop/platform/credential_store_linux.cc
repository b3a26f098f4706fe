// The Secret Service behind CredentialStore, through libsecret, with a
// session opened and closed for each operation.
// The session's object path (secret_service_get_session_dbus_path) is in
// the part of libsecret's API that it keeps apart as open to change; it has
// not changed since it came.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <utility>

#include "backend/pkg/errors/strcat.h"
#include "desktop/platform/credential_store.h"
#include "desktop/platform/glib_util.h"

namespace tessary::desktop::platform {
namespace {

constexpr std::string_view kUnavailablePrefix = "no Secret Service session could be opened: ";
constexpr std::string_view kNotStoredText = "the keychain did not store the credential";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
// Closing a session is tidying up: nobody waits long for it.
constexpr int kCloseTimeoutMs = 5000;

// Our own schema, so our items never match another program's search, and
// another program's items never match ours.
const SecretSchema& Schema() {
  static const SecretSchema schema = {
      "com.tessary.tessary.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return schema;
}

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The attributes naming one credential; the strings must outlive the table.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view user)
      : service_(service), user_(user), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("user"), user_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  std::string service_;
  std::string user_;
  std::unique_ptr<GHashTable, TableUnref> table_;
};

// A private main context made the thread's default for one operation, so
// the signal subscriptions of the proxies libsecret makes are dispatched
// there and never on a loop of the program's (the UI thread's, say).
class ScopedMainContext {
 public:
  ScopedMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ScopedMainContext() {
    // What the proxies left behind (signals, the release of their
    // subscriptions) runs now, so nothing of it is dropped undone.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ScopedMainContext(const ScopedMainContext&) = delete;
  ScopedMainContext& operator=(const ScopedMainContext&) = delete;

 private:
  GMainContext* context_;
};

// One Secret Service session on the session bus, closed when it goes.
// libsecret ties its service object to GIO's shared session bus connection,
// which the program keeps (the UI toolkit holds it), and never closes a
// session itself: without the Close each operation would leave a session
// behind in the keyring daemon for as long as the program runs.
class Session {
 public:
  static Result<Session> Open() {
    GError* raw = nullptr;
    // Our own instance, not libsecret's shared default.
    glib::Object<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    glib::ErrorPtr error(raw);
    if (!service || error)
      return Fail(
          Error::Wrapping(StrCat(kUnavailablePrefix, glib::ErrorText(error.get())), {ErrKeychainUnavailable()}));
    return Session(std::move(service));
  }

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session() {
    if (!service_) return;
    const gchar* path = secret_service_get_session_dbus_path(service_.get());
    if (path == nullptr) return;
    auto* proxy = G_DBUS_PROXY(service_.get());
    glib::Variant done(g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                                   path, kSessionInterface, "Close", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, kCloseTimeoutMs, nullptr, nullptr));
  }

  SecretService* get() const { return service_.get(); }

 private:
  explicit Session(glib::Object<SecretService> service) : service_(std::move(service)) {}
  glib::Object<SecretService> service_;
};

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ItemList = std::unique_ptr<GList, ItemListFree>;

// The items of one credential, searched in a session of their own; an
// empty list is ErrNoCredential().
Result<ItemList> Search(SecretService* service, std::string_view for_service, std::string_view user,
                        SecretSearchFlags flags) {
  Attributes attrs(for_service, user);
  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(service, &Schema(), attrs.get(), flags, nullptr, &raw));
  glib::ErrorPtr error(raw);
  if (error) return Fail(glib::ErrorText(error.get()));
  if (!items) return Fail(ErrNoCredential());
  return items;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::string> Read(std::string_view service, std::string_view user) override {
    ScopedMainContext scope;
    auto session = Session::Open();
    if (!session) return Fail(session.error());
    auto items = Search(session->get(), service, user,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return Fail(items.error());
    auto* item = static_cast<SecretItem*>(items->get()->data);
    // The search succeeds even when the unlock did not, and loads secrets
    // of unlocked items only: an item without its secret stayed locked.
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
    if (!value) return Fail(ErrKeychainLocked());
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }

  Status Write(std::string_view service, std::string_view user, std::string_view secret) override {
    ScopedMainContext scope;
    auto session = Session::Open();
    if (!session) return Fail(session.error());
    Attributes attrs(service, user);
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = StrCat(service, " (", user, ")");
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(session->get(), &Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &raw);
    glib::ErrorPtr error(raw);
    if (error) return Fail(glib::ErrorText(error.get()));
    if (!stored) return Fail(std::string(kNotStoredText));
    return {};
  }

  Status Delete(std::string_view service, std::string_view user) override {
    ScopedMainContext scope;
    auto session = Session::Open();
    if (!session) return Fail(session.error());
    // libsecret's own clear answers "nothing removed" for an item that is
    // locked; a caller would take that for a credential already gone. So
    // find every item, unlocked where the user lets us, and remove them only
    // when none stayed locked.
    auto items = Search(session->get(), service, user,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!items) return Fail(items.error());
    for (GList* l = items->get(); l != nullptr; l = l->next)
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return Fail(ErrKeychainLocked());
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      GError* raw = nullptr;
      secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
      glib::ErrorPtr failed(raw);
      if (failed) return Fail(glib::ErrorText(failed.get()));
    }
    return {};
  }
};

}  // namespace

const Error& ErrNoCredential() {
  static const Error e = Error::New("no such credential");
  return e;
}

const Error& ErrKeychainUnavailable() {
  static const Error e = Error::New("keychain unavailable");
  return e;
}

const Error& ErrKeychainLocked() {
  static const Error e = Error::New("the keychain is locked");
  return e;
}

Result<std::unique_ptr<CredentialStore>> OpenSecretServiceStore() {
  {
    ScopedMainContext scope;
    auto session = Session::Open();
    if (!session) return Fail(session.error());
  }
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tessary::desktop::platform
