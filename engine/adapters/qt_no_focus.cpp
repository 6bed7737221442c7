#include "engine/adapters/qt_no_focus.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <mutex>
#include <set>

#include "osbackend/x11_platform.hpp"

namespace gestrix {
namespace {

std::mutex titles_mutex;
std::set<std::string>& titles() {
  static std::set<std::string> kept;
  return kept;
}

bool kept_title(const QString& title) {
  std::lock_guard lock(titles_mutex);
  return titles().count(title.toStdString()) != 0;
}

void make_unfocusable(QWindow& window) {
  window.setFlag(Qt::WindowDoesNotAcceptFocus, true);
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  // Qt also offers WM_TAKE_FOCUS, which a window manager answers by handing
  // the window the keyboard whatever its input hint: the hints are written
  // through the platform layer, and reach the server before Qt's map
  // request, since the call waits for the server's answer.
  try {
    osbackend::X11Platform().never_focus(static_cast<unsigned long>(window.winId()));
  } catch (const osbackend::X11Error&) {
    // The window or the display went away meanwhile: nothing to keep.
  }
}

// Qt sends a window its show event before it maps it.
class NoFocusFilter final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* window = qobject_cast<QWindow*>(watched);
      if (window != nullptr && window->isTopLevel() && kept_title(window->title())) {
        make_unfocusable(*window);
      }
    }
    return false;
  }
};

// Runs when Qt's application object is made (OpenCV makes it with its first
// window), or at once when it exists; the filter goes with that object.
void install_filter() {
  QCoreApplication* app = QCoreApplication::instance();
  app->installEventFilter(new NoFocusFilter(app));
}

}  // namespace

void keep_toolkit_windows_from_focus(const std::string& title) {
  {
    std::lock_guard lock(titles_mutex);
    titles().insert(title);
  }
  static std::once_flag once;
  std::call_once(once, [] { qAddPreRoutine(install_filter); });
}

}  // namespace gestrix
