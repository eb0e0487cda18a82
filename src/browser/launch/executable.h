#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace browser::launch {

// The browser executable: the first of the known Chromium-family names found
// along `path_env` (a PATH value) or the first absolute candidate that
// exists, else the bare name "google-chrome" (which then fails at launch).
// Only absolute PATH entries count, and only executable regular files.
std::string choose_executable(std::string_view path_env);

// The file to execute for `name`: itself when it contains a slash, else the
// first executable regular file of that name in an absolute entry of
// `path_env`. Fails with exec: "NAME": executable file not found in $PATH.
core::Result<std::string> look_path(const std::string& name, std::string_view path_env);

// The browser that the user named (LADEWART_BROWSER): an absolute path of
// an executable regular file, or a name searched along `path_env` as the
// candidates are. Fails with a text that names `name` otherwise.
core::Result<std::string> named_browser(const std::string& name, std::string_view path_env);

// The program that `path` runs, when `path` is a launcher script of the
// plainest kind: "#!/bin/sh", then (besides comments and blank lines) the
// one line `[exec] /absolute/program "$@"`; else `path` itself.
//
// Debian's /usr/bin/chromium-headless-shell is such a script, without the
// exec: the shell stays as the browser's parent. Started through it, the
// kill at the end of a run would hit the shell only, and the parent-death
// signal too; the browser itself, orphaned, would live on (over the TCP
// transport nothing tells it to go). Started directly, both reach it.
std::string program_behind_launcher(const std::string& path);

// Whether `program` (the file that runs: see program_behind_launcher) is a
// headless shell rather than a full browser, by its file name:
// headless_shell, headless-shell, chromium-headless-shell (Debian) or
// chrome-headless-shell. A shell under any other name counts as a full
// browser, which only costs it the switches meant for the shell.
bool is_headless_shell(std::string_view program);

}  // namespace browser::launch
