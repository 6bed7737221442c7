#include "webview/webview.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vocabulary/bridge_contract.h"

namespace corvanti::webview {
namespace {

// kOrigin is "<scheme>://<host>".
constexpr std::string_view kHost = bridge::kOrigin.substr(bridge::kOrigin.find("://") + 3);

bool inside_app(std::string_view uri) {
  return is_app_uri(uri, bridge::kScheme, kHost);
}

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
}

}  // namespace

// ---------------------------------------------------------------- Reply

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

Reply::Reply(Reply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  release();
}

// The reply and its JavaScript context belong to the GTK thread: they are
// answered, and let go, only there.
namespace {
void let_go(WebKitScriptMessageReply* reply, JSCContext* context) {
  if (reply) webkit_script_message_reply_unref(reply);
  if (context) g_object_unref(context);
}
}  // namespace

void Reply::release() {
  // Dropped unanswered: the page's promise stays pending, as for a command
  // that never answers (quit).
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (reply || context) WebView::dispatch([reply, context] { let_go(reply, context); });
}

void Reply::resolve(const nlohmann::ordered_json& value) {
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (!reply) return;
  // Sent as JSON text, parsed by the page: WebKit hands objects over as
  // dictionaries that lose the order of their keys. The value is made in the
  // context WebKit gave the message in, the one it reads answers from: a
  // second virtual machine of our own, with its own collector beside
  // WebKit's, corrupted the heap under many answers.
  WebView::dispatch([reply, context, text = value.dump()] {
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    let_go(reply, context);
  });
}

void Reply::reject(const std::string& text) {
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (!reply) return;
  WebView::dispatch([reply, context, text] {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    let_go(reply, context);
  });
}

// ---------------------------------------------------------------- WebView

struct WebView::Impl {
  WindowConfig config;
  std::span<const Asset> assets;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
  bool see_through = false;
  // Events sent before the page has loaded (it has no listeners yet), held
  // until it has: the latest payload of each event, in the order first sent.
  bool page_ready = false;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> held_events;
  InvokeHandler handler;
  std::vector<std::function<void(const std::string&)>> refused_listeners;
  std::vector<std::function<void(const std::string&)>> loaded_listeners;
  std::vector<std::function<void(std::string_view)>> ended_listeners;
  std::vector<std::function<void()>> unresponsive_listeners;
  // The one answer check under way, owned by its evaluation's callback, and
  // its deadline's timer (0 once answered or past).
  struct AnswerCheck {
    Impl* owner;
  };
  AnswerCheck* answer_check = nullptr;
  guint answer_deadline = 0;
  gint64 answer_due = 0;  // monotonic, in microseconds

  void refuse(const std::string& uri) {
    for (auto& listener : refused_listeners) listener(uri);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const Asset* asset = find_asset(self->assets, uri ? uri : "", bridge::kScheme, kHost);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are static: the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
    const std::string mime(mime_type(asset->path));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                     mime.c_str());
    g_object_unref(stream);
  }

  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // Links, dropped files and new windows never leave the app; a new window
    // is never opened, even for the app's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !inside_app(target)) {
      webkit_policy_decision_ignore(decision);
      self->refuse(target);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Reply reply(raw_reply, jsc_value_get_context(value));
    const char* page = webkit_web_view_get_uri(self->view);
    if (!page || !inside_app(page)) {
      reply.reject("Commands are accepted only from the app's own page");
      return TRUE;
    }
    // The message is JSON text (see bridge_script), so key order survives.
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                                        : nullptr);
    // The message and its "args" object wrap each argument in two levels.
    const std::size_t limit = self->config.max_argument_depth + 2;
    if (text && json_nesting_depth(text.get(), limit) > limit) {
      reply.reject("Malformed command message: arguments nested deeper than " +
                   std::to_string(self->config.max_argument_depth) + " levels");
      return TRUE;
    }
    const auto message = nlohmann::ordered_json::parse(text ? text.get() : "", nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      reply.reject("Malformed command message");
      return TRUE;
    }
    auto args = message.value("args", nlohmann::ordered_json::object());
    const auto command = message["command"].get<std::string>();
    if (!self->handler) {
      reply.reject("command " + command + " not found");
      return TRUE;
    }
    self->handler(command, args, std::move(reply));
    return TRUE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new document starts without listeners until its scripts have run.
    if (event == WEBKIT_LOAD_STARTED) self->page_ready = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->page_ready = true;
    for (const auto& [name, payload] : std::exchange(self->held_events, {})) {
      self->send_event(name, payload);
    }
    const char* uri = webkit_web_view_get_uri(view);
    for (auto& listener : self->loaded_listeners) listener(uri ? uri : "");
  }

  static void process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Nothing listens any more: events wait for the next page.
    self->page_ready = false;
    std::string_view words = "crashed";
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) words = "exceeded its memory limit";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) words = "ended by the program";
    for (auto& listener : self->ended_listeners) listener(words);
  }

  void tell_unresponsive() {
    for (auto& listener : unresponsive_listeners) listener();
  }

  void check_answers(std::chrono::milliseconds deadline) {
    const gint64 due = g_get_monotonic_time() + std::chrono::microseconds(deadline).count();
    if (answer_check) {
      // One check: a nearer deadline brings the one under way closer; one
      // already past waits for the page or its end.
      if (!answer_deadline || due >= answer_due) return;
      g_source_remove(answer_deadline);
    } else {
      auto check = std::make_unique<AnswerCheck>(AnswerCheck{this});
      answer_check = check.get();
      // Any answer will do, an error too: a page whose process has gone
      // holds no input either.
      webkit_web_view_evaluate_javascript(view, "0", 1, nullptr, nullptr, nullptr, &Impl::answered,
                                          check.release());
    }
    answer_due = due;
    answer_deadline = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(deadline.count()),
                                         &Impl::no_answer, this, nullptr);
  }

  static void answered(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<AnswerCheck> check(static_cast<AnswerCheck*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    Impl* self = check->owner;
    if (!self) return;  // the view has gone
    self->answer_check = nullptr;
    if (self->answer_deadline) g_source_remove(std::exchange(self->answer_deadline, 0));
  }

  static gboolean no_answer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->answer_deadline = 0;
    // The check stays under way until the page answers or its process ends.
    self->tell_unresponsive();
    return G_SOURCE_REMOVE;
  }

  // WebDriver's session asks for a browsing context: it gets the one view.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), data);
  }

  void eval(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void send_event(const std::string& event, const nlohmann::ordered_json& payload) {
    eval(emit_script(bridge::kGlobal, event, payload.dump()));
  }

  void hold_event(const std::string& event, const nlohmann::ordered_json& payload) {
    for (auto& [name, held] : held_events) {
      if (name == event) {
        held = payload;
        return;
      }
    }
    held_events.emplace_back(event, payload);
  }

  // A transparent window is see-through only on a composited screen, and
  // then only with a visual that has alpha.
  void follow_screen() {
    see_through = gdk_screen_is_composited(screen) &&
                  gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
    GdkRGBA under{0, 0, 0, 0};
    if (!see_through && !gdk_rgba_parse(&under, config.ground.c_str())) under = {0, 0, 0, 1};
    under.alpha = see_through ? 0 : 1;
    webkit_web_view_set_background_color(view, &under);
    // WebKit's software drawing lays each partial update over the last one
    // (source-over, not copy): updates with transparent pixels pile up into a
    // ghost of every earlier layout. Opaque pages are safe there; a
    // see-through one goes through WebKit's compositor, which draws whole
    // frames.
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view), see_through
                                                ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_widget_queue_draw(window);
  }

  static void composited_changed(GdkScreen*, gpointer data) {
    static_cast<Impl*>(data)->follow_screen();
  }

  // Each frame starts from a clean window: the desktop where it shows
  // through, else the opaque ground; never the pixels of the frame before.
  static gboolean draw_ground(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    GdkRGBA ground{0, 0, 0, 0};
    if (!self->see_through) {
      webkit_web_view_get_background_color(self->view, &ground);
    }
    gdk_cairo_set_source_rgba(cr, &ground);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  static gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;
  }
};

WebView::WebView(WindowConfig config, std::span<const Asset> assets)
    : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.config = std::move(config);
  s.assets = assets;

  // Ephemeral: the app keeps nothing of the page's on disk.
  s.context = webkit_web_context_new_ephemeral();
  const std::string scheme(bridge::kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), &Impl::serve, &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(s.context), scheme.c_str());

  if (s.config.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(&Impl::automation_started), &s);
  }

  s.content = webkit_user_content_manager_new();
  const std::string allow = std::string(bridge::kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = bridge_script();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  const std::string handler(bridge::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(s.content, signal.c_str(), G_CALLBACK(&Impl::message), &s);

  s.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                   s.content, "is-controlled-by-automation", s.config.automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Software drawing: the same speed for this small page and much less
  // memory (a see-through window changes this, see follow_screen).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_getenv("CORVANTI_PAGE_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(&Impl::decide), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(&Impl::load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(&Impl::process_ended), &s);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(&Impl::no_context_menu), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, s.config.title.c_str());
  gtk_window_set_default_size(window, s.config.width, s.config.height);
  // A window that cannot be resized takes its child's request as its size.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), s.config.width, s.config.height);
  gtk_window_set_resizable(window, s.config.resizable);
  gtk_window_set_decorated(window, s.config.decorated);
  gtk_window_set_keep_above(window, s.config.keep_above);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (s.config.panel) {
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_stick(window);
  }
  if (s.config.transparent) {
    gtk_widget_set_app_paintable(s.window, TRUE);
    s.screen = gtk_widget_get_screen(s.window);
    // The visual with alpha whenever the screen has one, even before a
    // compositor runs: a window's visual is fixed once it exists. Without a
    // compositor its pixels are shown as they are, and they are all opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(s.screen)) {
      gtk_widget_set_visual(s.window, visual);
    }
    g_signal_connect(s.window, "draw", G_CALLBACK(&Impl::draw_ground), &s);
    s.composited_handler =
        g_signal_connect(s.screen, "composited-changed", G_CALLBACK(&Impl::composited_changed), &s);
    s.follow_screen();
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  gtk_widget_show(GTK_WIDGET(s.view));
  navigate(s.config.url);
}

WebView::~WebView() {
  if (impl_->answer_check) impl_->answer_check->owner = nullptr;
  if (impl_->answer_deadline) g_source_remove(impl_->answer_deadline);
  if (impl_->composited_handler)
    g_signal_handler_disconnect(impl_->screen, impl_->composited_handler);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

void WebView::run() {
  gtk_main();
}

void WebView::quit() {
  gtk_main_quit();
}

void WebView::dispatch(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, owned.release(), &drop_task);
}

void WebView::navigate(const std::string& uri) {
  if (!inside_app(uri)) {
    impl_->refuse(uri);
    return;
  }
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void WebView::eval(const std::string& script) {
  impl_->eval(script);
}

void WebView::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (impl_->page_ready) {
    impl_->send_event(event, payload);
  } else {
    impl_->hold_event(event, payload);
  }
}

void WebView::bind(InvokeHandler handler) {
  impl_->handler = std::move(handler);
}

void WebView::on_refused(std::function<void(const std::string&)> listener) {
  impl_->refused_listeners.push_back(std::move(listener));
}

void WebView::on_loaded(std::function<void(const std::string&)> listener) {
  impl_->loaded_listeners.push_back(std::move(listener));
}

void WebView::on_process_ended(std::function<void(std::string_view)> listener) {
  impl_->ended_listeners.push_back(std::move(listener));
}

void WebView::on_unresponsive(std::function<void()> listener) {
  impl_->unresponsive_listeners.push_back(std::move(listener));
}

void WebView::check_answers(std::chrono::milliseconds deadline) {
  impl_->check_answers(deadline);
}

void WebView::end_process() {
  webkit_web_view_terminate_web_process(impl_->view);
}

GtkWindow* WebView::window() const {
  return GTK_WINDOW(impl_->window);
}

WebKitWebView* WebView::view() const {
  return impl_->view;
}

bool WebView::see_through() const {
  return impl_->see_through;
}

std::string WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > stop_after) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string bridge_script() {
  const nlohmann::json global = std::string(bridge::kGlobal);
  const nlohmann::json handler = std::string(bridge::kMessageHandler);
  return R"JS((function () {
  "use strict";
  var GLOBAL = )JS" +
         global.dump() + R"JS(, HANDLER = )JS" + handler.dump() + R"JS(;
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var channel = window.webkit.messageHandlers[HANDLER];
  // Taken now, before any page script could replace it.
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  function text(error) {
    return (error instanceof Error) ? error.message : error;
  }
  function invoke(command, args) {
    var message = { command: String(command), args: (args === undefined ? {} : args) };
    try {
      // JSON text both ways: WebKit would hand objects over without their key order.
      return post(JSON.stringify(message)).then(function (answer) {
        return JSON.parse(answer);
      }, function (error) { throw text(error); });
    } catch (error) {
      return Promise.reject(text(error));
    }
  }
  function listen(event, handler) {
    var name = String(event);
    if (typeof handler !== "function") throw new TypeError("listen: handler must be a function");
    if (!listeners.has(name)) listeners.set(name, new Set());
    var set = listeners.get(name);
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function emit(event, payload) {
    var set = listeners.get(String(event));
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (error) { setTimeout(function () { throw error; }, 0); }
    });
  }
  Object.defineProperty(window, GLOBAL, {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

}  // namespace corvanti::webview
