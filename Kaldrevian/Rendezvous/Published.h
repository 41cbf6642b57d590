#pragma once
// Published fields live in Platform/Core so every module can observe them.
#include "Platform/Core/Published.h"

namespace Kaldrevian {
using Platform::ChangeNotifier;
using Platform::Published;
} // namespace Kaldrevian
