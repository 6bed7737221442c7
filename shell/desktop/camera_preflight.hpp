// The camera check half a second after start: can this user open a video
// device? Linux has no permission prompt, so the answer comes from opening the
// device nodes for reading; the outcome only goes to the log.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/core/log.hpp"

namespace corvanti {

enum class CameraAccess {
  kAuthorized,   // a device opened for reading
  kDenied,       // devices exist, and opening them was refused
  kNone,         // no video device at all
  kUnavailable,  // devices exist but failed for another reason
};

struct CameraCheck {
  CameraAccess access = CameraAccess::kNone;
  std::filesystem::path device;  // the device that decided it, if any
  std::string error;             // the system's text for a failure
};

// Opens `path` for reading and closes it again: 0, or the errno of the failure.
using DeviceOpener = std::function<int(const std::filesystem::path& path)>;
int open_for_reading(const std::filesystem::path& path);

// The video devices ("video" followed by a number) in `dev_dir`, by number.
std::vector<std::filesystem::path> video_devices(const std::filesystem::path& dev_dir);

// Tries each device until one opens.
CameraCheck check_camera_access(const std::filesystem::path& dev_dir,
                                const DeviceOpener& opener = open_for_reading);

// Writes the check's outcome to the log.
void log_camera_check(const Log& log, const CameraCheck& check);

// The whole check: waits (when the caller has not), logs its start, checks, logs.
void run_camera_preflight(const Log& log, const std::filesystem::path& dev_dir,
                          const std::function<void()>& wait_first,
                          const DeviceOpener& opener = open_for_reading);

}  // namespace corvanti
