#include "shell/desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace corvanti {
namespace {

constexpr const char* kIconName = "corvanti-tray";

// The icon's folder, or empty when it cannot be written (a theme icon is used).
std::string write_icon(std::span<const unsigned char> png) {
  if (png.empty()) return {};
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "corvanti";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  const auto file = folder / (std::string(kIconName) + ".png");
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(png.data()),
                           static_cast<gssize>(png.size()), nullptr)) {
    return {};
  }
  return folder.string();
}

void on_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvanti-id"));
  static_cast<Tray*>(data)->activate(id ? id : "");
}

}  // namespace

Tray::Tray(std::span<const unsigned char> icon_png, TrayActions actions)
    : actions_(std::move(actions)) {
  const std::string folder = write_icon(icon_png);
  AppIndicator* indicator =
      app_indicator_new("corvanti-ai-desktop", folder.empty() ? "input-mouse" : kIconName,
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!folder.empty()) app_indicator_set_icon_theme_path(indicator, folder.c_str());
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
