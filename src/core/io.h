#pragma once

#include <string_view>

namespace core {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR, and
// ignores every failure: the callers (the program's texts, the log lines)
// have nowhere left to report one. A reader that has closed its end of a pipe
// would otherwise raise SIGPIPE and end the process with a status nobody
// asked for; the signal is blocked on the calling thread for the write, and
// one that the write raised is taken off again, so it is never delivered.
// Blocking it only here, instead of ignoring it process-wide, keeps the
// default disposition that a browser child inherits across exec.
// Any thread.
void write_all(int fd, std::string_view bytes);

}  // namespace core
