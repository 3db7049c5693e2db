/*
 * Talks to the notification server in two blocking calls on the session bus. The first asks what
 * the server can do and decides whether the body has to be escaped; the second delivers the
 * notification. A failed first call does not end the attempt, so the result depends only on
 * getting a bus and an answer to the second.
 */
#include "app/desktop_notification.h"

#include <gio/gio.h>

#include "base/product.h"

namespace vocanta {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kAnswerMilliseconds = 5000;  // a server started on demand needs a moment
constexpr guchar kNormalUrgency = 1;

// Servers that understand markup in the body would read "<" and "&" as markup.
bool readsBodyMarkup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kAnswerMilliseconds, nullptr, nullptr);
  // No answer counts as no markup: the text then goes out unescaped.
  if (!reply) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const gchar* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    markup |= g_strcmp0(capability, "body-markup") == 0;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

bool showDesktopNotification(const std::string& applicationName, const std::string& icon,
                             const std::string& title, const std::string& text) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  std::string body = text;
  // A markup server gets "a & b" as "a &amp; b" and shows it as written; a plain server would show
  // the entity itself, so it gets the text unchanged.
  if (readsBodyMarkup(bus)) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop entry's name without ".desktop": servers take the application's name and icon
  // from it.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(product::kBundleIdentifier));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kNormalUrgency));
  // The replaced id 0 asks for a new notification and the timeout -1 leaves its duration to the
  // server. g_variant_new consumes the builder and the call consumes the floating arguments, so
  // neither is released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susss@asa{sv}i)", applicationName.c_str(), 0u, icon.c_str(), title.c_str(),
                    body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerMilliseconds, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace vocanta
