// Makes one flush of a written file fail, as a full or read-only card does.
#pragma once

namespace quorvane::proof {

// On the calling thread, the fsync after the next `n` ones fails with ENOSPC (once).
void failFsyncAfter(int n);
// Disarms it on the calling thread.
void stopFailingFsync();
// How many fsync calls failed on the calling thread since it was last armed.
int fsyncFailures();

}  // namespace quorvane::proof
