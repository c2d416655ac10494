// The build-time release marker, compiled once per flavour of the executable so that
// a development and a release build differ in this one object only.
#include "device/startup.h"

#ifndef QUORVANE_RELEASE_FLAG
#define QUORVANE_RELEASE_FLAG "false"
#endif

namespace quorvane::device {

const char* const releaseFlag = QUORVANE_RELEASE_FLAG;

}  // namespace quorvane::device
