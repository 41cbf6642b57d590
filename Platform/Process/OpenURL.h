#pragma once
#include "Platform/Core/Error.h"
#include <string>

namespace Platform::Process {

inline constexpr const char* defaultURLOpener = "/usr/bin/xdg-open";

// Hands a URL to the desktop's opener (the user's default browser): the
// program runs with the argument vector {program, url} and nothing else, no
// shell, standard streams on /dev/null, no inherited descriptors; the child
// is reaped in the background. Throws Error when the URL holds a space or a
// control character or is not absolute, or when the program cannot start.
void openURL(const std::string& url, const std::string& program = defaultURLOpener);

} // namespace Platform::Process
