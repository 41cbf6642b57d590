/*
 * Finds a display name for the machine from the machine-info file, then gethostname, then the
 * caller's fallback. The file's text is read line by line, each trimmed and matched on its key
 * before the value is unquoted. An unreadable file or a blank name leads on to the next source.
 */
#include "Platform/Core/HostName.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Platform {

namespace {

// One value of an environment file: unquoted, "double" (with backslash
// escapes) or 'single' quoted pieces, as systemd reads them.
std::string unquote(const std::string& raw) {
    std::string out;
    size_t i = 0;
    // Pieces join without a separator: ab"c d"'e' gives abc de. A quote left open runs to the end
    // of the text.
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '"') {
            for (++i; i < raw.size() && raw[i] != '"'; ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                out += raw[i];
            }
            ++i;
        } else if (c == '\'') {
            for (++i; i < raw.size() && raw[i] != '\''; ++i) out += raw[i];
            ++i;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[i + 1];
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    const char* space = " \t\r";
    const auto b = s.find_first_not_of(space);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

} // namespace

std::optional<std::string> prettyHostNameFromMachineInfo(const std::string& text) {
    std::optional<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || trimmed(line.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
        found = unquote(trimmed(line.substr(eq + 1))); // the last assignment wins
    }
    // Tested after the loop, so a later blank assignment cancels an earlier name. Trimming serves
    // only this test; spaces inside quotes stay in the result.
    if (!found || trimmed(*found).empty()) return std::nullopt;
    return found;
}

std::string prettyHostName(const std::string& fallback, const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (auto name = prettyHostNameFromMachineInfo(text.str())) return *name;
    }
    char name[256] = {};
    // The last byte of the zeroed buffer is withheld, so even a truncated name stays terminated.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return fallback;
}

} // namespace Platform
