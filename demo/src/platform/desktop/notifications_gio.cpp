#include "platform/desktop/notifications.h"

#include <cstring>

namespace quorlan::platform::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

struct Notifications::Sent {
  Notifications* self;
  std::string contact;
};

Notifications::Notifications(std::string icon, Clicked on_click)
    : icon_(std::move(icon)), on_click_(std::move(on_click)) {
  cancel_ = g_cancellable_new();
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kService, kInterface, nullptr, kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  g_dbus_connection_call(bus_, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_, on_capabilities, this);
}

Notifications::~Notifications() {
  g_cancellable_cancel(cancel_);
  if (bus_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  g_object_unref(cancel_);
}

void Notifications::on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    g_error_free(error);  // no service running yet (or cancelled): bodies stay escaped
    return;
  }
  auto* self = static_cast<Notifications*>(data);
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::strcmp(cap, "body-markup") == 0;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  self->markup_ = markup;
}

void Notifications::show(const std::string& contact, const std::string& text) {
  if (bus_ == nullptr) return;
  withdrawn_.erase(contact);
  auto known = ids_.find(contact);
  const guint32 replaces = known == ids_.end() ? 0 : known->second;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quorlan"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // A service that reads bodies as markup gets the text escaped: it is shown as sent, never
  // as formatting or links. Titles are plain text by the interface's definition.
  gchar* body = markup_ ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  GVariant* args =
      g_variant_new("(susssasa{sv}i)", "quorlan", replaces, icon_.c_str(), contact.c_str(), body, &actions, &hints, -1);
  g_free(body);
  g_dbus_connection_call(bus_, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel_, on_sent, new Sent{this, contact});
}

void Notifications::on_sent(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* sent = static_cast<Sent*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    g_error_free(error);  // no notification service: the tray icon still shows the count
    delete sent;
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  Notifications& self = *sent->self;
  if (self.withdrawn_.erase(sent->contact) > 0) {
    self.close(id);
  } else {
    self.ids_[sent->contact] = id;
  }
  delete sent;
}

void Notifications::withdraw(const std::string& contact) {
  auto known = ids_.find(contact);
  if (known == ids_.end()) {
    withdrawn_.insert(contact);  // one may be on its way
    return;
  }
  close(known->second);
  ids_.erase(known);
}

void Notifications::close(guint32 id) {
  g_dbus_connection_call(bus_, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_, nullptr, nullptr);
}

void Notifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant* params, gpointer data) {
  auto& self = *static_cast<Notifications*>(data);
  guint32 id = 0;
  if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;  // any of them opens the chat
    g_variant_get(params, "(u&s)", &id, &action);
    for (const auto& [contact, shown] : self.ids_) {
      if (shown != id) continue;
      const std::string clicked = contact;  // the handler may withdraw it
      self.on_click_(clicked);
      return;
    }
  } else if (std::strcmp(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    for (auto it = self.ids_.begin(); it != self.ids_.end(); ++it) {
      if (it->second != id) continue;
      self.ids_.erase(it);
      return;
    }
  }
}

}  // namespace quorlan::platform::desktop
