#include "shell/desktop/camera_preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/core/fd_io.hpp"
#include "shell/core/linux_texts.hpp"

namespace corvanti {
namespace {

// The number after "video", or -1 when the name is not a video device.
long device_number(const std::string& name) {
  constexpr std::string_view kPrefix = "video";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return -1;
  const auto digits = name.substr(kPrefix.size());
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
  return std::stol(digits);
}

}  // namespace

int open_for_reading(const std::filesystem::path& path) {
  // Non-blocking: a busy or slow device must not hold the check up. Opening
  // starts no capture.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::vector<std::filesystem::path> video_devices(const std::filesystem::path& dev_dir) {
  std::vector<std::pair<long, std::filesystem::path>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dev_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const long number = device_number(it->path().filename().string());
    if (number >= 0) found.emplace_back(number, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> devices;
  for (auto& [number, path] : found) devices.push_back(std::move(path));
  return devices;
}

CameraCheck check_camera_access(const std::filesystem::path& dev_dir, const DeviceOpener& opener) {
  const auto devices = video_devices(dev_dir);
  if (devices.empty()) return {CameraAccess::kNone, {}, {}};
  CameraCheck denied;
  CameraCheck other;
  for (const auto& device : devices) {
    const int error = opener(device);
    if (error == 0) return {CameraAccess::kAuthorized, device, {}};
    CameraCheck& slot = (error == EACCES || error == EPERM) ? denied : other;
    if (slot.device.empty()) slot = {CameraAccess::kDenied, device, fd_io::error_text(error)};
  }
  // A refusal says more about what the user must do than any other failure.
  if (!denied.device.empty()) return denied;
  other.access = CameraAccess::kUnavailable;
  return other;
}

void log_camera_check(const Log& log, const CameraCheck& check) {
  switch (check.access) {
    case CameraAccess::kAuthorized:
      log.success("✅ Camera permission already authorized: " + quoted_form(check.device) +
                  " opens for reading");
      return;
    case CameraAccess::kDenied:
      log.info(kCameraDeniedText);
      log.info("    " + quoted_form(check.device) + ": " + check.error);
      log.info(kCameraDeniedRemedyText);
      return;
    case CameraAccess::kNone:
      log.info("⚠️  No camera: there is no video device (/dev/video*)");
      return;
    case CameraAccess::kUnavailable:
      log.log_error("Camera", "no video device could be opened: " + quoted_form(check.device) +
                                  ": " + check.error);
      return;
  }
}

void run_camera_preflight(const Log& log, const std::filesystem::path& dev_dir,
                          const std::function<void()>& wait_first, const DeviceOpener& opener) {
  wait_first();
  log.info(kCameraCheckText);
  log_camera_check(log, check_camera_access(dev_dir, opener));
}

}  // namespace corvanti
