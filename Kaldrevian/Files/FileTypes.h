#pragma once
// The file-transfer and media-library parts that the host model holds.
#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
