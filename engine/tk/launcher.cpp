#include "engine/tk/launcher.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/launcher/bootstyle.hpp"
#include "engine/tk/themed.hpp"
#include "engine/tk/tk_host.hpp"
#include "vocabulary/bridge_contract.h"

namespace gestrix::launcher {
namespace {

using namespace pybind11::literals;

constexpr const char* kBackground = "#1b78a7";
constexpr const char* kText = "#ffbd39";
constexpr const char* kTitleText = "#FFFFFF";
constexpr const char* kFont = "Segoe UI";
constexpr const char* kWindowTitle = "Corvanti AI Desktop";
constexpr int kWindowWidth = 660;
constexpr int kWindowHeight = 570;
constexpr const char* kLogoFile = "Logo1.png";
constexpr int kLogoSubsample = 12;
// The same page the desktop shell's panel links to; a fixed https address.
constexpr std::string_view kGuideUrl = corvanti::bridge::kGuideUrl;

// ---- helpers ----------------------------------------------------------------

// The launcher was laid out where Tk counts a point as a pixel (aqua): its
// sizes must fit the 660 x 570 window everywhere.
py::tuple font(const py::object& widget, int size, const char* weight = nullptr) {
  const int tk_size = tk::font_size(widget, size);
  return weight == nullptr ? py::make_tuple(kFont, tk_size)
                           : py::make_tuple(kFont, tk_size, weight);
}

py::module_ tkinter() {
  return py::module_::import("tkinter");
}

// A module-level name the builders create; before they ran it does not
// exist, and reading it fails as reading an unbound global does.
py::object module_name(const py::module_& m, const char* name) {
  if (!py::hasattr(m, name)) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return m.attr(name);
}

py::object frame(const py::object& parent, const char* style) {
  return themed_widget("Frame", parent, "", py::dict("style"_a = style));
}

// A label in the launcher's colours.
py::object label(const py::object& parent, const std::string& text, py::tuple label_font,
                 const char* foreground = kText) {
  return themed_widget("Label", parent, "",
                       py::dict("text"_a = text, "font"_a = std::move(label_font),
                                "foreground"_a = foreground, "background"_a = kBackground));
}

void print_line(const char* label_text, const py::object& value) {
  py::print(label_text, value, "flush"_a = true);
}

using tk::ignore_tcl;

// ---- option cards -------------------------------------------------------

struct RadioOption {
  int column;
  std::string text;
  const char* value;
  const char* bootstyle;
  std::optional<int> width;
  bool disabled;
  int cell_padx;
  std::optional<int> cell_pady;
  bool cell_weight;  // the cell's own column 0 stretches
  std::pair<int, int> radio_padx;
};

struct CardContent {
  const char* variable;  // the module-level choice variable
  const char* initial;
  std::array<RadioOption, 2> options;
};

constexpr const char* kRightChoice = "info-outline-toolbutton";
constexpr const char* kSoonChoice = "secondary-outline-toolbutton";

CardContent hand_content() {
  return {"selected",
          "one hand",
          {{{0, "👉 Right Hand", "one hand", kRightChoice, 16, false, 8, 8, false, {8, 8}},
            {1, "👈 Left Hand (Soon)", "two hands", kSoonChoice, 20, true, 8, 8, false, {8, 8}}}}};
}

struct CameraOption {
  const char* value;
  const char* text;
  const char* icon;
};
constexpr std::array<CameraOption, 2> kCameraOptions{{
    {"Mobile", "Mobile Camera", "📱"},
    {"Webcam", "Desktop Webcam", "📷"},
}};

CardContent camera_content() {
  CardContent content{"selected1", "Webcam", {}};
  for (std::size_t i = 0; i < kCameraOptions.size(); ++i) {
    const CameraOption& option = kCameraOptions[i];
    content.options[i] = {static_cast<int>(i),
                          std::string(option.icon) + " " + option.text,
                          option.value,
                          kRightChoice,
                          std::nullopt,
                          false,
                          5,
                          std::nullopt,
                          true,
                          {8, 8}};
  }
  return content;
}

CardContent task_content() {
  return {"selected2",
          "Mouse",
          {{{0, "🎯Presentation Control", "Mouse", kRightChoice, 24, false, 8, 8, true, {8, 8}},
            {1,
             "🧠More Smart Controls (Soon)",
             "smart_controls",
             kSoonChoice,
             32,
             true,
             8,
             8,
             true,
             {55, 8}}}}};
}

void build_card_content(py::module_& m, const py::object& parent, const CardContent& content) {
  py::object variable =
      tkinter().attr("StringVar")("master"_a = parent, "value"_a = content.initial);
  m.attr(content.variable) = variable;
  py::object options_frame = frame(parent, "Card.TFrame");
  options_frame.attr("pack")("fill"_a = "x", "pady"_a = 5);
  options_frame.attr("grid_columnconfigure")(0, "weight"_a = 1);
  options_frame.attr("grid_columnconfigure")(1, "weight"_a = 1);
  for (const RadioOption& option : content.options) {
    py::object cell = frame(options_frame, "Card.TFrame");
    py::dict grid("row"_a = 0, "column"_a = option.column, "padx"_a = option.cell_padx,
                  "sticky"_a = "ew");
    if (option.cell_pady) grid["pady"] = *option.cell_pady;
    cell.attr("grid")(**grid);
    if (option.cell_weight) cell.attr("grid_columnconfigure")(0, "weight"_a = 1);
    py::dict radio_options("text"_a = option.text, "variable"_a = variable,
                           "value"_a = option.value, "style"_a = "TRadiobutton");
    if (option.width) radio_options["width"] = *option.width;
    if (option.disabled) radio_options["state"] = "disabled";
    py::object radio = themed_widget("Radiobutton", cell, option.bootstyle, radio_options);
    const auto [left, right] = option.radio_padx;
    py::object padx =
        left == right ? py::object(py::int_(left)) : py::object(py::make_tuple(left, right));
    radio.attr("pack")("fill"_a = "x", "pady"_a = 8, "padx"_a = padx);
  }
}

// ---- launch -------------------------------------------------------------

// Set while a Launch runs its engine. The engine's loop pumps Tk events, the
// launcher's included: a second Launch meanwhile would open the camera again
// and run a second engine inside the first one's pump.
bool g_engine_running = false;
// The controller of that run once it is built (a reference the run holds).
PyObject* g_running_controller = nullptr;

class EngineRun {
 public:
  EngineRun() { g_engine_running = true; }
  ~EngineRun() {
    g_engine_running = false;
    g_running_controller = nullptr;
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
};

// Asks the running engine to stop, as its rail's stop button does.
void stop_running_engine() {
  if (g_running_controller == nullptr) return;
  py::handle controller(g_running_controller);
  if (py::hasattr(controller, "request_stop")) controller.attr("request_stop")();
}

// While Launch runs, closing the launcher's window first stops the engine
// (whose loop runs inside this window's callback, and whose rail may be one
// of its children) and closes the window once the engine is down.
class CloseAfterRun {
 public:
  explicit CloseAfterRun(py::object window) : window_(std::move(window)) {
    ignore_tcl([&] {
      previous_ = window_.attr("protocol")("WM_DELETE_WINDOW");
      command_ = window_.attr("_register")(py::cpp_function([asked = asked_] {
        *asked = true;
        stop_running_engine();
      }));
      window_.attr("protocol")("WM_DELETE_WINDOW", command_);
    });
  }
  CloseAfterRun(const CloseAfterRun&) = delete;
  CloseAfterRun& operator=(const CloseAfterRun&) = delete;

  // Puts the window's own close back and, if a close was asked meanwhile,
  // closes it that way now.
  void finish() {
    if (command_.is_none()) return;
    ignore_tcl([&] {
      const std::string previous = py::str(previous_);
      window_.attr("tk").attr("call")("wm", "protocol", window_.attr("_w"), "WM_DELETE_WINDOW",
                                      previous);
      window_.attr("deletecommand")(command_);
      command_ = py::none();
      if (!*asked_) return;
      if (previous.empty()) {
        window_.attr("destroy")();
      } else {
        window_.attr("tk").attr("eval")(previous);
      }
    });
  }

 private:
  py::object window_;
  py::object previous_ = py::str("");
  py::object command_ = py::none();
  std::shared_ptr<bool> asked_ = std::make_shared<bool>(false);
};

struct LaunchRow {
  const char* hand;
  const char* camera;
  const char* task;
  int camera_id;
  const char* preferred_hand;
  bool pass_root;
};

constexpr std::array<LaunchRow, 4> kLaunchRows{{
    {"one hand", "Mobile", "Mouse", 1, "Right", true},
    {"one hand", "Webcam", "Mouse", 0, "Right", true},
    {"two hands", "Mobile", "Mouse", 1, "Left", false},
    {"two hands", "Webcam", "Mouse", 0, "Left", false},
}};

std::string text_of(const py::module_& m, const char* name) {
  return py::str(module_name(m, name).attr("get")());
}

void get_selected_option(const py::module_& m, const char* name, const char* label_text) {
  py::object value = module_name(m, name).attr("get")();
  print_line(label_text, value);
}

void print_choices(const py::module_& m) {
  get_selected_option(m, "selected", "Selected option (Hand):");
  get_selected_option(m, "selected1", "Selected option (Camera):");
  get_selected_option(m, "selected2", "Selected option (Task):");
}

// |windows| is the Tk host of the launcher window whose button was pressed
// (none for a host's own call): the engine's rail joins it.
void execute_multiple_commands(py::module_& m, const ControllerFactory& factory,
                               const py::object& root,
                               const std::shared_ptr<tk::TkHost>& windows = nullptr) {
  if (g_engine_running) {
    py::module_::import("logging").attr("warning")(
        "Launch ignored: gesture control is already running");
    return;
  }
  print_choices(m);
  const std::string hand = text_of(m, "selected");
  const std::string camera = text_of(m, "selected1");
  const std::string task = text_of(m, "selected2");
  const LaunchRow* row = nullptr;
  for (const LaunchRow& candidate : kLaunchRows) {
    if (hand == candidate.hand && camera == candidate.camera && task == candidate.task) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    throw std::runtime_error("No controller was made: no launch setting for hand '" + hand +
                             "', camera '" + camera + "' and task '" + task + "'");
  }
  py::dict keywords("camera_id"_a = row->camera_id, "preferred_hand"_a = row->preferred_hand);
  if (row->pass_root) keywords["root"] = root;
  const EngineRun running;
  // Looked up at each press: the controller class as the module holds it.
  py::object controller = factory(m.attr("HandGestureController"), keywords, windows);
  g_running_controller = controller.ptr();
  controller.attr("run")();
}

// ---- the window ---------------------------------------------------------

void center_window(const py::object& window) {
  window.attr("update_idletasks")();
  const int width = window.attr("winfo_width")().cast<int>();
  const int height = window.attr("winfo_height")().cast<int>();
  const int screen_width = window.attr("winfo_screenwidth")().cast<int>();
  const int screen_height = window.attr("winfo_screenheight")().cast<int>();
  window.attr("geometry")(centred_halves(screen_width, screen_height, width, height).to_tk());
}

py::object create_modern_card(const py::object& parent, const py::object& title,
                              const py::object& content_func) {
  py::object card =
      themed_widget("Frame", parent, "", py::dict("style"_a = "Card.TFrame", "padding"_a = 10));
  card.attr("pack")("fill"_a = "x", "expand"_a = true, "padx"_a = 10, "pady"_a = 10);
  py::object title_label =
      label(card, " " + std::string(py::str(title)) + " ", font(card, 12, "bold"));
  title_label.attr("pack")("anchor"_a = "w", "pady"_a = py::make_tuple(0, 5));
  py::object separator = themed_widget("Separator", card, "info");
  separator.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
  py::object content_frame = frame(card, "Card.TFrame");
  content_frame.attr("pack")("fill"_a = "x");
  content_func(content_frame);
  return card;
}

void configure_styles(const py::object& style) {
  const py::object configure = style.attr("configure");
  configure("Custom.TFrame", "background"_a = kBackground);
  configure("Card.TFrame", "background"_a = kBackground, "relief"_a = "flat", "borderwidth"_a = 0);
  configure("CardTitle.TLabel", "background"_a = kBackground, "foreground"_a = kText,
            "font"_a = font(style.attr("master"), 12, "bold"));
  configure("Status.TFrame", "background"_a = kBackground);
  configure("TRadiobutton", "background"_a = kBackground, "foreground"_a = kText,
            "focuscolor"_a = "none");
  configure("TButton", "background"_a = kBackground, "foreground"_a = kText);
  const py::object map = style.attr("map");
  map("TRadiobutton", "background"_a = py::make_tuple(py::make_tuple("active", kBackground),
                                                      py::make_tuple("selected", kBackground)));
  map("TButton", "background"_a = py::make_tuple(py::make_tuple("active", kBackground),
                                                 py::make_tuple("pressed", kBackground)));
}

py::object find_logo(const py::object& root) {
  const py::module_ sys = py::module_::import("sys");
  const py::module_ path = py::module_::import("os.path");
  // A frozen application bundle keeps its files in its own folder.
  py::object base = py::hasattr(sys, "_MEIPASS") ? sys.attr("_MEIPASS") : path.attr("abspath")(".");
  py::object logo_path = path.attr("join")(base, kLogoFile);
  py::object image = tkinter().attr("PhotoImage")("master"_a = root, "file"_a = logo_path);
  return image.attr("subsample")(kLogoSubsample, kLogoSubsample);
}

void open_user_guide() {
  py::module_::import("webbrowser").attr("open")(std::string(kGuideUrl));
}

// The window has no scroll bar: where the toolkit's fonts and metrics make the
// content larger than the window's set size, the window grows to hold it, so
// the Launch button and the help link stay reachable.
void fit_content(const py::object& root, const py::object& content) {
  const int width = std::max(kWindowWidth, content.attr("winfo_reqwidth")().cast<int>());
  const int height = std::max(kWindowHeight, content.attr("winfo_reqheight")().cast<int>());
  if (width == kWindowWidth && height == kWindowHeight) return;
  root.attr("geometry")(std::to_string(width) + "x" + std::to_string(height));
  root.attr("update_idletasks")();
}

void create_labeled_inputs(py::module_& m, const ControllerFactory& factory,
                           const py::object& root) {
  // The window is a client of the Tk host over the root it is built into;
  // the engine a Launch runs puts its rail under the same host.
  const auto windows = std::make_shared<tk::TkHost>(root);
  root.attr("title")(kWindowTitle);
  root.attr("geometry")(std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight));
  root.attr("configure")("bg"_a = kBackground);

  configure_styles(use_theme(root, kThemeName));

  py::object frame_container = themed_widget("Frame", root, "");
  frame_container.attr("pack")("fill"_a = "both", "expand"_a = true);
  py::object canvas =
      tkinter().attr("Canvas")(frame_container, "bg"_a = kBackground, "highlightthickness"_a = 0);
  canvas.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
  py::object scrollable_frame = frame(canvas, "Custom.TFrame");
  scrollable_frame.attr("columnconfigure")(0, "weight"_a = 1);
  py::object content_item = canvas.attr("create_window")(
      py::make_tuple(0, 0), "window"_a = scrollable_frame, "anchor"_a = "nw");
  // The content spans the window's width, so the cards line up with it.
  canvas.attr("bind")("<Configure>",
                      py::cpp_function([canvas, content_item](const py::object& event) {
                        canvas.attr("itemconfigure")(content_item, "width"_a = event.attr("width"));
                      }));
  // No scroll bar: the region only follows the content's size.
  scrollable_frame.attr("bind")(
      "<Configure>", py::cpp_function([canvas](const py::object&) {
        canvas.attr("configure")("scrollregion"_a = canvas.attr("bbox")("all"));
      }));

  const py::object& main_container = scrollable_frame;
  py::object header_frame = frame(main_container, "Custom.TFrame");
  header_frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 25));

  py::object logo_img = find_logo(root);
  py::object logo_label = themed_widget(
      "Label", header_frame, "", py::dict("image"_a = logo_img, "background"_a = kBackground));
  // The label keeps its picture alive.
  py::setattr(logo_label, "image", logo_img);
  logo_label.attr("pack")("side"_a = "left", "padx"_a = py::make_tuple(10, 10), "pady"_a = 10);
  py::object title_label = label(header_frame, std::string(" ") + kWindowTitle,
                                 font(header_frame, 18, "bold"), kTitleText);
  title_label.attr("pack")("side"_a = "left", "pady"_a = 15);

  py::object cards_frame = frame(main_container, "Custom.TFrame");
  cards_frame.attr("pack")("fill"_a = "both", "expand"_a = true);
  const std::array<std::pair<const char*, const char*>, 3> cards{{
      {"👋 Hand Configuration", "create_hand_options"},
      {"📹 Camera Source Selection", "create_camera_options"},
      {"🚀 Task & Control Mode", "create_task_options"},
  }};
  std::array<py::object, 3> built;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    built[i] = create_modern_card(cards_frame, py::str(cards[i].first), m.attr(cards[i].second));
  }
  for (const py::object& card : built) {
    card.attr("pack")("fill"_a = "x", "expand"_a = true, "padx"_a = 10, "pady"_a = 6);
  }

  py::object action_frame = frame(main_container, "Card.TFrame");
  action_frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(10, 0));
  py::object submit_button = themed_widget(
      "Button", action_frame, "warning", py::dict("text"_a = "🚀 Launch Corvanti", "width"_a = 35));
  // The button is off while its engine runs (the engine's loop pumps this
  // window too) and on again when Launch returns, however it ends.
  submit_button.attr("configure")(
      "command"_a = py::cpp_function([m, factory, windows, submit_button, root]() mutable {
        submit_button.attr("state")(py::make_tuple("disabled"));
        CloseAfterRun close(root);
        const auto done = [&] {
          ignore_tcl([&] { submit_button.attr("state")(py::make_tuple("!disabled")); });
          close.finish();
        };
        try {
          execute_multiple_commands(m, factory, py::none(), windows);
        } catch (...) {
          done();
          throw;
        }
        done();
      }));
  submit_button.attr("pack")("pady"_a = 20);
  submit_button.attr("bind")("<Enter>", py::cpp_function([submit_button](const py::object&) {
                               submit_button.attr("configure")("style"_a = "Hover.TButton");
                             }));
  submit_button.attr("bind")("<Leave>", py::cpp_function([submit_button](const py::object&) {
                               submit_button.attr("configure")("style"_a = "Accent.TButton");
                             }));

  py::object status_frame = frame(main_container, "Status.TFrame");
  status_frame.attr("pack")("fill"_a = "x", "side"_a = "bottom", "pady"_a = py::make_tuple(10, 0));
  py::object status_label = themed_widget(
      "Label", status_frame, "",
      py::dict("text"_a = "📖 Help & Guide", "font"_a = font(status_frame, 10, "underline"),
               "foreground"_a = kText, "background"_a = kBackground, "cursor"_a = "hand2"));
  status_label.attr("pack")("pady"_a = 8);
  status_label.attr("bind")("<Button-1>",
                            py::cpp_function([](const py::object&) { open_user_guide(); }));

  root.attr("update_idletasks")();
  fit_content(root, scrollable_frame);
  center_window(root);
}

// ---- spare widgets ------------------------------------------------------

struct SwipeModeText {
  const char* text;
  const char* colour;
};
constexpr SwipeModeText kFlippedMode{"📱 Mode 2: Forward RTL ➡️ / Back LTR ⬅️",
                                     "#FF6B6B"};
constexpr SwipeModeText kUnflippedMode{"📱 Mode 1: Forward LTR ⬅️ / Back RTL ➡️",
                                       "#4ECDC4"};

void update_swipe_mode_display(const py::module_& m) {
  py::object mode_frame = module_name(m, "swipe_mode_frame");
  for (py::handle child : mode_frame.attr("winfo_children")()) child.attr("destroy")();
  py::object value = module_name(m, "flip_camera_var").attr("get")();
  const int flipped = PyObject_IsTrue(value.ptr());
  if (flipped < 0) throw py::error_already_set();
  const SwipeModeText& mode = flipped == 1 ? kFlippedMode : kUnflippedMode;
  py::object mode_label = label(mode_frame, mode.text, font(mode_frame, 10), mode.colour);
  mode_label.attr("pack")("pady"_a = 5);
}

constexpr const char* kToggleBase = "Card.TCheckbutton";

py::object ttk_style(const py::object& master) {
  return py::module_::import("tkinter.ttk").attr("Style")(master);
}

// A bold label and a round toggle on one row of |row|.
void toggle_row(const py::object& row, const char* text, const py::object& variable,
                const py::object& command) {
  py::object row_label = label(row, text, font(row, 11, "bold"));
  row_label.attr("pack")("side"_a = "left", "padx"_a = py::make_tuple(5, 0));
  // The switch sits on the card's background, not the theme's.
  ttk_style(row).attr("configure")(kToggleBase, "background"_a = kBackground,
                                   "foreground"_a = kText);
  py::dict options("variable"_a = variable, "style"_a = kToggleBase);
  if (!command.is_none()) options["command"] = command;
  py::object toggle = themed_widget("Checkbutton", row, "info-round-toggle", options);
  toggle.attr("pack")("side"_a = "right", "padx"_a = py::make_tuple(0, 5));
}

void create_camera_flip_options(py::module_& m, const py::object& parent) {
  m.attr("flip_camera_var") = tkinter().attr("BooleanVar")("master"_a = parent, "value"_a = false);
  py::object flip_frame = frame(parent, "Card.TFrame");
  flip_frame.attr("pack")("fill"_a = "x", "pady"_a = 8);
  py::object header_frame = frame(flip_frame, "Card.TFrame");
  header_frame.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
  toggle_row(header_frame, "🔄 Flip Camera Horizontally", m.attr("flip_camera_var"),
             m.attr("update_swipe_mode_display"));
  py::object mode_frame = frame(flip_frame, "Card.TFrame");
  mode_frame.attr("pack")("fill"_a = "x", "pady"_a = 5);
  m.attr("swipe_mode_frame") = mode_frame;
  update_swipe_mode_display(m);
}

void create_advanced_settings(py::module_& m, const py::object& parent) {
  m.attr("specify_area_var") = tkinter().attr("BooleanVar")("master"_a = parent, "value"_a = false);
  py::object settings_frame = frame(parent, "Card.TFrame");
  settings_frame.attr("pack")("fill"_a = "x", "pady"_a = 8);
  py::object area_frame = frame(settings_frame, "Card.TFrame");
  area_frame.attr("pack")("fill"_a = "x", "pady"_a = 8);
  toggle_row(area_frame, "🎯 Enable Precise Detection Area", m.attr("specify_area_var"), py::none());
}

py::object get_selected_flip(const py::module_& m) {
  py::object value = module_name(m, "flip_camera_var").attr("get")();
  print_line("Camera flip:", value);
  return value;
}

py::object get_input_values(const py::module_& m) {
  if (!py::hasattr(m, "entries")) return py::str("");
  py::list values;
  for (py::handle entry : m.attr("entries")) values.append(entry.attr("get")());
  if (values.empty()) return py::str("");
  print_line("Input values:", values[0]);
  return values[0];
}

}  // namespace

void bind_launcher(py::module_& m, ControllerFactory factory) {
  m.def(
      "create_camera_flip_options",
      [m](const py::object& parent) mutable { create_camera_flip_options(m, parent); },
      py::arg("parent"));
  m.def("update_swipe_mode_display", [m]() { update_swipe_mode_display(m); });
  m.def("get_selected_flip", [m]() { return get_selected_flip(m); });
  m.def("center_window", &center_window, py::arg("window"));
  m.def("get_input_values", [m]() { return get_input_values(m); });
  m.def("get_selected_option",
        [m]() { get_selected_option(m, "selected", "Selected option (Hand):"); });
  m.def("get_selected_option1",
        [m]() { get_selected_option(m, "selected1", "Selected option (Camera):"); });
  m.def("get_selected_option2",
        [m]() { get_selected_option(m, "selected2", "Selected option (Task):"); });
  m.def(
      "execute_multiple_commands",
      [m, factory](const py::object& root) mutable { execute_multiple_commands(m, factory, root); },
      py::arg("root") = py::none());
  // The colour is accepted and changes nothing; every card looks the same.
  m.def(
      "create_modern_card",
      [](const py::object& parent, const py::object& title, const py::object& content_func,
         const py::object&) { return create_modern_card(parent, title, content_func); },
      py::arg("parent"), py::arg("title"), py::arg("content_func"), py::arg("color") = "green");
  m.def(
      "create_hand_options",
      [m](const py::object& parent) mutable { build_card_content(m, parent, hand_content()); },
      py::arg("parent"));
  m.def(
      "create_camera_options",
      [m](const py::object& parent) mutable { build_card_content(m, parent, camera_content()); },
      py::arg("parent"));
  m.def(
      "create_task_options",
      [m](const py::object& parent) mutable { build_card_content(m, parent, task_content()); },
      py::arg("parent"));
  m.def(
      "create_advanced_settings",
      [m](const py::object& parent) mutable { create_advanced_settings(m, parent); },
      py::arg("parent"));
  m.def(
      "create_labeled_inputs",
      [m, factory](const py::object& root) mutable { create_labeled_inputs(m, factory, root); },
      py::arg("root"));
}

}  // namespace gestrix::launcher
