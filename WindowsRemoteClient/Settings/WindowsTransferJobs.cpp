#include "WindowsRemoteClient/Settings/WindowsTransferJobs.h"

#include "Platform/Core/Localization.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace WindowsRemoteClient {

namespace fs = std::filesystem;
using Direction = WindowsTransferCheckpoint::Direction;

namespace {
Platform::Duration now() { return Platform::Clock::current().uptime(); }
} // namespace

std::shared_ptr<WindowsTransferJobs> WindowsTransferJobs::make(std::shared_ptr<WindowsFileTransfer> transfer, Options options, Print print) {
    std::shared_ptr<WindowsTransferJobs> self(new WindowsTransferJobs(std::move(transfer), std::move(options), std::move(print)));
    self->queue_.assign(self->options_.jobs.begin(), self->options_.jobs.end());
    self->lastText_ = self->transfer_->fileProgress.get();
    std::weak_ptr<WindowsTransferJobs> weak = self;
    self->observation_ = self->transfer_->changes.observe([weak] {
        if (auto s = weak.lock()) s->changed();
    });
    return self;
}

void WindowsTransferJobs::changed() {
    const std::string& text = transfer_->fileProgress.get();
    const bool newText = text != lastText_;
    if (running_ && running_->kind != Running::Kind::list) {
        if (transfer_->transferring.get()) running_->wasTransferring = true;
        else if (running_->wasTransferring && newText && !running_->outcome) running_->outcome = text;
    }
    if (!newText) return;
    lastText_ = text;
    if (print_) print_("files: " + text);
    if (running_) running_->lastChange = now();
}

bool WindowsTransferJobs::tick(bool sessionReady) {
    if (done_) return true;
    if (!begun_) {
        if (!sessionReady) return false;
        begun_ = true;
        transfer_->connect();
    }
    if (!transfer_->hasEngine()) {
        if (transfer_->preparationFailed() && !transfer_->isPreparing()) {
            finish(false, fmt::format("file transfer failed: files: {}", transfer_->fileProgress.get()));
            done_ = true;
        }
        return done_;
    }
    if (!running_) startNext(now());
    else check(now());
    return done_;
}

void WindowsTransferJobs::startNext(Platform::Duration at) {
    // The grants may follow the file channel by a moment.
    if (!readySince_) readySince_ = at;
    const bool waitForGrants = at - *readySince_ < options_.grantWait;
    auto begin = [&](Running::Kind kind, std::string name, bool toPC) {
        running_ = Running{kind, std::move(name), toPC, 0, true, at, at, 0, false, std::nullopt};
    };
    if (!sawChange_) {
        sawChange_ = true; // the restored transfer is looked at once, first
        if (const auto& c = transfer_->checkpoint.get()) {
            if (!options_.cancelRestored && !transfer_->canResume() && waitForGrants) {
                sawChange_ = false;
                return;
            }
            const std::string name = c->name;
            const bool upload = c->direction == Direction::upload;
            if (options_.cancelRestored) {
                transfer_->cancel();
                if (print_) print_("cancelled " + name);
            } else {
                std::erase_if(queue_, [&](const Job& j) {
                    return upload ? j.kind == Job::Kind::send && j.source.filename() == name
                                  : j.kind == Job::Kind::get && j.name == name;
                });
                if (print_) print_("resuming " + name);
                begin(Running::Kind::resume, name, upload);
                if (c->manifest) running_->bytes = c->manifest->size;
                transfer_->resume();
                if (!transfer_->transferring.get())
                    finish(false, fmt::format("file transfer failed: {}: {}", name, transfer_->fileProgress.get()));
                return;
            }
        }
    }
    if (options_.listFiles && !listed_) {
        if (!transfer_->session->canReadFiles() && waitForGrants) return;
        listed_ = true;
        begin(Running::Kind::list, "listing", false);
        transfer_->requestListing();
        if (!transfer_->session->canReadFiles()) finish(false, "file transfer failed: listing: the PC grants no reading");
        return;
    }
    if (queue_.empty()) {
        done_ = true;
        return;
    }
    const Job job = queue_.front();
    const auto& session = *transfer_->session;
    if (!(job.kind == Job::Kind::get ? session.canReadFiles() : session.canWriteFiles()) && waitForGrants) return;
    queue_.pop_front();
    const std::string before = transfer_->fileProgress.get();
    if (job.kind == Job::Kind::get) {
        begin(Running::Kind::get, job.name, false);
        transfer_->download(job.name);
    } else {
        begin(Running::Kind::send, job.source.filename().string(), true);
        std::error_code ec;
        const auto size = fs::file_size(job.source, ec);
        if (!ec) running_->bytes = std::int64_t(size);
        transfer_->upload(job.source);
    }
    if (!transfer_->transferring.get()) {
        const std::string& text = transfer_->fileProgress.get();
        const bool said = text != before || text == Platform::localized(WindowsFileTransfer::pendingText);
        finish(false, fmt::format("file transfer failed: {}: {}", running_->name,
                                  said ? text
                                       : (running_->toPC ? "the PC grants no writing, or the name is not a file name"
                                                         : "the PC grants no reading, or the name is not a file name")));
    }
}

void WindowsTransferJobs::check(Platform::Duration at) {
    Running& r = *running_;
    if (r.kind == Running::Kind::list) {
        const auto& files = transfer_->remoteFiles.get();
        for (; r.listed < files.size(); ++r.listed)
            if (print_) print_(fmt::format("{} {}", files[r.listed].id, files[r.listed].size));
        const bool answered = transfer_->fileProgress.get().rfind(Platform::localized("파일 목록 "), 0) == 0;
        if (answered && at - r.lastChange >= options_.listingQuiet) finish(true, "");
        else if (!answered && at - r.since >= options_.listingWait) finish(false, "file transfer failed: listing: the PC did not answer");
        return;
    }
    if (const auto& c = transfer_->checkpoint.get(); c && c->manifest) r.bytes = c->manifest->size;
    if (!transfer_->transferring.get()) {
        const std::string text = r.outcome.value_or(transfer_->fileProgress.get());
        if (!r.toPC && text == Platform::localized(WindowsFileTransfer::receivedText) && transfer_->receivedFile.get()) {
            const fs::path file = *transfer_->receivedFile.get();
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            finish(true, fmt::format("received {} into {} ({} bytes, SHA-256 verified)", file.filename().string(),
                                     file.parent_path().string(), ec ? r.bytes : std::int64_t(size)));
        } else if (r.toPC && text == Platform::localized(WindowsFileTransfer::sentText)) {
            finish(true, fmt::format("sent {} ({} bytes, SHA-256 verified by the PC)", r.name, r.bytes));
        } else {
            finish(false, fmt::format("file transfer failed: {}: {}", r.name, text));
        }
        return;
    }
    if (at - r.lastChange >= options_.stallLimit) interrupt();
}

void WindowsTransferJobs::finish(bool ok, const std::string& line) {
    if (!ok) failed_ = true;
    if (!line.empty() && print_) print_(line);
    running_.reset();
}

void WindowsTransferJobs::interrupt() {
    if (running_ && running_->kind != Running::Kind::list && print_)
        print_(fmt::format("interrupted: {}; run the same command again to resume", running_->name));
    running_.reset();
    failed_ = true;
    done_ = true;
}

void WindowsTransferJobs::sessionEnded() {
    if (done_) return;
    if (running_) return interrupt();
    if (!queue_.empty() || (options_.listFiles && !listed_)) failed_ = true;
    done_ = true;
}

} // namespace WindowsRemoteClient
