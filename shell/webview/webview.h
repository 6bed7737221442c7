// One desktop web view on GTK 3 + WebKit2GTK: a window from a fixed
// configuration, the page served from assets compiled into the program on the
// app's own URI scheme, and a bridge: the page calls
// window.<global>.invoke(command, args) and gets a Promise; C++ answers through
// a Reply and sends events with emit(). Everything here runs on the GTK
// thread except dispatch() and Reply, which may be used from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "webview/assets.h"

namespace corvanti::webview {

struct WindowConfig {
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool decorated = true;
  bool keep_above = false;
  // The window draws nothing of its own under the page: where the screen is
  // composited, the desktop shows through the page's transparent parts; where
  // it is not, `ground` (a CSS colour) fills them, so every frame is opaque.
  // Follows the screen when a compositor starts or stops.
  bool transparent = false;
  std::string ground = "#000000";
  // Panel hints: out of taskbars and pagers, on every desktop, a utility window.
  bool panel = false;
  std::string url;  // the first page; must lie inside the app
  // Lets WebKit's WebDriver (WebKitWebDriver) drive this view; for tests only.
  bool automation = false;
  // A command whose arguments nest deeper than this is refused before it is
  // parsed or copied: deep values are copied by recursion.
  std::size_t max_argument_depth = 64;
};

// The answer to one invoke. Answers once; later answers are ignored. May be
// moved to and answered from any thread: the answer itself is handed to the
// page on the GTK thread.
class Reply {
 public:
  Reply() = default;
  // `context` is the JavaScript context the message came in: the answer is
  // made there, the one WebKit reads answers from.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const nlohmann::ordered_json& value);
  void reject(const std::string& text);

 private:
  void release();
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

using InvokeHandler =
    std::function<void(const std::string& command, const nlohmann::ordered_json& args, Reply)>;

class WebView {
 public:
  // GTK must be initialised. The window is created hidden and the page starts
  // loading at once.
  WebView(WindowConfig config, std::span<const Asset> assets);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Runs the GTK main loop until quit().
  void run();
  void quit();
  // Runs `task` on the GTK thread on a later turn of its loop; callable from
  // any thread.
  static void dispatch(std::function<void()> task);

  // Shows another address; addresses outside the app are refused like links.
  void navigate(const std::string& uri);
  // Runs a script in the page; its result and errors are dropped.
  void eval(const std::string& script);
  // Hands an event with a JSON payload to the page's listeners; before the
  // page has loaded, the latest payload of each event waits for the load.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // The page's commands go to `handler`. Unbound commands are rejected.
  void bind(InvokeHandler handler);
  // Told of every refused navigation, with its address.
  void on_refused(std::function<void(const std::string& uri)> listener);
  // Told when the page has finished loading, with its address.
  void on_loaded(std::function<void(const std::string& uri)> listener);
  // Told when the page's process ended under it (a crash, the memory limit,
  // the system's out-of-memory killer), with the reason in words ("crashed").
  // The view stays empty until it is given a page again; events wait for
  // that page.
  void on_process_ended(std::function<void(std::string_view reason)> listener);
  // Told when the page gave no answer to check_answers() in time. WebKit's
  // own verdict (is-web-process-responsive) is not used: it comes for a page
  // that is only slow (a loaded machine, the page starting) and for none
  // that was only clicked.
  void on_unresponsive(std::function<void()> listener);
  // Asks the page for an answer within `deadline`: a page that answers is
  // taking its messages in turn, the input sent before among them. One check
  // at a time: asked again while one waits, it only brings its deadline
  // closer.
  void check_answers(std::chrono::milliseconds deadline);
  // Ends the page's process, and with it whatever input it has not taken
  // yet; the on_process_ended listeners are told.
  void end_process();

  GtkWindow* window() const;
  WebKitWebView* view() const;
  // Whether the desktop shows through the page's transparent parts now.
  bool see_through() const;
  std::string uri() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How deeply the JSON text nests (arrays and objects; 0 for a scalar),
// counted without recursion; counting stops once past `stop_after`.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after);

// The script injected into the app's page before its own scripts: it defines
// the frozen global object with invoke, listen and __emit.
std::string bridge_script();

}  // namespace corvanti::webview
