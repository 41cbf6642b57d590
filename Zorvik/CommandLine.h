#pragma once
// The command line of one role: its options (with their defaults) and its
// help paragraph; a wrong argument names itself.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zorvik {

struct CommandOption {
    std::string name;        // "--code"
    std::string placeholder; // "CODE"; empty for a switch
    std::string help;
    std::string defaultText; // shown as "(default: …)" when not empty
    bool hidden = false;     // taken, but left out of the help (a route refused here)
    bool repeatable = false; // may be given more than once
    bool mayBeEmpty = false; // "" is a value
};

struct CommandRole {
    std::string name;      // "host"
    std::string synopsis;  // "[--display NAME] …"
    std::string paragraph; // what the role does
    std::vector<CommandOption> options;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CommandArguments {
public:
    // Throws UsageError naming the argument that is wrong.
    static CommandArguments parse(const CommandRole& role, int argc, char** argv);

    bool help = false;
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    // Every value of a repeatable option, in order.
    std::vector<std::string> values(const std::string& name) const;
    // The values of these options, each with its option, in the order given.
    std::vector<std::pair<std::string, std::string>> inOrder(const std::vector<std::string>& names) const;
    // A whole number within [low, high]; UsageError otherwise.
    std::optional<long> number(const std::string& name, long low, long high) const;
    std::optional<double> seconds(const std::string& name, double low, double high) const;

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> lists_;
    std::vector<std::pair<std::string, std::string>> ordered_;
};

std::string helpText(const CommandRole& role);
// Prints the role's help to standard output: exit status 0.
int printHelp(const CommandRole& role);
// Prints "zorvik ROLE: MESSAGE" and where the options are: exit status 2.
int usageFailure(const CommandRole& role, const std::string& message);

} // namespace Zorvik
