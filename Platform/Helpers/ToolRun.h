#pragma once
// A root helper's run of one of its own tools: an absolute path opened once
// and started from that descriptor, exactly the environment given, no shell,
// standard output collected, standard error to /dev/null, bounded in time.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace Platform::Helpers {

struct ToolRun {
    bool started = false;
    std::string launchError; // when not started
    bool timedOut = false;   // it was stopped: SIGTERM, then SIGKILL after `grace`
    bool exited = false;     // ended by exit (not by a signal)
    int status = -1;         // exit status or signal
    std::string output;
};

ToolRun runTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                std::chrono::milliseconds grace);

} // namespace Platform::Helpers
