#pragma once

#include <string>

#include "core/error.h"

namespace browser::launch {

// The directory for temporary files: TMPDIR, or /tmp when it is unset or
// empty.
std::string temp_root();

// Creates a fresh profile directory of mode 0700 in `root`, named
// "ladewart-<pid>-<random>" so that a directory left behind by a run
// that was killed shows which process made it. A name that exists already
// is retried with a new random number.
core::Result<std::string> create_profile_dir(const std::string& root);

// The folder inside a fresh profile that the browser gets as its TMPDIR, so
// that its own temporary files go when the profile goes; empty when that
// path would be too long for the browser's socket inside it.
std::string browser_temp_dir(const std::string& profile_dir);

// Removes `dir` with everything in it, never following a symbolic link.
// Helper processes of a browser that was just killed can still be writing
// into it for a moment, so a failed or incomplete removal is retried for
// about a second. Error after that: "could not remove the profile directory
// DIR: <reason>".
core::Status remove_profile_dir(const std::string& dir);

// One pass of that removal, started while the browser's helpers are still
// ending: the bulk of a profile is the databases its main process alone
// wrote, and they can go while the helpers take their time. Whatever it
// misses, or a helper still adds, remove_profile_dir takes afterwards; so
// failures are not reported.
void remove_profile_dir_early(const std::string& dir);

// Removes the profile directories that earlier runs left in `root` when they
// were killed (nothing else removes them then). Only entries of exactly the
// form create_profile_dir makes, "ladewart-<pid>-<number>" in plain
// decimal, that are real directories (not symbolic links) owned by this
// user, and whose process is gone; never this process's own. One reading of
// `root`; failures are passed over, as the next run tries again.
void sweep_stale_profiles(const std::string& root);

}  // namespace browser::launch
