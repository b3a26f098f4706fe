// Ownership and error helpers for the GLib-based facilities of this folder:
// smart pointers that unref GObjects and free GLib memory, the text of a
// GError as an Error, and private D-Bus connections.
//
// Every facility here talks to a bus through a connection of its own, never
// through GIO's shared bus singletons: a singleton ends the whole process
// when its bus goes away (exit-on-close), and it keeps the address it first
// saw, so a program could never reach a second bus and a test could never
// stop one.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform::glib {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct Free {
  void operator()(gpointer p) const { g_free(p); }
};
using String = std::unique_ptr<gchar, Free>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The message of a GError, without the "GDBus.Error:name: " prefix that a
// remote D-Bus error carries; `fallback` when there is no error or message.
std::string ErrorText(const GError* error, std::string_view fallback = "unknown error");

// A private connection to the message bus at `address`; an empty address
// means the address of `bus` as the environment gives it
// (DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS, else the system's
// default). The connection does not end the process when the bus closes.
Result<Object<GDBusConnection>> ConnectBus(std::string_view address, GBusType bus);

}  // namespace tessary::desktop::platform::glib
