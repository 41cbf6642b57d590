#pragma once
// The command line's file transfers with a Windows PC: a restored transfer
// first (resumed, or cancelled on request), then the listing, then each
// --get and --send in the order given, one at a time through one
// WindowsFileTransfer, with one line per status text and one result line per
// transfer. Main actor.
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"

#include "Platform/Core/Clock.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

class WindowsTransferJobs : public std::enable_shared_from_this<WindowsTransferJobs> {
public:
    struct Job {
        enum class Kind { get, send } kind = Kind::get;
        std::string name;             // get: the PC's file name
        std::filesystem::path source; // send: the local file
    };
    struct Options {
        std::vector<Job> jobs; // in the order given
        bool listFiles = false;
        bool cancelRestored = false;
        // A transfer whose status text stays the same this long counts as interrupted.
        Platform::Duration stallLimit = Platform::seconds(20);
        // How long the listing may wait for its first answer, and for more after it.
        Platform::Duration listingWait = Platform::seconds(10), listingQuiet = Platform::seconds(1);
        // How long a session that carries files may take to show the grants the next step needs.
        Platform::Duration grantWait = Platform::seconds(5);
        bool any() const { return !jobs.empty() || listFiles || cancelRestored; }
    };
    using Print = std::function<void(const std::string& line)>;

    static std::shared_ptr<WindowsTransferJobs> make(std::shared_ptr<WindowsFileTransfer> transfer, Options options, Print print);

    // About every 50 ms; `sessionReady`: the session can carry files. True
    // once every job has ended.
    bool tick(bool sessionReady);
    // The session is gone: the running transfer is interrupted, nothing else starts.
    void sessionEnded();
    bool done() const { return done_; }
    // Every requested transfer ended verified, nothing failed or was cut off.
    bool succeeded() const { return done_ && !failed_; }

private:
    struct Running {
        enum class Kind { list, get, send, resume } kind;
        std::string name;
        bool toPC = false;
        std::int64_t bytes = 0;
        bool started = false;
        Platform::Duration since{}, lastChange{};
        std::size_t listed = 0;
        // The first text after the transfer stopped is its outcome: the
        // engine may still report progress after it.
        bool wasTransferring = false;
        std::optional<std::string> outcome;
    };
    WindowsTransferJobs(std::shared_ptr<WindowsFileTransfer> transfer, Options options, Print print)
        : transfer_(std::move(transfer)), options_(std::move(options)), print_(std::move(print)) {}
    void changed();
    void startNext(Platform::Duration now);
    void check(Platform::Duration now);
    void finish(bool ok, const std::string& line);
    void interrupt();

    std::shared_ptr<WindowsFileTransfer> transfer_;
    Options options_;
    Print print_;
    std::shared_ptr<void> observation_;
    std::string lastText_;
    std::deque<Job> queue_;
    std::optional<Running> running_;
    std::optional<Platform::Duration> readySince_;
    bool begun_ = false, listed_ = false, done_ = false, failed_ = false, sawChange_ = false;
};

} // namespace WindowsRemoteClient
