// What a program does when it is told to stop (SIGINT, SIGTERM or SIGHUP). Those signals are
// blocked in every thread and taken by one signal thread, so no system call of the tools is cut
// short by them. By default the signal thread removes the temporary files registered here and
// ends the process by the signal at once: a tool's documented partial output stays, a copy in
// progress never does. A tool that must undo its work instead (the filter tool rolls back its
// transaction) defers interruptions: the signal is only recorded, the tool checks
// `interrupted()` at safe points and fails, and `finish_program` then ends the process by it
// (`end_if_interrupted`).
#pragma once

#include <sys/types.h>

#include <string>

namespace support {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the signal thread. Call
/// from the main thread before any other thread starts, so that every later thread inherits the
/// mask. If the signal thread cannot start, the signals keep their default actions.
void start_signal_thread();

/// From now on a first signal is only recorded; a second one ends the process at once (an
/// escape from a wind-down that waits on a read that never ends).
void defer_interruptions();

/// The signal that asked the process to stop, or 0.
int interruption();
inline bool interrupted() { return interruption() != 0; }

/// When a signal asked the process to stop: removes the temporaries (or waits for the signal
/// thread doing so) and ends the process as that signal does by default (status 128 + the
/// signal if it somehow survives). Returns when no signal came.
void end_if_interrupted();

// Temporary files that an interruption removes before the process ends. Their creation,
// renaming and removal take the same lock as the signal thread, so an interruption sees each
// step wholly done or not started: no temporary can appear after the clean-up.

/// Creates a new file beside `target` (same directory, name `target` + ".kmt-" + a unique tail)
/// with O_WRONLY | O_CREAT | O_EXCL and `mode` (the umask applies), registers it and returns its
/// descriptor and path; -1 with errno set on failure (nothing registered).
int create_temporary(const std::string& target, mode_t mode, std::string& path);

/// Renames the temporary `path` onto `target` and forgets it; false with errno set on failure,
/// when it stays registered.
bool rename_temporary(const std::string& path, const std::string& target);

/// Removes the temporary `path` (a missing file is no failure) and forgets it.
void remove_temporary(const std::string& path);

}  // namespace support
