/*
 * Probes the session bus for something that can display a tray item, then builds the indicator and
 * its menu, or returns null without building either. The callbacks are moved into a heap-allocated
 * Parts before the menu is made, because the signal handlers receive a raw pointer to it and call
 * through it later. The same Parts holds one reference to the indicator and one to the menu, which
 * the destructor gives back.
 */
#include "app/tray_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "base/app_folder.h"
#include "base/product.h"

namespace vocanta {

namespace {

constexpr const char* kFallbackIconName = "audio-input-microphone-symbolic";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// A status-notifier host shows items only when the watcher runs on the session bus.
bool trayHostPresent() {
  // GIO hands out a shared connection with a reference of its own, so this is released at the end
  // and not closed. Errors are passed as null throughout: a failed call shows up as a null reply.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Blocks the caller for at most 5000 ms. A reply of another type than (b) also comes back as
  // null, which leaves `present` false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  bool present = false;
  if (reply) {
    // g_variant_get writes a gboolean, which is an int, so the address of a bool must not be
    // passed here.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  // The watcher also says whether any host shows the items it collects.
  if (present) {
    GVariant* host = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // If this property can't be read, `present` stays true from the first check; the property
    // decides only when a boolean arrives.
    if (host) {
      GVariant* value = nullptr;
      g_variant_get(host, "(v)", &value);
      // The property comes wrapped in a variant that may hold any type, and g_variant_get_boolean
      // accepts a boolean alone.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        present = g_variant_get_boolean(value);
      }
      g_variant_unref(value);
      g_variant_unref(host);
    }
  }
  g_object_unref(bus);
  return present;
}

// Decodes the whole image and drops it, so a file that exists but is damaged counts as unreadable
// too and leads to the fallback icon.
bool readableImage(const std::filesystem::path& file) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!image) return false;
  g_object_unref(image);
  return true;
}

}  // namespace

struct TrayItem::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void()> openDataFolder;
  std::function<void()> quit;
};

std::unique_ptr<TrayItem> TrayItem::create(const ShellTexts& texts,
                                           const std::optional<std::filesystem::path>& resources,
                                           std::function<void()> openDataFolder,
                                           std::function<void()> quit) {
  if (!trayHostPresent()) return nullptr;
  std::unique_ptr<TrayItem> item(new TrayItem());
  item->parts_ = std::make_unique<Parts>();
  Parts& parts = *item->parts_;
  parts.openDataFolder = std::move(openDataFolder);
  parts.quit = std::move(quit);

  const std::string product(texts.productName);
  parts.indicator = app_indicator_new(product::kBundleIdentifier, kFallbackIconName,
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (resources && readableImage(app_folder::menuIcon(*resources))) {
    // The icon is then given by name, so the folder to look it up in has to be set with it.
    app_indicator_set_icon_theme_path(parts.indicator, resources->c_str());
    app_indicator_set_icon_full(parts.indicator, app_folder::kMenuIconName, product.c_str());
  } else {
    app_indicator_set_icon_full(parts.indicator, kFallbackIconName, product.c_str());
  }
  app_indicator_set_title(parts.indicator, product.c_str());

  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);

  GtkWidget* running = gtk_menu_item_new_with_label(std::string(texts.runningLine).c_str());
  // Greyed out: this line informs and has no handler.
  gtk_widget_set_sensitive(running, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), running);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());

  GtkWidget* open = gtk_menu_item_new_with_label(std::string(texts.openDataFolder).c_str());
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<Parts*>(data)->openDataFolder();
                   }),
                   &parts);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);

  GtkWidget* quitItem = gtk_menu_item_new_with_label(std::string(texts.quit).c_str());
  gtk_widget_add_accelerator(quitItem, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  g_signal_connect(
      quitItem, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<Parts*>(data)->quit(); }), &parts);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quitItem);
  g_object_unref(accelerators);

  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it makes this object an owner, matched by the
  // unref in the destructor.
  parts.menu = GTK_WIDGET(g_object_ref_sink(menu));
  app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
  // An indicator starts out passive, so it appears at this point, with its icon, title and menu
  // already set.
  app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return item;
}

TrayItem::~TrayItem() {
  if (!parts_) return;
  if (parts_->indicator) g_object_unref(parts_->indicator);
  if (parts_->menu) g_object_unref(parts_->menu);
}

}  // namespace vocanta
