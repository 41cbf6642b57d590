/*
 * Judges a path by its text alone and reads the executable's folder from /proc; filesystem errors
 * come back as false or an empty path.
 */
#include "Kaldrevian/Interface/BundleLocation.h"
#include <string>
#include <system_error>

namespace Kaldrevian::Interface {

namespace {
// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
} // namespace

bool bundleNeedsMove(std::string_view path) {
    if (startsWith(path, "/Volumes/") || path.find("/AppTranslocation/") != std::string_view::npos) return true;
    if (startsWith(path, "/media/") || startsWith(path, "/run/media/")) return true;
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error).string();
    if (error || temporary.empty()) return false;
    while (temporary.size() > 1 && temporary.back() == '/') temporary.pop_back();
    // With trailing slashes gone, "/tmp/" gives the prefix "/tmp/.mount_".
    return startsWith(path, temporary + "/.mount_");
}

std::filesystem::path runningBundlePath() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return executable.parent_path();
}

} // namespace Kaldrevian::Interface
