// The web-view layer against the real WebKit: the page comes from the
// embedded assets, commands go round trip, events reach the page, and
// addresses outside the app are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "vocabulary/bridge_contract.h"
#include "webview/webview.h"

std::span<const corvanti::webview::Asset> webview_test_page();

namespace corvanti::webview {
namespace {

using Json = nlohmann::ordered_json;

// Turns the GTK loop until `done` holds; false if it never does.
template <typename Pred>
bool spin_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class WebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    view_ = std::make_unique<WebView>(WindowConfig{.title = "bridge test",
                                                   .width = 380,
                                                   .height = 620,
                                                   .url = std::string(bridge::kPageUrl)},
                                      webview_test_page());
    view_->on_refused([this](const std::string& uri) { refused_.push_back(uri); });
    view_->bind([this](const std::string& command, const Json& args, Reply reply) {
      calls_.push_back(command);
      if (command == "echo") {
        reply.resolve(args);
      } else if (command == "fail") {
        reply.reject("boom: \"quoted\"");
      } else if (command == "later") {
        // Answered from another thread, after the handler returned.
        std::thread([r = std::move(reply)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          r.resolve("from a worker");
        }).detach();
      } else if (command == "report") {
        report_ = args;
        reply.resolve(nullptr);
      } else if (command == "pong" || command == "removed") {
        events_.push_back({command, args});
        reply.resolve(nullptr);
      } else {
        reply.reject("command " + command + " not found");
      }
    });
  }

  std::unique_ptr<WebView> view_;
  std::vector<std::string> calls_;
  std::vector<std::string> refused_;
  std::vector<std::pair<std::string, Json>> events_;
  Json report_;
};

TEST_F(WebViewTest, PageFromEmbeddedAssetsTalksToCpp) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); })) << "the page never reported";
  EXPECT_EQ(view_->uri(), bridge::kPageUrl);
  EXPECT_EQ(report_["type"], "object");
  EXPECT_EQ(report_["frozen"], true);
  EXPECT_EQ(report_["kept"], true);
  EXPECT_EQ(report_["invoke_kept"], true);
  // Arguments and answers keep their types and key order.
  EXPECT_EQ(report_["echo"].dump(), R"({"z":1,"a":"✋ \"q\"","m":[1,2.5,null]})");
  EXPECT_EQ(report_["no_args"], Json::object());
  EXPECT_EQ(report_["order"].dump(),
            R"(["camera","autostart","mode","swipe_target","swipe_axis","zoom_sensitivity",)"
            R"("drag_sensitivity","scroll_sensitivity","swipe_sensitivity","activation",)"
            R"("deactivation","theme"])");
  // A rejection is the error text itself, not an Error object.
  EXPECT_EQ(report_["fail"], "boom: \"quoted\"");
  EXPECT_EQ(report_["later"], "from a worker");
  EXPECT_EQ(report_["unknown"], "command Echo not found");
  // The page was hidden all along: it loads and runs before it is shown.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view_->window())));
}

TEST_F(WebViewTest, EventsReachOnlyListeningHandlers) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  const Json payload = {{"text", "</script>\"'\u2028"}, {"n", 3}};
  view_->emit("ping", payload);
  view_->emit("nobody-listens", "x");
  ASSERT_TRUE(spin_until([&] { return !events_.empty(); }));
  // Give a removed listener the chance to be wrongly called.
  view_->emit("ping", nullptr);
  ASSERT_TRUE(spin_until([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[0].first, "pong");
  EXPECT_EQ(events_[0].second["payload"], payload);
  EXPECT_EQ(events_[1].second["payload"], nullptr);
  for (const auto& [command, args] : events_) EXPECT_NE(command, "removed");
}

TEST_F(WebViewTest, AddressesOutsideTheAppAreRefused) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  const std::string page = view_->uri();

  // One at a time: a second navigation of the frame would cancel the first.
  const std::string attempts[][2] = {
      {"", "file:///etc/passwd"},  // as a dropped file would be opened
      {"location.href = 'https://example.org/x';", "https://example.org/x"},
      {"document.getElementById('away').click();", "https://example.org/"},
      {"document.body.appendChild(Object.assign(document.createElement('iframe'),"
       " {src: 'https://example.org/frame'}));",
       "https://example.org/frame"},
  };
  for (const auto& [script, uri] : attempts) {
    const auto before = refused_.size();
    if (script.empty()) {
      view_->navigate(uri);
    } else {
      view_->eval(script);
    }
    ASSERT_TRUE(spin_until([&] { return refused_.size() > before; })) << uri;
    EXPECT_EQ(refused_.back(), uri);
    EXPECT_EQ(view_->uri(), page);
  }

  // Another page of the app itself may be shown.
  bool loaded_other = false;
  view_->on_loaded([&](const std::string& uri) {
    loaded_other = loaded_other || uri == "corvanti://app/other.html";
  });
  view_->navigate("corvanti://app/other.html");
  ASSERT_TRUE(spin_until([&] { return loaded_other; }));
  EXPECT_NE(page, view_->uri());
}

// Values nested far deeper than any stack would take are turned away with an
// error answer before anything parses or copies them; the view lives on.
TEST_F(WebViewTest, DeepMessagesAreRefusedWithAnAnswer) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  bool ended = false;
  g_signal_connect(view_->view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer data) { *static_cast<bool*>(data) = true; }),
                   &ended);
  view_->eval(R"JS((async () => {
    const channel = window.webkit.messageHandlers.corvanti;
    const settle = (promise) => promise.then(() => "answered", (e) => "refused: " + (e.message || e));
    const post = (message) => { try { return settle(channel.postMessage(message)); }
                                catch (e) { return Promise.resolve("thrown: " + e); } };
    const text = (n) => '{"command":"echo","args":{"a":' + "[".repeat(n) + "]".repeat(n) + "}}";
    const nested = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
    const steps = {
      deep_text: () => post(text(100000)),
      over_limit: () => post(text(65)),
      at_limit: () => post(text(64)),
      deep_invoke: () => settle(window.__CORVANTI__.invoke("echo", {a: nested(100000)})),
      deep_value: () => post(nested(10000)),
      // WebKit itself never delivers this one; the page goes on.
      deeper_value: () => { post(nested(100000)); return Promise.resolve("posted"); },
      after: () => post(JSON.stringify({command: "echo", args: {}})),
    };
    for (const [name, step] of Object.entries(steps)) {
      window.__CORVANTI__.invoke("pong", {step: name, result: await step()});
    }
  })();)JS");
  ASSERT_TRUE(spin_until([&] { return events_.size() == 7; }, std::chrono::seconds(60)))
      << events_.size() << " steps answered";
  std::map<std::string, std::string> results;
  for (const auto& [command, args] : events_) {
    results[args["step"].get<std::string>()] = args["result"].get<std::string>();
  }
  const std::string refused =
      "refused: Malformed command message: arguments nested deeper than 64 levels";
  EXPECT_EQ(results["deep_text"], refused);
  EXPECT_EQ(results["over_limit"], refused);
  EXPECT_EQ(results["at_limit"], "answered");
  EXPECT_THAT(results["deep_invoke"], ::testing::StartsWith("refused: "));
  EXPECT_EQ(results["deep_value"], "refused: Malformed command message");
  EXPECT_EQ(results["after"], "answered");
  EXPECT_FALSE(ended);
}

TEST_F(WebViewTest, CommandsFromAForeignPageAreRejected) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  // HTML given with a foreign base address, as a page that slipped past the
  // navigation rules would be.
  const auto echoes = std::count(calls_.begin(), calls_.end(), "echo");
  webkit_web_view_load_html(view_->view(), R"(<!doctype html><script>
    window.webkit.messageHandlers.corvanti.postMessage({command: "echo", args: {}})
      .then(() => document.title = "answered", (e) => document.title = "rejected: " + e.message);
    </script>)",
                            "https://evil.example/");
  ASSERT_TRUE(spin_until([&] {
    const char* title = webkit_web_view_get_title(view_->view());
    return !refused_.empty() || (title && std::string(title).starts_with("rejected"));
  }));
  // Either the page never loaded or its command was turned away.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "echo"), echoes);
  std::cout << "foreign page: " << (refused_.empty() ? "loaded, command rejected" : "refused")
            << "\n";
}

// The page's process: WebKit's web process among this program's children.
pid_t page_process() {
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    const std::string text((std::istreambuf_iterator<char>(status)), {});
    if (text.find(parent) == std::string::npos) continue;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.filename() == "WebKitWebProcess") return std::stoi(name);
  }
  return 0;
}

// A page whose process is stopped (as a hung page) answers no check: the
// listeners are told once, however often it is checked meanwhile, and its
// process can be ended, which they are told as any end.
TEST_F(WebViewTest, APageThatDoesNotAnswerIsToldOnceAndCanBeEnded) {
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  int unanswered = 0;
  std::vector<std::string> ended;
  view_->on_unresponsive([&] { ++unanswered; });
  view_->on_process_ended([&](std::string_view reason) { ended.emplace_back(reason); });
  const pid_t page = page_process();
  ASSERT_GT(page, 0);
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  view_->check_answers(std::chrono::milliseconds(100));
  view_->check_answers(std::chrono::milliseconds(50));
  EXPECT_TRUE(spin_until([&] { return unanswered > 0; }));
  for (int again = 0; again < 5; ++again) view_->check_answers(std::chrono::milliseconds(1));
  spin_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(unanswered, 1);

  view_->end_process();
  ASSERT_TRUE(spin_until([&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<std::string>{"ended by the program"});

  // The check ended with the process: the page loaded again is checked
  // anew.
  report_ = nullptr;
  view_->navigate(std::string(bridge::kPageUrl));
  ASSERT_TRUE(spin_until([&] { return !report_.is_null(); }));
  ASSERT_EQ(kill(page_process(), SIGSTOP), 0);
  view_->check_answers(std::chrono::milliseconds(100));
  EXPECT_TRUE(spin_until([&] { return unanswered == 2; }));
  ASSERT_EQ(kill(page_process(), SIGCONT), 0);
}

}  // namespace
}  // namespace corvanti::webview
