#pragma once
#include "Platform/Core/ByteTypes.h"

namespace Platform {

// Equal length and bytes, in time that does not depend on where they differ.
bool constantTimeEqual(ByteView a, ByteView b);

} // namespace Platform
