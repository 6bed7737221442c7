#include "webview/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace corvanti::webview {
namespace {

const unsigned char kBytes[] = {'x'};
const std::array<Asset, 3> kAssets = {{
    {"/index.html", kBytes},
    {"/app.js", kBytes},
    {"/images/logo.png", kBytes},
}};

TEST(Assets, FindsOnlyTheAppsOwnFiles) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: nothing served
  };
  const Case cases[] = {
      {"corvanti://app/index.html", "/index.html"},
      {"corvanti://app/", "/index.html"},
      {"corvanti://app", "/index.html"},
      {"corvanti://app/app.js?v=2", "/app.js"},
      {"corvanti://app/images/logo.png#top", "/images/logo.png"},
      {"corvanti://app/../index.html", nullptr},
      {"corvanti://app/missing.html", nullptr},
      {"corvanti://application/index.html", nullptr},
      {"corvanti://other/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"file:///index.html", nullptr},
      {"corvantix://app/index.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* found = find_asset(kAssets, c.uri, "corvanti", "app");
    if (c.path) {
      ASSERT_NE(found, nullptr) << c.uri;
      EXPECT_EQ(found->path, c.path) << c.uri;
    } else {
      EXPECT_EQ(found, nullptr) << c.uri;
    }
  }
}

TEST(Assets, AppAddressesAreTheSchemeAndHostOnly) {
  EXPECT_TRUE(is_app_uri("corvanti://app/index.html", "corvanti", "app"));
  EXPECT_TRUE(is_app_uri("corvanti://app/x/y.html?q#f", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("corvanti://app.evil/index.html", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("corvanti://apple/", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("https://example.org/", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("file:///tmp/dropped.html", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("about:blank", "corvanti", "app"));
  EXPECT_FALSE(is_app_uri("CORVANTI://app/", "corvanti", "app"));
}

TEST(Assets, MimeTypesByExtension) {
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type("/app.css"), "text/css");
  EXPECT_EQ(mime_type("/images/Logo.PNG"), "image/png");
  EXPECT_EQ(mime_type("/images/mark.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/LICENSE"), "application/octet-stream");
  EXPECT_EQ(mime_type("/archive.tar.xz"), "application/octet-stream");
}

TEST(Assets, EventScriptsCarryOnlySerialisedJson) {
  // A hostile event name and payload stay string data inside the script.
  const std::string script =
      emit_script("__CORVANTI__", "x\");alert(1);(\"", R"({"t":"</script><b>\u2028"})");
  EXPECT_NE(script.find(R"(g.__emit("x\");alert(1);(\"",{"t":"</script><b>)"), std::string::npos)
      << script;
  // Text that is not JSON never reaches the page as code.
  const std::string broken = emit_script("__CORVANTI__", "e", "1);alert(2");
  EXPECT_NE(broken.find(R"(g.__emit("e",null))"), std::string::npos) << broken;
  EXPECT_NE(broken.find(R"(window["__CORVANTI__"])"), std::string::npos) << broken;
}

}  // namespace
}  // namespace corvanti::webview
