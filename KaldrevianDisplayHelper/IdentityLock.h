#pragma once
// The lock that keeps one display of each kind per user:
// $XDG_CACHE_HOME/zorvik/DisplayIdentity/<kind>.lock (else ~/.cache/…).
#include "KaldrevianDisplayHelper/DisplayServer.h"

#include <filesystem>

namespace KaldrevianDisplayHelper {

std::filesystem::path identityLockFolder();
// The held lock's descriptor, or -1 when the folder, the file, its owner or
// the lock itself refused.
int takeIdentityLock(DisplayKind kind);

} // namespace KaldrevianDisplayHelper
