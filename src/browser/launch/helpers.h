#pragma once

#include <sys/types.h>

#include <chrono>

namespace browser::launch {

// Called once the browser's main process has exited: waits until its
// helpers have ended too, at most `grace`, and kills those still running
// then (waiting up to `grace` again for them to go).
//
// The helpers are not killed at once on purpose. They end by themselves
// within moments of the browser's death, and the network service finishes
// what it has in flight first: the request that a click on the page has
// just started (the press of a wallbox button) still reaches the box. What
// must not happen is that they outlive the run, go on writing into the
// profile directory so that it cannot be removed, or are left running.
void end_helpers(pid_t group, std::chrono::milliseconds grace);

}  // namespace browser::launch
