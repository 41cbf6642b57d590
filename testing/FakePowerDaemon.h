#pragma once
// A stand-in power daemon for the closed-lid controller's tests: a Unix
// stream socket server in a root-owned 0755 folder of its own, answering
// each request line as the test scripts it (a word, silence, or a closed
// connection) and recording every line with its time on the test clock.
// The real daemon changes the system's sleep setting, which no test may do.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Testing {

class FakePowerDaemon {
public:
    struct Step {
        // hold: the word waits, and every later answer of that connection
        // behind it, until releaseHeld().
        enum class Kind { word, silence, close, hold } kind = Kind::word;
        std::string word;
    };
    static Step word(std::string w) { return {Step::Kind::word, std::move(w)}; }
    static Step silence() { return {Step::Kind::silence, {}}; }
    static Step close() { return {Step::Kind::close, {}}; }
    static Step hold(std::string w) { return {Step::Kind::hold, std::move(w)}; }

    struct Line {
        std::string text;
        double at = 0;      // uptime of the installed clock, in seconds
        int connection = 0; // 1 for the first accepted connection, and so on
    };

    // Listens on `folder`/power-helper.sock; the folder is made 0755 (it must
    // belong to root for a client to accept it). Throws when it cannot listen.
    explicit FakePowerDaemon(std::filesystem::path folder);
    ~FakePowerDaemon();
    FakePowerDaemon(const FakePowerDaemon&) = delete;
    FakePowerDaemon& operator=(const FakePowerDaemon&) = delete;

    const std::filesystem::path& socket() const { return socket_; }
    // Steps for the next requests, in order; after them each request gets
    // the default answer: "on" to begin and renew, "off" to end.
    void script(std::vector<Step> steps);
    std::vector<Line> received() const;
    std::vector<std::string> words() const; // the lines' texts
    int connections() const;
    int openConnections() const;
    void releaseHeld();

private:
    void run();
    Step next(const std::string& line);
    std::filesystem::path socket_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<Line> received_;
    int connections_ = 0, open_ = 0;
    bool release_ = false;
    std::thread thread_;
};

// A listener on `folder`/power-helper.sock in a child process that drops to
// `uid` before it listens, so its peer credentials name that user. It
// answers nothing and hands back every byte it was sent. Stopped by its pid.
class ForeignPowerDaemon {
public:
    ForeignPowerDaemon(std::filesystem::path folder, uid_t uid);
    ~ForeignPowerDaemon();
    ForeignPowerDaemon(const ForeignPowerDaemon&) = delete;
    ForeignPowerDaemon& operator=(const ForeignPowerDaemon&) = delete;
    bool ok() const { return pid_ > 0; }
    const std::filesystem::path& socket() const { return socket_; }
    // Accepted connections so far (each one writes a mark).
    int connections() const;
    // Stops the child and returns the bytes its peers wrote.
    std::string stopAndCollect();

private:
    void drain(int timeoutMS) const;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    int report_ = -1;
    mutable std::string collected_;
    mutable int connections_ = 0;
};

} // namespace Testing
