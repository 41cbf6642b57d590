#pragma once
// A scripted reboot helper for the application's tests: the helper's socket
// protocol (one JSON line per request and per reply) on a Unix socket,
// answering status and configure as the test says, including answers the
// real helper never gives (silence, a word it does not know, a late reply).
// The real helper rewrites the display manager's PAM stack, which the
// controller's tests have no business doing. Clients accept only a root
// server: the tests that use it run as root.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Testing {

class ScriptedRebootDaemon {
public:
    struct Answer {
        // hold: the word waits until releaseHeld().
        enum class Kind { word, silence, hold } kind = Kind::word;
        std::string text;
    };
    static Answer word(std::string w) { return {Answer::Kind::word, std::move(w)}; }
    static Answer silence() { return {Answer::Kind::silence, {}}; }
    static Answer hold(std::string w) { return {Answer::Kind::hold, std::move(w)}; }

    // Listens on `socket` (its folder is made). Throws when it cannot.
    explicit ScriptedRebootDaemon(std::filesystem::path socket);
    ~ScriptedRebootDaemon();
    ScriptedRebootDaemon(const ScriptedRebootDaemon&) = delete;
    ScriptedRebootDaemon& operator=(const ScriptedRebootDaemon&) = delete;

    const std::filesystem::path& socket() const { return socket_; }
    // The answer to every later request of the kind: "status",
    // "configure true" or "configure false". Until set: "disabled" to
    // status, "enabled" to configure true, "disabled" to configure false.
    void answer(const std::string& request, Answer a);
    void releaseHeld();
    // The requests received, as "status", "configure true", "configure false" (or the raw line).
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    std::filesystem::path socket_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false, released_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace Testing
