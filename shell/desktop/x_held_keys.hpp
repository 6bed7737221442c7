// The held-keys port over the desktop's own X connection (GDK's).
#pragma once

#include <string_view>
#include <vector>

#include "shell/core/fd_io.hpp"
#include "shell/core/ports.hpp"

namespace corvanti {

// The program's first word when the engine's guard runs it as its release
// step: then it only lets go of the held modifiers (or logs that the step
// failed) and ends.
inline constexpr std::string_view kReleaseStepWord = "--engine-guard-release";

class XHeldKeys final : public HeldKeys {
 public:
  // Takes hold of this program's file, for the release step: a rebuild or an
  // upgrade that replaces the file later leaves the guard a program to run.
  XHeldKeys();
  // Control, Shift, Alt, Super and Meta, left and right, when the server shows
  // them down: released through XTest. Nothing without an X display.
  std::vector<std::string> release_held_modifiers() override;
  // This program itself, from the file it was started from, as its release
  // step.
  ReleaseProgram release_program() const override;

 private:
  UniqueFd self_;
};

// The release step, for the engine's guard, which runs it after it had to
// kill an engine that outlived the shell. `words` are the program's words
// after kReleaseStepWord: none for the release itself (the same release on a
// connection of its own to $DISPLAY, told in the debug log), or
// kAfterKillFailedWord and the status of a release step that failed, for
// the guard's line in the log. Anything else is refused with a line on
// standard error. Answers the exit status.
int run_release_step(const std::vector<std::string_view>& words);

}  // namespace corvanti
