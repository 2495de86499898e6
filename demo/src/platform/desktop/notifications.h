// Desktop notifications through the freedesktop notification interface
// (org.freedesktop.Notifications on the session bus), spoken with GDBus: at most one notification
// per contact at a time, each newer one replacing the last, and a click on one reported with its
// contact. Internal to the desktop folder; everything runs on the thread of the default main
// context (the window's).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include <gio/gio.h>

namespace quorlan::platform::desktop {

class Notifications {
 public:
  using Clicked = std::function<void(const std::string& contact)>;

  // `icon` is a file:// address of the application's icon ("" for none). Without a session bus
  // nothing is ever shown.
  Notifications(std::string icon, Clicked on_click);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // A notification titled `contact` with `text` as its body, in place of that contact's last one.
  void show(const std::string& contact, const std::string& text);
  // Closes the contact's notification, if it has one (or as soon as the service has numbered it).
  void withdraw(const std::string& contact);

 private:
  struct Sent;
  static void on_sent(GObject* bus, GAsyncResult* result, gpointer data);
  static void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data);
  void close(guint32 id);

  GCancellable* cancel_ = nullptr;  // cancelled on destruction: no reply reaches a dead object
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::string icon_;
  Clicked on_click_;
  bool markup_ = true;                  // until the service says otherwise, its bodies are read as markup
  std::map<std::string, guint32> ids_;  // contact -> the id of its notification on screen
  std::set<std::string> withdrawn_;     // withdrawn while its notification was still being sent
};

}  // namespace quorlan::platform::desktop
