/*
 * Reads a role's arguments against its option table and prints the help from that same table.
 * parse throws UsageError at the first wrong argument, but number and seconds check their text
 * only when they are called, so a caller has to catch around those reads too. A switch is recorded
 * in values_ alone; an option with a value goes into values_, lists_ and ordered_. usageFailure
 * turns the caught message into exit status 2.
 */
#include "Zorvik/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Zorvik {

namespace {

// The pointer leads into role.options, so it holds as long as the role lives and its options are
// not changed. nullptr means the name is unknown.
const CommandOption* find(const CommandRole& role, const std::string& name) {
    for (const auto& o : role.options)
        if (o.name == name) return &o;
    return nullptr;
}

// Wraps text at 78 columns; continuation lines start at `indent`, the first
// line's text at column `column`.
std::string wrap(const std::string& text, std::size_t indent, std::size_t column) {
    std::string out, word;
    bool lineHasText = false;
    // Puts the pending word out, on a new line if it would pass column 78. At column 70 a word of
    // 7 letters still fits (70 + 1 + 7 = 78), one of 8 wraps. A word longer than a whole line is
    // not split. An empty word does nothing, so a run of spaces prints as one.
    auto flush = [&] {
        if (word.empty()) return;
        if (lineHasText && column + 1 + word.size() > 78) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineHasText = false;
        }
        if (lineHasText) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineHasText = true;
        word.clear();
    };
    for (char c : text) {
        if (c == ' ') flush();
        else word += c;
    }
    // The last word has no space after it to flush it.
    flush();
    return out;
}

} // namespace

CommandArguments CommandArguments::parse(const CommandRole& role, int argc, char** argv) {
    CommandArguments parsed;
    // Starts at 0, so argv must begin with the first argument after the program and role names.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            // Parsing goes on after this, so "--help --bogus" still throws for the second
            // argument.
            parsed.help = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        // The first "=" splits: "--code=a=b" gives the name "--code" and the value "a=b". Words
        // that do not start with "--" are left whole.
        if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
            inlineValue = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        const CommandOption* option = find(role, a);
        if (!option) {
            if (a.starts_with("-")) throw UsageError("unknown option \"" + a + "\"");
            throw UsageError("unexpected argument \"" + a + "\"");
        }
        // The name is compared without its "=value" part, so "--x=1 --x 2" counts as given twice.
        if (parsed.values_.count(a) && !option->repeatable) throw UsageError(a + " is given twice");
        if (option->placeholder.empty()) {
            // "--x=" is refused for a switch as well: the inline value is empty but present.
            if (inlineValue) throw UsageError(a + " takes no value");
            parsed.values_[a] = "";
            continue;
        }
        if (inlineValue) {
            parsed.values_[a] = *inlineValue;
        } else {
            if (i + 1 >= argc) throw UsageError(a + " needs a value (" + option->placeholder + ")");
            // The next argument is taken as the value whatever it looks like, so "-5" or even
            // "--help" can be one. Advancing i keeps it from being read as an option.
            parsed.values_[a] = argv[++i];
        }
        // Catches both spellings of an empty value, "--x=" and "--x" followed by an empty
        // argument.
        if (parsed.values_[a].empty() && !option->mayBeEmpty) throw UsageError(a + " needs a value (" + option->placeholder + ")");
        // For a repeatable option values_ keeps the last value, lists_ all of them, and ordered_
        // their place among the other options.
        parsed.lists_[a].push_back(parsed.values_[a]);
        parsed.ordered_.emplace_back(a, parsed.values_[a]);
    }
    return parsed;
}

// Empty for an option that was not given, and for a switch even when it was, as switches are not
// put into lists_.
std::vector<std::string> CommandArguments::values(const std::string& name) const {
    auto it = lists_.find(name);
    return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::pair<std::string, std::string>> CommandArguments::inOrder(const std::vector<std::string>& names) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : ordered_)
        if (std::find(names.begin(), names.end(), item.first) != names.end()) out.push_back(item);
    return out;
}

std::optional<std::string> CommandArguments::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<long> CommandArguments::number(const std::string& name, long low, long high) const {
    auto text = value(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise count against a good number.
    errno = 0;
    const long v = std::strtol(text->c_str(), &end, 10);
    // An end at the start means no digits, as with an empty value; anything left at the end
    // refuses "12x". The bounds themselves are allowed.
    if (errno || end == text->c_str() || *end || v < low || v > high)
        throw UsageError(name + " expects a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not \"" + *text + "\"");
    return v;
}

std::optional<double> CommandArguments::seconds(const std::string& name, double low, double high) const {
    auto text = value(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text->c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN compares false with both bounds and would pass the
    // range test, hence isfinite.
    if (errno || end == text->c_str() || *end || !std::isfinite(v) || v < low || v > high) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", low, high);
        throw UsageError(name + " expects seconds from " + range + ", not \"" + *text + "\"");
    }
    return v;
}

std::string helpText(const CommandRole& role) {
    std::string out = "usage: zorvik " + role.name + " " + role.synopsis + "\n\n";
    out += wrap(role.paragraph, 0, 0) + "\n\noptions:\n";
    for (const auto& o : role.options) {
        if (o.hidden) continue;
        std::string head = "  " + o.name + (o.placeholder.empty() ? "" : " " + o.placeholder);
        std::string text = o.help + (o.defaultText.empty() ? "" : " (default: " + o.defaultText + ")");
        // The help text starts at column 26. "  --display NAME" has 16 characters and gets 10
        // spaces; a head of 26 or more stands on its own line with the text below it.
        if (head.size() < 26) head += std::string(26 - head.size(), ' ');
        else head += "\n" + std::string(26, ' ');
        out += head + wrap(text, 26, 26) + "\n";
    }
    out += "  --help                  this text\n";
    return out;
}

int printHelp(const CommandRole& role) {
    std::fputs(helpText(role).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int usageFailure(const CommandRole& role, const std::string& message) {
    std::fprintf(stderr, "zorvik %s: %s\nRun \"zorvik %s --help\" for its options.\n", role.name.c_str(), message.c_str(),
                 role.name.c_str());
    return 2;
}

} // namespace Zorvik
