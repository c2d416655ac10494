/* Loaded into a process with LD_PRELOAD: every inotify watch fails as it does once the
   kernel's limit of watched folders is reached, so that tests can run the daemon the
   way it runs where change notification cannot be had. */
#include <errno.h>
#include <stdint.h>

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  (void)fd;
  (void)path;
  (void)mask;
  errno = ENOSPC;
  return -1;
}
