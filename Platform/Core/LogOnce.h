#pragma once
#include <string_view>

namespace Platform {

// A condition that lasts (no sound server, no mDNS daemon) fails again at every attempt: its first failure in
// the process is worth a line at a terminal, the repeats only the log. True the first time `kind` is asked.
bool firstOccurrence(std::string_view kind);

// Tests that count the first line start from nothing.
void forgetOccurrencesForTesting();

} // namespace Platform
