#include "Zorvik/ViewerWindowsFiles.h"

#include "Platform/Core/Clock.h"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

namespace Zorvik {

using WindowsRemoteClient::WindowsFileTransfer;
using WindowsRemoteClient::WindowsTransferJobs;

namespace {
Platform::Duration now() { return Platform::Clock::current().uptime(); }
// The last message of a transfer (a download's complete) leaves the pump within this.
constexpr Platform::Duration flushTime = Platform::seconds(1);
} // namespace

WindowsTransferJobs::Options ViewerWindowsFiles::jobs(const std::vector<std::pair<std::string, std::string>>& given, bool listFiles,
                                                     bool cancelRestored) {
    using Job = WindowsTransferJobs::Job;
    WindowsTransferJobs::Options options;
    options.listFiles = listFiles;
    options.cancelRestored = cancelRestored;
    for (const auto& [option, value] : given) {
        if (option == "--get") {
            options.jobs.push_back({Job::Kind::get, value, {}});
            continue;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(value, ec)) {
            options.jobs.push_back({Job::Kind::send, {}, std::filesystem::absolute(value)});
            continue;
        }
        std::vector<std::filesystem::path> inside;
        for (const auto& entry : std::filesystem::directory_iterator(value, ec))
            if (!entry.is_symlink(ec) && entry.is_regular_file(ec)) inside.push_back(std::filesystem::absolute(entry.path()));
        std::sort(inside.begin(), inside.end());
        for (auto& file : inside) options.jobs.push_back({Job::Kind::send, {}, std::move(file)});
    }
    return options;
}

ViewerWindowsFiles::ViewerWindowsFiles(Options options, Print print) : options_(std::move(options)), print_(std::move(print)) {}

ViewerWindowsFiles::~ViewerWindowsFiles() {
    if (transfer_) transfer_->disconnect();
}

bool ViewerWindowsFiles::tick(const std::shared_ptr<Kaldrevian::WindowsRemoteSession>& session, bool shown) {
    if (ended_) return true;
    if (session_ && session != session_) {
        // Another session before any file went: the work moves to it.
        if (carried_) {
            sessionEnded();
            return true;
        }
        transfer_->disconnect();
        jobs_.reset();
        transfer_.reset();
        session_.reset();
        shownSince_.reset();
    }
    if (!session) return false;
    seen_ = true;
    if (!session_) {
        session_ = session;
        std::error_code ignored;
        std::filesystem::create_directories(options_.filesFolder, ignored);
        ::chmod(options_.filesFolder.c_str(), 0700);
        // The session's file part lives as long as the session.
        std::shared_ptr<Kaldrevian::WindowsTransferConnection> connection(session, &session->transferConnection());
        transfer_ = WindowsFileTransfer::make(connection, std::nullopt, options_.filesFolder);
        jobs_ = WindowsTransferJobs::make(transfer_, options_.jobs, print_);
    }
    auto& connection = session_->transferConnection();
    const bool carries = connection.canTransferFiles();
    carried_ = carried_ || carries;
    // A change of the grants or of the file channel rebinds; the same identity changes nothing.
    if (carries || transfer_->hasEngine()) transfer_->connect();
    if (!jobs_->tick(carries)) {
        if (shown && !shownSince_) shownSince_ = now();
        if (!carries && !transfer_->hasEngine() && shownSince_ && now() - *shownSince_ >= options_.offerWait) {
            if (print_) print_(noTransferText);
            failed_ = true;
            sessionEnded();
            return true;
        }
        return false;
    }
    if (!doneSince_) doneSince_ = now();
    return now() - *doneSince_ >= flushTime;
}

void ViewerWindowsFiles::sessionEnded() {
    if (ended_) return;
    ended_ = true;
    if (!carried_ && print_ && !failed_) print_(endedEarlyText);
    if (jobs_) jobs_->sessionEnded();
    failed_ = failed_ || !carried_;
}

} // namespace Zorvik
