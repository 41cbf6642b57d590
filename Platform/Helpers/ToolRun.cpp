/*
 * Runs one program to its end or to a deadline and gathers its output. A single waiting loop
 * serves the normal run, the grace period after SIGTERM and the wait after SIGKILL, and all three
 * add to the same output. Launch failures, timeouts and normal ends are told apart by the fields
 * of the result.
 */
#include "Platform/Helpers/ToolRun.h"
#include "Platform/Process/HelperChild.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::Helpers {

ToolRun runTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                std::chrono::milliseconds grace) {
    ToolRun run;
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        run.launchError = executable.string() + ": " + std::strerror(errno);
        return run;
    }
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = Process::HelperChild::start(fd, argv, environment, &run.launchError);
    ::close(fd);
    if (!child) return run;
    run.started = true;
    child->closeInput();
    using Clock = std::chrono::steady_clock;
    bool outputOpen = true;
    // Until the child has ended or the deadline passed, reading what it writes so a full pipe never stalls it.
    auto until = [&](Clock::time_point deadline) {
        for (;;) {
            // Checked before the clock, so a child that ended right at the deadline still counts
            // as ended.
            if (child->exited()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            child->waitForEnd(int(left), outputOpen);
            for (;;) {
                std::uint8_t buffer[4096];
                const long n = outputOpen ? child->read(buffer, sizeof buffer) : -1;
                if (n > 0) {
                    run.output.append(reinterpret_cast<char*>(buffer), std::size_t(n));
                    continue;
                }
                // Zero means the writing end is closed. EAGAIN and EINTR only mean nothing is
                // there now, so the pipe stays open for the next round.
                if (n == 0 || (n < 0 && outputOpen && errno != EAGAIN && errno != EINTR)) outputOpen = false;
                break;
            }
        }
    };
    // After a timeout the output so far is kept, but exited and status keep their defaults even if
    // the child ended within the grace period. The longest wait is about limit + grace + 5
    // seconds.
    if (!until(Clock::now() + limit)) {
        run.timedOut = true;
        child->signal(SIGTERM);
        if (!until(Clock::now() + grace)) {
            child->signal(SIGKILL);
            until(Clock::now() + std::chrono::seconds(5));
        }
        return run;
    }
    // What is left in the pipe after the end.
    for (std::uint8_t buffer[4096]; outputOpen;) {
        const long n = child->read(buffer, sizeof buffer);
        // An error ends this loop as well as zero, EAGAIN included, since the child itself can
        // write no more.
        if (n <= 0) break;
        run.output.append(reinterpret_cast<char*>(buffer), std::size_t(n));
    }
    const auto exit = child->exited();
    run.exited = exit && exit->reason == 1;
    run.status = exit ? exit->status : -1;
    return run;
}

} // namespace Platform::Helpers
