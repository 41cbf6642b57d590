#include "Platform/Core/LogOnce.h"

#include <mutex>
#include <set>
#include <string>

namespace Platform {

namespace {
// Never destroyed: threads still running while the process exits may log.
std::mutex& occurrencesMutex = *new std::mutex;
std::set<std::string, std::less<>>& occurrences = *new std::set<std::string, std::less<>>;
} // namespace

bool firstOccurrence(std::string_view kind) {
    std::lock_guard lock(occurrencesMutex);
    return occurrences.emplace(kind).second;
}

void forgetOccurrencesForTesting() {
    std::lock_guard lock(occurrencesMutex);
    occurrences.clear();
}

} // namespace Platform
