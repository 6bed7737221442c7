#include "engine/launcher/bootstyle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gestrix::launcher {
namespace {

// The style name a bootstyle gives a widget kind under its class style, or
// "" when the layer keeps the plain style.
std::string named(std::string_view text, std::string_view kind) {
  const auto parsed = parse_bootstyle(text, kind);
  return parsed ? bootstyle_name(*parsed, *class_style(kind)) : "";
}

TEST(Bootstyle, NamesTheStylesTheLauncherUses) {
  EXPECT_EQ(named("warning", "Button"), "warning.TButton");
  EXPECT_EQ(named("info", "Separator"), "info.Horizontal.TSeparator");
  EXPECT_EQ(named("info-outline-toolbutton", "Radiobutton"),
            "info.Outline.Toolbutton.TRadiobutton");
  EXPECT_EQ(named("secondary-outline-toolbutton", "Radiobutton"),
            "secondary.Outline.Toolbutton.TRadiobutton");
  EXPECT_EQ(named("info-round-toggle", "Checkbutton"), "info.Round.Toggle.TCheckbutton");
}

TEST(Bootstyle, WordsInAnyOrderAndPrimaryByDefault) {
  EXPECT_EQ(named("toolbutton-outline-info", "Radiobutton"),
            "info.Outline.Toolbutton.TRadiobutton");
  EXPECT_EQ(named("info outline toolbutton", "Checkbutton"),
            "info.Outline.Toolbutton.TCheckbutton");
  EXPECT_EQ(named("outline", "Button"), "primary.Outline.TButton");
  EXPECT_EQ(named("round-toggle", "Checkbutton"), "primary.Round.Toggle.TCheckbutton");
  EXPECT_EQ(named("toggle", "Checkbutton"), "primary.Round.Toggle.TCheckbutton");
  EXPECT_EQ(named("danger-toolbutton", "Radiobutton"), "danger.Toolbutton.TRadiobutton");
}

TEST(Bootstyle, AnythingUnknownKeepsThePlainStyle) {
  for (const char* text :
       {"", "-", "purple", "Info", "info-info", "warning-info", "outline-outline", "info-round",
        "round-toggle-outline", "info-outline-toggle", "info.TButton", "info_outline"}) {
    EXPECT_EQ(named(text, "Radiobutton"), "") << text;
  }
  // A variant the widget kind does not have.
  EXPECT_EQ(named("info-toolbutton", "Button"), "");
  EXPECT_EQ(named("info-round-toggle", "Radiobutton"), "");
  EXPECT_EQ(named("info-outline", "Separator"), "");
  EXPECT_FALSE(parse_bootstyle("info", "Entry"));
}

TEST(Bootstyle, UnderACallersOwnStyle) {
  const auto parsed = parse_bootstyle("info-outline-toolbutton", "Radiobutton");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(bootstyle_name(*parsed, "Custom.TRadiobutton"),
            "info.Outline.Toolbutton.Custom.TRadiobutton");
}

TEST(Bootstyle, ClassStylesAndPalette) {
  EXPECT_EQ(class_style("Separator"), "Horizontal.TSeparator");
  EXPECT_EQ(class_style("Frame"), "TFrame");
  EXPECT_FALSE(class_style("Canvas"));
  EXPECT_EQ(palette_colour("warning"), "#ff7518");
  EXPECT_FALSE(palette_colour("purple"));
}

TEST(Shade, ScalesEachChannel) {
  EXPECT_EQ(shade("#ff7518", 0.5), "#803b0c");
  EXPECT_EQ(shade("#FF7518", 1.0), "#ff7518");
  EXPECT_EQ(shade("#808080", 3.0), "#ffffff");
  EXPECT_EQ(shade("white", 0.5), "white");
  EXPECT_EQ(shade("#12345g", 0.5), "#12345g");
}

TEST(CentredHalves, HalvesFlooredSeparately) {
  struct Case {
    int sw, sh, w, h;
    const char* tk;
  };
  for (const Case& c :
       {Case{1440, 900, 660, 570, "660x570+390+165"}, Case{1280, 800, 660, 570, "660x570+310+115"},
        // Odd sizes: each half floors on its own, 1441//2 - 661//2.
        Case{1441, 901, 661, 571, "661x571+390+165"},
        // Larger than the screen: negative offsets.
        Case{640, 480, 660, 570, "660x570+-10+-45"}}) {
    EXPECT_EQ(centred_halves(c.sw, c.sh, c.w, c.h).to_tk(), c.tk);
  }
}

}  // namespace
}  // namespace gestrix::launcher
