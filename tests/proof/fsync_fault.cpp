// fsync(2) for the whole test program, failing on demand: a card that fills up or
// goes read-only shows up when a written file is flushed. Only the thread that armed
// the failure sees it, so the in-process service's threads keep working.
#include "proof/fsync_fault.h"

#include <dlfcn.h>

#include <cerrno>

namespace quorvane::proof {
namespace {

thread_local int countdown = -1;
thread_local int failedCount = 0;

}  // namespace

void failFsyncAfter(int n) {
  countdown = n;
  failedCount = 0;
}

void stopFailingFsync() { countdown = -1; }

int fsyncFailures() { return failedCount; }

}  // namespace quorvane::proof

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  using quorvane::proof::countdown;
  if (countdown == 0) {
    countdown = -1;
    ++quorvane::proof::failedCount;
    errno = ENOSPC;
    return -1;
  }
  if (countdown > 0) --countdown;
  return real(fd);
}
