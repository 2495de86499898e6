// Linux desktop: a GTK 3 window holding a WebKitGTK view, an AppIndicator tray icon (a
// StatusNotifierItem on the session bus, or an XEmbed status icon where no StatusNotifier host
// runs) and xdg-open for the browser fall-back.
#include "platform/desktop/desktop.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/desktop/notifications.h"
#include "platform/desktop/tray_icons_gtk.h"

extern char** environ;

namespace quorlan::platform::desktop {
namespace {

std::atomic<bool> g_stop_requested{false};

struct Shell {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  AppIndicator* tray = nullptr;
  std::unique_ptr<Notifications> notifications;
  std::string url;
  std::string origin;
  bool page_committed = false;
  bool page_loaded = false;  // the page (its scripts run) is in the view now, not one on its way
  std::string chat_to_open;  // a chat clicked open before the page was there to open it
  Ending ending = Ending::quit;
  std::function<void(bool shown, bool focused)> on_window_state;
  int reported_state = -1;  // shown * 2 + focused as last reported; -1: not yet
};

[[noreturn]] void fatal(const char* what, const char* why) {
  std::fprintf(stderr, "%s: %s\n", what, why);
  std::fflush(stderr);
  std::abort();
}

void show_and_focus(Shell& shell) {
  gtk_widget_show(shell.window);
  gtk_window_present_with_time(GTK_WINDOW(shell.window), GDK_CURRENT_TIME);
}

// Tells the window's owner when it has come on or gone off the screen, or gained or lost the
// focus (whichever event says so first).
void report_window_state(Shell& shell) {
  GdkWindow* gdk = gtk_widget_get_window(shell.window);
  const bool iconified = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool shown = gtk_widget_get_mapped(shell.window) && !iconified;
  const bool focused = shown && gtk_window_is_active(GTK_WINDOW(shell.window));
  const int state = (shown ? 2 : 0) + (focused ? 1 : 0);
  if (state == shell.reported_state) return;
  shell.reported_state = state;
  if (shell.on_window_state) shell.on_window_state(shown, focused);
}

gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer data) {
  report_window_state(*static_cast<Shell*>(data));
  return FALSE;  // the default handling goes on
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) { report_window_state(*static_cast<Shell*>(data)); }

// Asks the page to open the chat waiting in `chat_to_open`, on an event of its own; the name
// travels percent-encoded, so nothing in it reads as script.
void dispatch_chat_to_open(Shell& shell) {
  gchar* escaped = g_uri_escape_string(shell.chat_to_open.c_str(), nullptr, FALSE);
  shell.chat_to_open.clear();
  const std::string script =
      "window.dispatchEvent(new CustomEvent('quorlan-open-chat', {detail: "
      "decodeURIComponent('" +
      std::string(escaped) + "')}));";
  g_free(escaped);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shell.view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// A notification was clicked: the window comes up with the page on that chat. Until the page is
// in (soon after the start, or again after its web process ended) the event would reach the
// blank document before it and be lost: the chat then waits for the page.
void open_chat(Shell& shell, const std::string& contact) {
  show_and_focus(shell);
  shell.chat_to_open = contact;
  if (shell.page_loaded) dispatch_chat_to_open(shell);
}

void end_loop(Shell& shell, Ending ending) {
  shell.ending = ending;
  gtk_main_quit();
}

// Whether some panel shows tray icons now: a StatusNotifier watcher owns its name on the session
// bus, or (on X11) a window owns the XEmbed system tray selection of some screen.
bool tray_host_present() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      if (owned) return true;
    }
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  for (int screen = 0; screen < ScreenCount(x); ++screen) {
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None) return true;
  }
  return false;
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!tray_host_present()) {
    end_loop(shell, Ending::quit);
    return TRUE;
  }
  gtk_widget_hide(window);
  return TRUE;  // keep the window (and the page in it) alive
}

gboolean on_raise_signal(gpointer data) {
  show_and_focus(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

// The page's own addresses load in the view; any other http(s) address goes to the browser, and
// every other navigation (file:, data:, a drop of something else) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const std::string own = shell.origin + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.compare(0, own.size(), own) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    open_in_browser(target, [](const std::string&) {});
  }
  return TRUE;
}

void on_open(GtkMenuItem*, gpointer data) { show_and_focus(*static_cast<Shell*>(data)); }

void on_quit(GtkMenuItem*, gpointer data) { end_loop(*static_cast<Shell*>(data), Ending::quit); }

// Any activation of the tray icon itself (a host that sends Activate or scrolls over it).
void on_tray_event(AppIndicator*, gint, guint, gpointer data) { show_and_focus(*static_cast<Shell*>(data)); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) shell.page_committed = true;
  shell.page_loaded = event == WEBKIT_LOAD_FINISHED;
  if (shell.page_loaded && !shell.chat_to_open.empty()) dispatch_chat_to_open(shell);
}

// The view's web process could not start (or died before the page arrived): the view is of no
// use, and the caller falls back to the browser. Later crashes reload the page.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.page_committed) {
    end_loop(shell, Ending::no_view);
    return;
  }
  // The address as first given: the page took the fragment out of the one it shows.
  webkit_web_view_load_uri(view, shell.url.c_str());
}

gboolean on_stop(gpointer data) {
  end_loop(*static_cast<Shell*>(data), Ending::stopped);
  return G_SOURCE_REMOVE;
}

Shell* g_shell = nullptr;

gboolean stop_from_idle(gpointer) {
  if (g_shell != nullptr) on_stop(g_shell);
  return G_SOURCE_REMOVE;
}

using ShellJob = std::function<void(Shell&)>;

gboolean run_job(gpointer data) {
  auto* job = static_cast<ShellJob*>(data);
  if (g_shell != nullptr) (*job)(*g_shell);
  delete job;
  return G_SOURCE_REMOVE;
}

// Runs `job` on the main thread once the loop gets to it, after the jobs handed over before it;
// dropped when no window runs then.
void on_main_thread(ShellJob job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new ShellJob(std::move(job)), nullptr);
}

GtkWidget* make_view(const WindowSpec& spec, Shell& shell) {
  const std::string folder = profile_folder(spec.profile);
  const std::string data_dir = join(join(g_get_user_data_dir(), "quorlan"), folder);
  const std::string cache_dir = join(join(g_get_user_cache_dir(), "quorlan"), folder);
  make_private_dir(data_dir);
  make_private_dir(cache_dir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  if (data == nullptr) return nullptr;
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (context == nullptr) return nullptr;
  // Voice and video messages play as soon as the page starts them.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(context);
  if (view == nullptr) return nullptr;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  return view;
}

}  // namespace

Ending run_window(const WindowSpec& spec) {
  if (!gtk_init_check(nullptr, nullptr)) return Ending::no_display;
  if (g_stop_requested.load()) return Ending::stopped;

  static Shell shell;
  g_shell = &shell;
  shell.url = spec.url;
  shell.origin = spec.origin;

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (shell.window == nullptr) fatal("window", "cannot create a GTK window");
  gtk_window_set_title(GTK_WINDOW(shell.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), spec.width, spec.height);
  if (GList* icons = window_icons()) {
    gtk_window_set_icon_list(GTK_WINDOW(shell.window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), &shell);
  shell.on_window_state = spec.on_window_state;
  g_signal_connect(shell.window, "map-event", G_CALLBACK(on_window_event), &shell);
  g_signal_connect(shell.window, "unmap-event", G_CALLBACK(on_window_event), &shell);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(on_window_event), &shell);
  g_signal_connect(shell.window, "notify::is-active", G_CALLBACK(on_active_changed), &shell);

  shell.view = make_view(spec, shell);
  if (shell.view == nullptr) {
    gtk_widget_destroy(shell.window);
    return Ending::no_view;
  }
  gtk_container_add(GTK_CONTAINER(shell.window), shell.view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(shell.view), spec.url.c_str());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(spec.open_label.c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(spec.quit_label.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(open, "activate", G_CALLBACK(on_open), &shell);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &shell);
  gtk_widget_show_all(menu);

  const std::string theme = install_tray_icons();
  shell.tray = app_indicator_new(kIconName, theme.empty() ? "" : kIconName, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (shell.tray == nullptr) fatal("tray icon", "cannot create the tray indicator");
  if (!theme.empty()) app_indicator_set_icon_theme_path(shell.tray, theme.c_str());
  app_indicator_set_title(shell.tray, spec.title.c_str());
  app_indicator_set_menu(shell.tray, GTK_MENU(menu));
  // A middle click (the host's secondary activation) opens the window like the menu item.
  app_indicator_set_secondary_activate_target(shell.tray, open);
  g_signal_connect(shell.tray, "scroll-event", G_CALLBACK(on_tray_event), &shell);
  app_indicator_set_attention_icon_full(shell.tray, kAttentionIconName, "New messages");
  app_indicator_set_status(shell.tray, APP_INDICATOR_STATUS_ACTIVE);

  std::string icon_uri;
  if (!theme.empty()) {
    const std::string png = join(theme, "hicolor/48x48/apps/") + kIconName + ".png";
    if (gchar* uri = g_filename_to_uri(png.c_str(), nullptr, nullptr)) {
      icon_uri = uri;
      g_free(uri);
    }
  }
  if (!shell.notifications) {
    shell.notifications = std::make_unique<Notifications>(icon_uri, [](const std::string& contact) {
      if (g_shell != nullptr) open_chat(*g_shell, contact);
    });
  }

  gtk_widget_show_all(shell.window);
  // (SIGUSR1 is the web engine's own, for its garbage collector.)
  guint raise_source = g_unix_signal_add(SIGUSR2, on_raise_signal, &shell);
  gtk_main();
  g_source_remove(raise_source);
  std::signal(SIGUSR2, SIG_IGN);  // removing the source put back the default action: ending the process
  g_shell = nullptr;
  if (shell.ending == Ending::no_view) {
    gtk_widget_destroy(shell.window);
    g_object_unref(shell.tray);
    shell.tray = nullptr;
  }
  return shell.ending;
}

void quit_from_any_thread() {
  g_stop_requested.store(true);
  g_idle_add(stop_from_idle, nullptr);
}

void notify_message(const std::string& contact, const std::string& line) {
  on_main_thread([contact, line](Shell& shell) {
    if (shell.notifications) shell.notifications->show(contact, line);
  });
}

void withdraw_notification(const std::string& contact) {
  on_main_thread([contact](Shell& shell) {
    if (shell.notifications) shell.notifications->withdraw(contact);
  });
}

void show_waiting(std::size_t count) {
  on_main_thread([count](Shell& shell) {
    if (shell.tray == nullptr) return;
    const std::string label = count == 0 ? "" : std::to_string(count);
    app_indicator_set_label(shell.tray, label.c_str(), "999");
    app_indicator_set_status(shell.tray, count == 0 ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_ATTENTION);
  });
}

void open_in_browser(const std::string& url, void (*on_failure)(const std::string& url)) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
    on_failure(url);
    return;
  }
  // xdg-open may stay until the browser it started ends: wait for it on a thread of its own.
  std::thread([pid, url, on_failure] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) on_failure(url);
  }).detach();
}

}  // namespace quorlan::platform::desktop
