#pragma once
// The display facts over a connection the caller holds, so that the readers
// of one X server share one identity and one set of facts per call.
#include "Platform/X11/DisplayQueries.h"

struct _XDisplay;

namespace Platform::X11 {
DisplaySnapshot queryDisplays(_XDisplay* dpy);
}
