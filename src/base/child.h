// Work done in a child process: whatever the work touches (code, caches, a fragmented
// heap) is returned to the system when the child ends, and a crash costs the work, not
// the caller.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace quorvane {

// Forks, runs `work` in the child and returns the bytes it returned. The child ends
// with _exit, so none of this process's exit handlers run twice; it is killed when
// this process dies first. Fails when no child could be started, or when the child
// ended without handing its answer over (a signal, an exit status but 0), naming how
// it ended.
//
// Call it from a process with one thread: a child of a threaded process may find a
// lock held forever by a thread it does not have.
ErrorOr<std::string> runInChild(const std::function<std::string()>& work);

// runInChild for work that may fail: its error comes back as an error with the same
// message (only the message: what the error carries stays in the child).
ErrorOr<std::string> tryInChild(const std::function<ErrorOr<std::string>()>& work);

}  // namespace quorvane
