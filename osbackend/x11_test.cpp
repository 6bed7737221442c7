// The platform layer and the input sink through a real X server (run under
// scripts/with-display: Xvfb, openbox, auto-repeat off). Every sequence is
// read back from the server by the raw-event recorder.
// GoogleTest before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osbackend/raw_recorder.hpp"
#include "osbackend/test_support.hpp"
#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

extern char** environ;

namespace osbackend {
namespace {

using gestrix::ScrollResult;
using gestrix::ScrollUnit;
using Lines = std::vector<std::string>;

// Polls `done` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A connection of the test's own, to make windows and read properties the
// way another client would.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  std::vector<unsigned long> longs(Window window, const char* property) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, window, atom(property), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) out.push_back(items[i] & 0xFFFFFFFFUL);
      }
      XFree(data);
    }
    return out;
  }

  bool has_state(Window window, const char* state) const {
    const auto states = longs(window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
  }

  std::optional<Window> active_window() const {
    const auto ids = longs(root(), "_NET_ACTIVE_WINDOW");
    if (ids.empty() || ids[0] == None) return std::nullopt;
    return ids[0];
  }

  Window focus() const {
    Window window = None;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
  }

  // The input hint (true when the window says it takes input, as ICCCM reads
  // a window without hints).
  bool takes_input(Window window) const {
    XWMHints* hints = XGetWMHints(display_, window);
    if (hints == nullptr) return true;
    const bool input = !(hints->flags & InputHint) || hints->input;
    XFree(hints);
    return input;
  }

  std::vector<unsigned long> protocols(Window window) const {
    Atom* atoms = nullptr;
    int count = 0;
    std::vector<unsigned long> out;
    if (XGetWMProtocols(display_, window, &atoms, &count) && atoms != nullptr) {
      out.assign(atoms, atoms + count);
      XFree(atoms);
    }
    return out;
  }

  bool key_down(KeySym keysym) const {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  Display* display_;
};

// A top-level window with a known WM_CLASS, destroyed with the object.
class TestWindow {
 public:
  TestWindow(Client& client, const char* res_class, bool map = true) : client_(client) {
    Display* dpy = client.get();
    window_ = XCreateSimpleWindow(dpy, client.root(), 100, 100, 200, 120, 0, 0, 0xFFFFFF);
    std::string name = "gestrix-test";
    std::string klass = res_class;
    XClassHint hint{name.data(), klass.data()};
    XSetClassHint(dpy, window_, &hint);
    XStoreName(dpy, window_, res_class);
    if (map) this->map();
    XSync(dpy, False);
  }
  ~TestWindow() {
    XDestroyWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  void map() {
    XMapWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }
  Window id() const { return window_; }
  bool managed() const { return !client_.longs(window_, "WM_STATE").empty(); }

 private:
  Client& client_;
  Window window_ = None;
};

// A top-level window as toolkits make them: a title, this process's (or
// another's) _NET_WM_PID, WM_DELETE_WINDOW and WM_TAKE_FOCUS, input hint
// True and a user time on a window of its own; destroyed with the object.
class ToolkitWindow {
 public:
  ToolkitWindow(Client& client, const std::string& title, bool map = true,
                unsigned long pid = static_cast<unsigned long>(getpid()))
      : client_(client) {
    Display* dpy = client.get();
    window_ = XCreateSimpleWindow(dpy, client.root(), 60, 60, 160, 120, 0, 0, 0x00FF00);
    time_window_ =
        XCreateWindow(dpy, client.root(), -1, -1, 1, 1, 0, 0, InputOnly, nullptr, 0, nullptr);
    XStoreName(dpy, window_, title.c_str());
    XChangeProperty(dpy, window_, client.atom("_NET_WM_NAME"), client.atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XChangeProperty(dpy, window_, client.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(dpy, window_, client.atom("_NET_WM_USER_TIME_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&time_window_), 1);
    reset_hints();
    if (map) this->map();
    XSync(dpy, False);
  }
  ~ToolkitWindow() { destroy(); }
  ToolkitWindow(const ToolkitWindow&) = delete;
  ToolkitWindow& operator=(const ToolkitWindow&) = delete;

  // What a toolkit writes again when it shows the window again.
  void reset_hints() {
    Display* dpy = client_.get();
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    XSetWMHints(dpy, window_, &hints);
    Atom protocols[] = {client_.atom("WM_DELETE_WINDOW"), client_.atom("WM_TAKE_FOCUS")};
    XSetWMProtocols(dpy, window_, protocols, 2);
    const unsigned long user_time = 4242;
    XChangeProperty(dpy, time_window_, client_.atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&user_time), 1);
    XSync(dpy, False);
  }
  void map() {
    XMapWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }
  void unmap() {
    XUnmapWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }
  void destroy() {
    if (window_ == None) return;
    XDestroyWindow(client_.get(), window_);
    XDestroyWindow(client_.get(), time_window_);
    XSync(client_.get(), False);
    window_ = time_window_ = None;
  }
  Window id() const { return window_; }
  Window time_window() const { return time_window_; }
  bool managed() const { return !client_.longs(window_, "WM_STATE").empty(); }

 private:
  Client& client_;
  Window window_ = None;
  Window time_window_ = None;
};

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(client_.get(), nullptr) << "run under scripts/with-display";
    recorder_.start();
  }

  // Everything that reached the server since SetUp (or the last call).
  Lines recorded() {
    Lines lines = event_lines(recorder_.stop());
    recorder_.start();
    return lines;
  }

  Client client_;
  std::shared_ptr<X11Connection> connection_ = std::make_shared<X11Connection>();
  X11Platform platform_{connection_};
  XTestInputSink sink_{connection_};
  RawEventRecorder recorder_;
};

TEST_F(X11Test, EachKeyTheEngineSendsIsOnePressAndRelease) {
  const std::pair<const char*, const char*> keys[] = {
      {"left", "Left"}, {"right", "Right"}, {"up", "Up"},          {"down", "Down"},
      {"=", "equal"},   {"-", "minus"},     {"ctrl", "Control_L"},
  };
  for (const auto& [name, keysym] : keys) {
    sink_.press(name);
    const std::string sym = keysym;
    EXPECT_EQ(recorded(), (Lines{"key_down " + sym, "key_up " + sym})) << name;
  }
}

TEST_F(X11Test, KeyDownAndUpAreSeparateEvents) {
  sink_.key_down("right");
  EXPECT_EQ(recorded(), Lines{"key_down Right"});
  EXPECT_TRUE(client_.key_down(XK_Right));
  // Held past the server's auto-repeat delay (660 ms): with-display switched
  // repeat off, so no extra presses arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sink_.key_up("right");
  EXPECT_EQ(recorded(), Lines{"key_up Right"});
  EXPECT_FALSE(client_.key_down(XK_Right));
}

TEST_F(X11Test, ChordHoldsTheModifierAroundTheKey) {
  for (const auto& [key, sym] : {std::pair{"=", "equal"}, std::pair{"-", "minus"}}) {
    sink_.chord("ctrl", key);
    const std::string s = sym;
    EXPECT_EQ(recorded(),
              (Lines{"key_down Control_L", "key_down " + s, "key_up " + s, "key_up Control_L"}));
  }
  EXPECT_FALSE(client_.key_down(XK_Control_L));
}

TEST_F(X11Test, ShiftedCharacterIsTypedWithShift) {
  sink_.press("+");
  EXPECT_EQ(recorded(),
            (Lines{"key_down Shift_L", "key_down equal", "key_up equal", "key_up Shift_L"}));
}

TEST_F(X11Test, UnknownKeyPostsNothingAndNamesTheKey) {
  try {
    sink_.chord("ctrl", "nosuchkey");
    FAIL() << "no error";
  } catch (const X11Error& e) {
    EXPECT_NE(std::string(e.what()).find("'nosuchkey'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(sink_.press(""), X11Error);
  EXPECT_EQ(recorded(), Lines{});
  EXPECT_FALSE(client_.key_down(XK_Control_L));
}

TEST_F(X11Test, ModifierStaysDownAcrossZoomNotchesAndIsUpAfterwards) {
  sink_.key_down(platform_.zoom_modifier());
  for (int step = 0; step < 3; ++step) {
    EXPECT_EQ(platform_.emit_scroll(step == 1 ? -1 : 1, 0, ScrollUnit::kLine, true, 1),
              ScrollResult::kPosted);
    EXPECT_TRUE(client_.key_down(XK_Control_L)) << "step " << step;
  }
  sink_.key_up(platform_.zoom_modifier());
  EXPECT_FALSE(client_.key_down(XK_Control_L));
  EXPECT_EQ(recorded(),
            (Lines{"key_down Control_L", "button_down 4", "button_up 4", "button_down 5",
                   "button_up 5", "button_down 4", "button_up 4", "key_up Control_L"}));
}

struct ScrollCase {
  int v, h, sign;
  Lines expected;
};

TEST_F(X11Test, ScrollNotchesFollowSignsAndHscrollSign) {
  const Lines up{"button_down 4", "button_up 4"}, down{"button_down 5", "button_up 5"},
      left{"button_down 6", "button_up 6"}, right{"button_down 7", "button_up 7"};
  auto times = [](Lines one, int n, Lines tail = {}) {
    Lines out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const ScrollCase cases[] = {
      {1, 0, 1, up},
      {-3, 0, 1, times(down, 3)},
      {0, 2, 1, times(right, 2)},
      {0, -1, 1, left},
      {0, 2, -1, times(left, 2)},
      {0, -2, -1, times(right, 2)},
      {2, -1, 1, times(up, 2, left)},  // vertical first
      {-1, 1, -1, times(down, 1, left)},
      {0, 0, 1, {}},
  };
  for (const ScrollCase& c : cases) {
    EXPECT_EQ(platform_.emit_scroll(c.v, c.h, ScrollUnit::kLine, false, c.sign),
              ScrollResult::kPosted);
    EXPECT_EQ(recorded(), c.expected) << "v=" << c.v << " h=" << c.h << " sign=" << c.sign;
  }
}

TEST_F(X11Test, ScrollInAnotherUnitIsRefusedAndPostsNothing) {
  EXPECT_EQ(platform_.emit_scroll(2, 0, ScrollUnit::kUnsupported, false, 1),
            ScrollResult::kRefused);
  EXPECT_EQ(recorded(), Lines{});
}

TEST_F(X11Test, PlainWheelOfTheSink) {
  sink_.wheel(2);
  sink_.wheel(0);
  sink_.wheel(-1);
  EXPECT_EQ(recorded(), (Lines{"button_down 4", "button_up 4", "button_down 4", "button_up 4",
                               "button_down 5", "button_up 5"}));
}

TEST_F(X11Test, LeftButtonStateFollowsTheServer) {
  EXPECT_EQ(platform_.mouse_left_pressed(), false);
  sink_.button_down(kButtonLeft);
  EXPECT_EQ(platform_.mouse_left_pressed(), true);
  sink_.button_up(kButtonLeft);
  EXPECT_EQ(platform_.mouse_left_pressed(), false);
  // Another button does not count as the left one.
  sink_.button_down(kButtonRight);
  EXPECT_EQ(platform_.mouse_left_pressed(), false);
  sink_.button_up(kButtonRight);
  EXPECT_EQ(recorded(), (Lines{"button_down 1", "button_up 1", "button_down 3", "button_up 3"}));
  EXPECT_THROW(sink_.button_down(0), X11Error);
}

TEST_F(X11Test, FrontmostAppIsTheClassOfTheActiveWindow) {
  // Activated as a pager would: whether openbox focuses a new window by
  // itself depends on how recent the last (synthetic) input was.
  TestWindow window(client_, "GestrixProbe");
  ASSERT_TRUE(eventually([&] { return window.managed(); }));
  ASSERT_TRUE(activate_window(window.id()));
  EXPECT_EQ(platform_.frontmost_app_id(), "GestrixProbe");

  TestWindow second(client_, "Caf\xe9");  // WM_CLASS is Latin-1
  ASSERT_TRUE(eventually([&] { return second.managed(); }));
  ASSERT_TRUE(activate_window(second.id()));
  EXPECT_EQ(platform_.frontmost_app_id(), "Caf\xc3\xa9");
}

TEST_F(X11Test, FrontmostAppIsNoneForWindowsWithoutClassOrGone) {
  const Atom active = client_.atom("_NET_ACTIVE_WINDOW");
  auto set_active = [&](unsigned long id) {
    XChangeProperty(client_.get(), client_.root(), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(client_.get(), False);
  };
  const auto saved = client_.longs(client_.root(), "_NET_ACTIVE_WINDOW");

  Window bare = XCreateSimpleWindow(client_.get(), client_.root(), 0, 0, 10, 10, 0, 0, 0);
  set_active(bare);
  EXPECT_EQ(platform_.frontmost_app_id(), std::nullopt);
  XDestroyWindow(client_.get(), bare);
  XSync(client_.get(), False);
  EXPECT_EQ(platform_.frontmost_app_id(), std::nullopt);  // a stale id
  set_active(None);
  EXPECT_EQ(platform_.frontmost_app_id(), std::nullopt);

  set_active(saved.empty() ? None : saved[0]);
}

TEST_F(X11Test, PinnedWindowShowsTheEwmhStates) {
  TestWindow window(client_, "GestrixPin");
  ASSERT_TRUE(eventually([&] { return window.managed(); }));
  EXPECT_TRUE(platform_.pin_window(window.id()));
  EXPECT_TRUE(client_.has_state(window.id(), "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(client_.has_state(window.id(), "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(client_.has_state(window.id(), "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_EQ(client_.longs(window.id(), "_NET_WM_DESKTOP"),
            std::vector<unsigned long>{0xFFFFFFFFUL});
  XWMHints* hints = XGetWMHints(client_.get(), window.id());
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
}

TEST_F(X11Test, PinFindsTheTopLevelFromAnInnerWindowOrTheFrame) {
  TestWindow window(client_, "GestrixInner");
  ASSERT_TRUE(eventually([&] { return window.managed(); }));
  Window inner =
      XCreateSimpleWindow(client_.get(), window.id(), 0, 0, 20, 20, 0, 0, 0);  // like winfo_id
  XMapWindow(client_.get(), inner);
  XSync(client_.get(), False);
  EXPECT_TRUE(platform_.pin_window(inner));
  EXPECT_TRUE(client_.has_state(window.id(), "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(client_.longs(inner, "_NET_WM_STATE").empty());

  TestWindow other(client_, "GestrixFramed");
  ASSERT_TRUE(eventually([&] { return other.managed(); }));
  Window root = None, frame = None;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(client_.get(), other.id(), &root, &frame, &children, &count);
  if (children != nullptr) XFree(children);
  ASSERT_NE(frame, root) << "openbox reparents into a frame";
  EXPECT_TRUE(platform_.pin_window(frame));
  EXPECT_TRUE(client_.has_state(other.id(), "_NET_WM_STATE_ABOVE"));
}

TEST_F(X11Test, WindowPinnedBeforeMappingIsPinnedAndNotFocusedWhenMapped) {
  TestWindow focused(client_, "GestrixFocused");
  ASSERT_TRUE(eventually([&] { return focused.managed(); }));
  ASSERT_TRUE(activate_window(focused.id()));

  TestWindow rail(client_, "GestrixRail", /*map=*/false);
  EXPECT_TRUE(platform_.pin_window(rail.id()));
  rail.map();
  ASSERT_TRUE(eventually([&] { return rail.managed(); }));
  EXPECT_TRUE(eventually([&] {
    return client_.has_state(rail.id(), "_NET_WM_STATE_ABOVE") &&
           client_.has_state(rail.id(), "_NET_WM_STATE_SKIP_TASKBAR");
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_.active_window(), focused.id());
}

TEST_F(X11Test, PinningAWindowThatDoesNotExistThrows) {
  Window gone = XCreateSimpleWindow(client_.get(), client_.root(), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(client_.get(), gone);
  XSync(client_.get(), False);
  try {
    platform_.pin_window(gone);
    FAIL() << "no error";
  } catch (const X11Error& e) {
    EXPECT_NE(std::string(e.what()).find("BadWindow"), std::string::npos) << e.what();
  }
  // The connection stays usable.
  EXPECT_EQ(platform_.emit_scroll(1, 0, ScrollUnit::kLine, false, 1), ScrollResult::kPosted);
}

TEST_F(X11Test, NeverFocusLeavesNoWayToFocusTheWindow) {
  ToolkitWindow window(client_, "gestrix never focus", /*map=*/false);
  EXPECT_TRUE(platform_.never_focus(window.id()));
  EXPECT_FALSE(client_.takes_input(window.id()));
  // Not even "globally active": WM_TAKE_FOCUS goes, the rest stays.
  EXPECT_EQ(client_.protocols(window.id()),
            std::vector<unsigned long>{client_.atom("WM_DELETE_WINDOW")});
  // "Do not focus on map", where the window manager reads it.
  EXPECT_EQ(client_.longs(window.time_window(), "_NET_WM_USER_TIME"),
            std::vector<unsigned long>{0});
  EXPECT_EQ(client_.longs(window.id(), "_NET_WM_USER_TIME"), std::vector<unsigned long>{0});
  XWMHints* hints = XGetWMHints(client_.get(), window.id());
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & StateHint) << "the toolkit's other hints are kept";
  XFree(hints);
  // Again: nothing left to change, nothing breaks.
  EXPECT_TRUE(platform_.never_focus(window.id()));

  TestWindow front(client_, "GestrixFront");
  ASSERT_TRUE(eventually([&] { return front.managed(); }));
  ASSERT_TRUE(activate_window(front.id()));
  window.map();
  ASSERT_TRUE(eventually([&] { return window.managed(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_.active_window(), front.id());
  EXPECT_EQ(client_.focus(), front.id());
}

TEST_F(X11Test, PinnedToolkitWindowIsNeverFocusedNotEvenAsAFallback) {
  auto front = std::make_unique<TestWindow>(client_, "GestrixFront");
  ASSERT_TRUE(eventually([&] { return front->managed(); }));
  ASSERT_TRUE(activate_window(front->id()));
  // Pinned before it is mapped, as the rail is; made as toolkits make their
  // windows (input True, WM_TAKE_FOCUS), which a window manager may focus.
  ToolkitWindow rail(client_, "gestrix pinned rail", /*map=*/false);
  platform_.pin_window(rail.id());
  EXPECT_FALSE(client_.takes_input(rail.id()));
  EXPECT_EQ(client_.protocols(rail.id()),
            std::vector<unsigned long>{client_.atom("WM_DELETE_WINDOW")});
  rail.map();
  ASSERT_TRUE(eventually([&] { return rail.managed(); }));

  // The application in front goes: the window manager looks for another
  // window to give the keyboard, and must not pick the rail.
  front.reset();
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(client_.focus(), rail.id());
    EXPECT_NE(client_.active_window(), std::optional<Window>(rail.id()));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

TEST_F(X11Test, NeverFocusOnAWindowThatDoesNotExistThrows) {
  Window gone = XCreateSimpleWindow(client_.get(), client_.root(), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(client_.get(), gone);
  XSync(client_.get(), False);
  EXPECT_THROW(platform_.never_focus(gone), X11Error);
}

TEST_F(X11Test, RecorderWaitsForEventsFromAnotherConnection) {
  auto other = std::make_shared<X11Connection>();
  std::thread sender([other] { XTestInputSink(other).press("down"); });
  EXPECT_TRUE(recorder_.wait_for(2, 5.0));
  sender.join();
  EXPECT_EQ(recorded(), (Lines{"key_down Down", "key_up Down"}));
  EXPECT_FALSE(recorder_.wait_for(1, 0.05));
}

// Under a bare X server (GESTRIX_NO_WM=1 scripts/with-display): nothing
// names an active window and nothing enforces the pin, so both answer "no";
// the hints are still left on the window for a window manager to come.
class NoWindowManager : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(client_.get(), nullptr) << "run under scripts/with-display";
    if (!client_.longs(client_.root(), "_NET_SUPPORTING_WM_CHECK").empty()) {
      GTEST_SKIP() << "a window manager runs";
    }
  }
  Client client_;
  X11Platform platform_{std::make_shared<X11Connection>()};
};

TEST_F(NoWindowManager, NoActiveWindowAndPinIsNotEnforced) {
  TestWindow window(client_, "GestrixBare");
  EXPECT_EQ(platform_.frontmost_app_id(), std::nullopt);
  EXPECT_FALSE(platform_.pin_window(window.id()));
  EXPECT_TRUE(client_.has_state(window.id(), "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(client_.longs(window.id(), "_NET_WM_DESKTOP"),
            std::vector<unsigned long>{0xFFFFFFFFUL});
  EXPECT_EQ(platform_.emit_scroll(1, 0, ScrollUnit::kLine, false, 1), ScrollResult::kPosted);
  EXPECT_EQ(platform_.mouse_left_pressed(), false);
}

// A private server of the test's own, to take away mid-session.
class PrivateServer {
 public:
  PrivateServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = "Xvfb", a1 = "-displayfd", a2 = "3", a3 = "-nolisten", a4 = "tcp";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The number and its newline may come in separate writes.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateServer() { kill(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const std::string& name() const { return name_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(X11ServerGone, CallsFailCleanlyWhenTheServerGoesAway) {
  PrivateServer server;
  ASSERT_FALSE(server.name().empty()) << "could not start a private Xvfb";
  auto connection = std::make_shared<X11Connection>(server.name());
  X11Platform platform(connection);
  XTestInputSink sink(connection);
  sink.press("left");
  EXPECT_EQ(platform.mouse_left_pressed(), false);

  server.kill();
  EXPECT_THROW(sink.press("left"), X11Error);
  EXPECT_EQ(platform.mouse_left_pressed(), std::nullopt);
  EXPECT_NE(platform.emit_scroll(1, 0, ScrollUnit::kLine, false, 1), ScrollResult::kPosted);
  EXPECT_EQ(platform.frontmost_app_id(), std::nullopt);
  // Nothing to reconnect to: the display is now unavailable.
  EXPECT_THROW(sink.key_up("ctrl"), DisplayUnavailable);
  EXPECT_EQ(platform.emit_scroll(1, 0, ScrollUnit::kLine, false, 1), ScrollResult::kUnavailable);
}

}  // namespace
}  // namespace osbackend

namespace osbackend {
namespace {

// Another library's connection (Tk's) killed by the window system: Xlib
// ends the process, but only after our sinks, whose connection still
// stands, have let go, and with one line saying why.
TEST(ForeignConnectionLost, OurSinksLetGoAndTheProcessEndsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Client observer;
  ASSERT_NE(observer.get(), nullptr);
  EXPECT_EXIT(
      {
        XTestInputSink sink(std::make_shared<X11Connection>());
        sink.key_down("ctrl");
        Display* foreign = XOpenDisplay(nullptr);
        const Window window =
            XCreateSimpleWindow(foreign, DefaultRootWindow(foreign), 0, 0, 10, 10, 0, 0, 0);
        XSync(foreign, False);
        Display* killer = XOpenDisplay(nullptr);
        XKillClient(killer, window);
        XSync(killer, False);
        XSync(foreign, False);  // meets the closed connection
        std::fprintf(stderr, "survived\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Error: lost the connection to X display '.+': a window was closed by force or the "
      "server went away");
  const bool held = observer.key_down(XK_Control_L);
  EXPECT_FALSE(held);
  if (held) XTestInputSink().key_up("ctrl");
}

}  // namespace
}  // namespace osbackend
