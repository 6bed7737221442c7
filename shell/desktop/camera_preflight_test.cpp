#include "shell/desktop/camera_preflight.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace corvanti {
namespace {

namespace fs = std::filesystem;

class CameraPreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("preflight-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dev");
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  void TearDown() override {
    ::close(null_);
    fs::remove_all(dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ / "dev" / name) << ""; }
  std::string log_text() {
    std::ifstream in(dir_ / "log.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Log log() { return Log(dir_ / "log.txt", null_, null_); }
  // One more run of the preflight, without waiting, on a fresh log: what it wrote.
  std::string rerun_preflight(const fs::path& dev_dir,
                              const DeviceOpener& opener = open_for_reading) {
    fs::remove(dir_ / "log.txt");
    run_camera_preflight(
        log(), dev_dir, [] {}, opener);
    return log_text();
  }

  fs::path dir_;
  int null_ = -1;
};

TEST_F(CameraPreflightTest, FindsVideoDevicesInNumberOrder) {
  for (const char* name : {"video10", "video2", "video0", "videox", "vbi0", "video", "media0"}) {
    touch(name);
  }
  std::vector<std::string> names;
  for (const auto& path : video_devices(dir_ / "dev")) names.push_back(path.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"video0", "video2", "video10"}));
  EXPECT_TRUE(video_devices(dir_ / "missing").empty());
}

TEST_F(CameraPreflightTest, OutcomeFollowsWhatTheDevicesAnswer) {
  touch("video0");
  touch("video1");
  struct Case {
    std::map<std::string, int> errors;  // errno per device; missing = opens
    CameraAccess access;
    const char* device;
  };
  const Case cases[] = {
      {{}, CameraAccess::kAuthorized, "video0"},
      {{{"video0", EBUSY}}, CameraAccess::kAuthorized, "video1"},
      {{{"video0", EACCES}, {"video1", EACCES}}, CameraAccess::kDenied, "video0"},
      {{{"video0", ENODEV}, {"video1", EPERM}}, CameraAccess::kDenied, "video1"},
      {{{"video0", ENODEV}, {"video1", ENXIO}}, CameraAccess::kUnavailable, "video0"},
  };
  for (const auto& c : cases) {
    const auto check = check_camera_access(dir_ / "dev", [&](const fs::path& path) {
      const auto it = c.errors.find(path.filename());
      return it == c.errors.end() ? 0 : it->second;
    });
    EXPECT_EQ(check.access, c.access) << c.device;
    EXPECT_EQ(check.device.filename(), c.device);
  }
  EXPECT_EQ(check_camera_access(dir_ / "nothing").access, CameraAccess::kNone);
}

TEST_F(CameraPreflightTest, RealOpenOfAReadableDevice) {
  touch("video0");
  const auto check = check_camera_access(dir_ / "dev");
  EXPECT_EQ(check.access, CameraAccess::kAuthorized);
  EXPECT_EQ(open_for_reading(dir_ / "dev" / "video7"), ENOENT);
}

TEST_F(CameraPreflightTest, LogSaysWhichOutcome) {
  bool waited = false;
  touch("video0");
  run_camera_preflight(log(), dir_ / "dev", [&] { waited = true; });
  EXPECT_TRUE(waited);
  std::string text = log_text();
  EXPECT_NE(text.find("[INFO] 🎥 Checking camera access"), std::string::npos) << text;
  EXPECT_NE(text.find("[SUCCESS] ✅ Camera permission already authorized: \"" +
                      (dir_ / "dev" / "video0").string() + "\" opens for reading"),
            std::string::npos)
      << text;

  text = rerun_preflight(dir_ / "dev", [](const fs::path&) { return EACCES; });
  EXPECT_NE(text.find("[INFO] ⚠️  Camera denied"), std::string::npos) << text;
  EXPECT_NE(text.find("video0\": Permission denied"), std::string::npos) << text;
  EXPECT_NE(text.find("usermod -aG video"), std::string::npos) << text;

  text = rerun_preflight(dir_ / "empty");
  EXPECT_NE(text.find("[INFO] ⚠️  No camera: there is no video device (/dev/video*)"),
            std::string::npos)
      << text;

  text = rerun_preflight(dir_ / "dev", [](const fs::path&) { return ENODEV; });
  EXPECT_NE(text.find("[ERROR] Camera: no video device could be opened"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace corvanti
