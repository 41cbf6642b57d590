#pragma once
// zorvik viewer's file options over a Windows PC's session: the viewer
// window's file transfer bound to the session's file part and driven by the
// command line's jobs, one transfer at a time in the order given. Main actor.
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "WindowsRemoteClient/Settings/WindowsTransferJobs.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zorvik {

class ViewerWindowsFiles {
public:
    struct Options {
        WindowsRemoteClient::WindowsTransferJobs::Options jobs;
        std::filesystem::path filesFolder; // made private when missing
        // A session that shows the PC but cannot carry files this long counts as offering none.
        Platform::Duration offerWait = Platform::seconds(20);
    };
    using Print = std::function<void(const std::string& line)>;

    static constexpr const char* noTransferText = "files: the PC offers no file transfer in this session";
    static constexpr const char* endedEarlyText = "files: the session ended before the transfers began";

    // --send and --get (each with its option, in the order given): a folder
    // stands for its top-level regular files, by name.
    static WindowsRemoteClient::WindowsTransferJobs::Options jobs(const std::vector<std::pair<std::string, std::string>>& given,
                                                                 bool listFiles, bool cancelRestored);

    ViewerWindowsFiles(Options options, Print print);
    ~ViewerWindowsFiles();
    ViewerWindowsFiles(const ViewerWindowsFiles&) = delete;
    ViewerWindowsFiles& operator=(const ViewerWindowsFiles&) = delete;

    // About every 50 ms with the controller's current session (none while
    // there is none) and whether it shows the PC's picture. True once every
    // job has ended and its last message has had time to leave.
    bool tick(const std::shared_ptr<Kaldrevian::WindowsRemoteSession>& session, bool shown);
    // Whether a Windows session was seen: the files then go this way.
    bool active() const { return seen_; }
    void sessionEnded();
    bool done() const { return ended_ || (jobs_ && jobs_->done()); }
    bool succeeded() const { return jobs_ && jobs_->succeeded() && !failed_; }

private:
    Options options_;
    Print print_;
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> session_;
    std::shared_ptr<WindowsRemoteClient::WindowsFileTransfer> transfer_;
    std::shared_ptr<WindowsRemoteClient::WindowsTransferJobs> jobs_;
    std::optional<Platform::Duration> shownSince_, doneSince_;
    bool failed_ = false, ended_ = false;
    bool carried_ = false; // the session could carry files at some tick
    bool seen_ = false;
};

} // namespace Zorvik
