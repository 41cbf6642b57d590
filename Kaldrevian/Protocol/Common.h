#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/UUID.h"

namespace Kaldrevian {
using Platform::Bytes;
using Platform::ByteView;
using Platform::UUID;
} // namespace Kaldrevian
