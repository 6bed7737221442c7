#include "shell/desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace corvanti {
namespace {

constexpr const char* kIconName = "corvanti-tray";

// The icon's file, or empty when it cannot be written (a theme icon is used).
std::string write_icon(std::span<const unsigned char> png) {
  if (png.empty()) return {};
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "corvanti";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  const auto file = folder / (std::string(kIconName) + ".png");
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(png.data()),
                           static_cast<gssize>(png.size()), nullptr)) {
    return {};
  }
  return file.string();
}

// Where no indicator host runs, the library stands in with a GtkStatusIcon
// (an XEmbed tray icon). Its own stand-in shows an empty status icon and
// gives it a themed icon afterwards, and with a tray host present GTK then
// prints a Gdk-CRITICAL (gdk_window_thaw_toplevel_updates) on every start.
// This one is made with its picture from the start, which GTK takes quietly;
// like the library's, a click on it opens the menu.
struct CorvantiIndicator {
  AppIndicator parent;
};
struct CorvantiIndicatorClass {
  AppIndicatorClass parent_class;
};

constexpr const char* kIconFileKey = "corvanti-icon-file";

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void open_menu(GtkStatusIcon* icon, gpointer data) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data));
  if (!menu) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, 1,
                 gtk_get_current_event_time());
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  const auto* file = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kIconFileKey));
  GtkStatusIcon* icon = file
                            ? gtk_status_icon_new_from_file(file)
                            : gtk_status_icon_new_from_icon_name(app_indicator_get_icon(indicator));
  const char* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_title(icon, title ? title : app_indicator_get_id(indicator));
  g_signal_connect(icon, "activate", G_CALLBACK(open_menu), indicator);
  return icon;
}

void drop_status_icon(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(CorvantiIndicator, corvanti_indicator, APP_INDICATOR_TYPE)

void corvanti_indicator_class_init(CorvantiIndicatorClass* klass) {
  klass->parent_class.fallback = make_status_icon;
  klass->parent_class.unfallback = drop_status_icon;
}

void corvanti_indicator_init(CorvantiIndicator*) {}

void on_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvanti-id"));
  static_cast<Tray*>(data)->activate(id ? id : "");
}

}  // namespace

Tray::Tray(std::span<const unsigned char> icon_png, TrayActions actions)
    : actions_(std::move(actions)) {
  const std::string file = write_icon(icon_png);
  auto* indicator = APP_INDICATOR(g_object_new(
      corvanti_indicator_get_type(), "id", "corvanti-ai-desktop", "category", "ApplicationStatus",
      "icon-name", file.empty() ? "input-mouse" : kIconName, nullptr));
  if (!file.empty()) {
    app_indicator_set_icon_theme_path(indicator, std::filesystem::path(file).parent_path().c_str());
    g_object_set_data_full(G_OBJECT(indicator), kIconFileKey, g_strdup(file.c_str()), g_free);
  }
  app_indicator_set_title(indicator, "Corvanti AI");

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : kTrayMenu) {
    GtkWidget* item =
        entry.title ? gtk_menu_item_new_with_label(entry.title) : gtk_separator_menu_item_new();
    if (entry.title) {
      g_object_set_data(G_OBJECT(item), "corvanti-id", const_cast<char*>(entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
}

void Tray::activate(std::string_view id) {
  if (id == "open" && actions_.open) actions_.open();
  if (id == "stop" && actions_.stop) actions_.stop();
  if (id == "quit" && actions_.quit) actions_.quit();
}

}  // namespace corvanti
