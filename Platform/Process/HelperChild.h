#pragma once
#include "Platform/Core/ByteTypes.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Platform::Process {

// A helper program started from an open descriptor of its executable (never
// by path, so what runs is what was checked), with a Unix socket as its
// standard input, a non-blocking pipe as its standard output, /dev/null as
// its standard error, exactly the environment given and no other descriptor.
// Its end is watched through a pidfd and it is reaped.
class HelperChild {
public:
    // Null (with the reason) when the child could not be started.
    static std::unique_ptr<HelperChild> start(int executableFd, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, std::string* why = nullptr);
    // Closes both ends and stops watching; sends no signal and does not wait:
    // the child sees end of file, and a waiter of its own reaps it.
    ~HelperChild();
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    // Output bytes as they are read (empty at end of file), and the child's
    // end; both called on the watcher's own thread, never after destruction.
    void watch(std::function<void(Bytes)> onOutput, std::function<void()> onEnded);
    // One send of the whole buffer that neither blocks nor raises SIGPIPE;
    // false unless every byte went.
    bool write(ByteView bytes);
    pid_t pid() const { return pid_; }

    // For owners that read without the watcher (never together with watch()):
    // what the child wrote, without blocking: the byte count, 0 at end of
    // file, -1 with errno set (EAGAIN: nothing yet).
    long read(std::uint8_t* buffer, std::size_t size);
    // Waits up to timeoutMs for output or its end; poll's result (-1 with errno).
    int waitForOutput(int timeoutMs);
    // Waits up to timeoutMs for its end, or also for output while `output`.
    int waitForEnd(int timeoutMs, bool output);
    // Closes the child's standard input: it reads end of file.
    void closeInput();
    bool signal(int signal);
    // The child's end, read from its pidfd (which also reaps it): none while it
    // runs. reason 1: it exited with `status`; 2: a signal (`status`) ended it.
    struct Exit {
        int status = 0;
        int reason = 0;
    };
    std::optional<Exit> exited();

private:
    HelperChild() = default;
    void run();
    pid_t pid_ = -1;
    int pidfd_ = -1, input_ = -1, output_ = -1, wake_[2] = {-1, -1};
    bool reaped_ = false;
    std::optional<Exit> exit_;
    std::function<void(Bytes)> onOutput_;
    std::function<void()> onEnded_;
    std::unique_ptr<std::thread> thread_;
};

} // namespace Platform::Process
