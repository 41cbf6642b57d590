#pragma once
// Where the application runs from, and whether it must be moved first.
#include <filesystem>
#include <string_view>

namespace Kaldrevian::Interface {

// True for a place the application must be copied out of before it runs:
// a path beginning with "/Volumes/" or containing "/AppTranslocation/", and
// on this platform removable disks ("/media/", "/run/media/") and a mounted
// image's ".mount_" folder directly in the temporary folder.
bool bundleNeedsMove(std::string_view path);

// The folder of the running executable (/proc/self/exe resolved); empty when
// it cannot be read.
std::filesystem::path runningBundlePath();

} // namespace Kaldrevian::Interface
