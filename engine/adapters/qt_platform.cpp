#include "engine/adapters/qt_platform.hpp"

#include <QtGui/qtgui-config.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QPluginLoader>
#include <QtCore/QStringList>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <string_view>
#include <vector>

namespace gestrix {
namespace {

constexpr std::string_view kX11 = "xcb";
constexpr std::string_view kDrawNowhere[] = {"offscreen", "minimal"};
// Qt's own choice when QT_QPA_PLATFORM is unset.
constexpr bool kQtDefaultIsX11 = std::string_view(QT_QPA_DEFAULT_PLATFORM_NAME) == kX11;
constexpr const char* kPlatformPluginIid =
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool usable_for_the_preview(const std::string& name) {
  return name == kX11 || std::find(std::begin(kDrawNowhere), std::end(kDrawNowhere), name) !=
                             std::end(kDrawNowhere);
}

enum class Load { kNone, kLoaded, kFailed };

// Loads the first plugin in `folder` that offers platform `key`, as Qt's
// plugin loader would.
Load load_platform_plugin(const QString& folder, const QString& key, QString& error) {
  const QDir dir(folder);
  if (!dir.exists()) return Load::kNone;
  for (const QString& file : dir.entryList(QDir::Files)) {
    const QString path = dir.absoluteFilePath(file);
    if (!QLibrary::isLibrary(path)) continue;
    QPluginLoader loader(path);
    // Read from the file, without loading it.
    const QJsonObject meta = loader.metaData();
    if (meta.value(QLatin1String("IID")).toString() != QLatin1String(kPlatformPluginIid)) continue;
    const QJsonArray keys =
        meta.value(QLatin1String("MetaData")).toObject().value(QLatin1String("Keys")).toArray();
    const bool offers = std::any_of(keys.begin(), keys.end(), [&](const QJsonValue& k) {
      return k.toString().compare(key, Qt::CaseInsensitive) == 0;
    });
    if (!offers) continue;
    // Qt loads it next anyway: left loaded.
    if (loader.load()) return Load::kLoaded;
    error = loader.errorString();
    return Load::kFailed;
  }
  return Load::kNone;
}

}  // namespace

PreviewPlatform choose_preview_platform(const char* requested) {
  const std::string_view text = requested != nullptr ? requested : "";
  if (text.empty()) {
    return {std::string(kX11), kQtDefaultIsX11 ? std::nullopt : std::optional(std::string(kX11))};
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    const std::string name = lower(entry.substr(0, entry.find(':')));
    if (usable_for_the_preview(name)) {
      const bool as_is = entry.size() == text.size();
      return {name, as_is ? std::nullopt : std::optional(std::string(entry))};
    }
    start = end + 1;
  }
  return {std::string(kX11), std::string(kX11)};
}

std::optional<std::string> qt_platform_plugin_problem(const std::string& name) {
  const QString key = QString::fromStdString(name);
  QString error;
  // Qt tries the folder QT_QPA_PLATFORM_PLUGIN_PATH names first, passing
  // over a copy there that does not load...
  const QString direct = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
  if (!direct.isEmpty() && load_platform_plugin(direct, key, error) == Load::kLoaded) {
    return std::nullopt;
  }
  // ...then "platforms" under its library paths, where the first copy found
  // is the one it takes.
  QStringList folders;
  for (const QString& path : QCoreApplication::libraryPaths()) {
    folders << path + QLatin1String("/platforms");
  }
  for (const QString& folder : folders) {
    switch (load_platform_plugin(folder, key, error)) {
      case Load::kLoaded:
        return std::nullopt;
      case Load::kFailed:
        return "Qt's \"" + name + "\" platform plugin cannot be loaded: " + error.toStdString();
      case Load::kNone:
        break;
    }
  }
  if (!error.isEmpty()) {
    return "Qt's \"" + name + "\" platform plugin cannot be loaded: " + error.toStdString();
  }
  if (!direct.isEmpty()) folders.prepend(direct);
  return "Qt's \"" + name + "\" platform plugin is not installed (looked in " +
         folders.join(QLatin1String(", ")).toStdString() + ")";
}

bool qt_application_exists() {
  return QCoreApplication::instance() != nullptr;
}

bool opencv_windows_use_qt5() {
  static const bool qt5 = [] {
    // A line such as "  GUI:                           QT5".
    const std::string& info = cv::getBuildInformation();
    const std::size_t at = info.find("GUI:");
    if (at == std::string::npos) return false;
    const std::size_t from = info.find_first_not_of(' ', at + 4);
    return from != std::string::npos && info.compare(from, 3, "QT5") == 0;
  }();
  return qt5;
}

}  // namespace gestrix
