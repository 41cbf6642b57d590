#include "Kaldrevian/Viewer/ViewerFileTransfers.h"
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Kaldrevian {

namespace fs = std::filesystem;

namespace {
constexpr double listQuiet = 2; // s after a full listing batch without another
constexpr double probeQuiet = 1.5; // s for the host's answer to resume when no listing can follow it
double viewerFileTransfersNow() { return Platform::uptimeSeconds(); }

// Each missing component made 0700; an existing folder is taken as it is.
void makeMissingFolders(const fs::path& dir) {
    fs::path built;
    for (const auto& part : fs::absolute(dir).lexically_normal()) {
        built /= part;
        if (part.empty() || built == built.root_path()) continue;
        struct stat st {};
        if (::lstat(built.c_str(), &st) == 0) continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + built.string() + ": " + std::strerror(errno));
    }
}
} // namespace

fs::path ViewerFileTransfers::defaultJournalRoot() { return Platform::Files::dataHome() / "zorvik" / "TransferJournals"; }

std::string ViewerFileTransfers::progressLine(bool sending, const std::string& name, std::int64_t done, std::int64_t total,
                                              double bytesPerSecond) {
    const double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 1.0;
    constexpr double mib = 1048576.0;
    return fmt::format("{} {} {}% {:.1f} of {:.1f} MiB {:.2f} MiB/s", sending ? "sending" : "receiving", name,
                       int(std::floor(fraction * 100)), double(done) / mib, double(std::max<std::int64_t>(total, 0)) / mib,
                       bytesPerSecond / mib);
}

std::shared_ptr<ViewerFileTransfers> ViewerFileTransfers::make(std::weak_ptr<WindowsTransferConnection> connection,
                                                               Options options, Print print) {
    std::shared_ptr<ViewerFileTransfers> self(new ViewerFileTransfers(std::move(connection), std::move(options), std::move(print)));
    self->begin();
    return self;
}

ViewerFileTransfers::~ViewerFileTransfers() {
    if (binding_)
        if (auto c = connection_.lock()) c->unbindFileReceiver(*binding_);
    if (attached_) attached_->detach();
    if (pump_) pump_->reset();
}

void ViewerFileTransfers::say(const std::string& line) {
    if (print_) print_(terminalSafe(line), false);
}

std::string ViewerFileTransfers::terminalSafe(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(line[i + 1]));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// What --send names, as (folder, name) pairs: a folder gives its top-level
// regular files in name order; anything else is not sent.
void ViewerFileTransfers::begin() {
    for (const auto& given : options_.send) {
        const fs::path path = fs::absolute(given);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(path, error)) names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                struct stat entry {};
                if (::lstat((path / name).c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
                    sends_.emplace_back(path, name);
                    sendSizes_[{path, name}] = entry.st_size;
                } else {
                    end(Outcome{Outcome::Kind::notSent, name, true});
                }
            }
        } else if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            sends_.emplace_back(path.parent_path(), path.filename().string());
            sendSizes_[{path.parent_path(), path.filename().string()}] = st.st_size;
        } else {
            end(Outcome{Outcome::Kind::notSent, given.string(), true});
        }
    }
}

std::shared_ptr<FileTransferEngine> ViewerFileTransfers::engineFor(const fs::path& folder, bool receives) {
    auto store = SafeFileStore::open(folder);
    auto engine = std::make_shared<FileTransferEngine>(store, false, options_.journalRoot);
    // This computer serves nothing to the host; only the files folder takes files.
    engine->setPermissions(false, receives);
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    std::weak_ptr<FileTransferEngine> weakEngine = engine;
    auto with = [weak, weakEngine](auto f) {
        return [weak, weakEngine, f](auto&&... args) {
            auto self = weak.lock();
            auto e = weakEngine.lock();
            if (self && e) f(*self, e, args...);
        };
    };
    engine->onProgress = with([](ViewerFileTransfers& s, const std::shared_ptr<FileTransferEngine>& e, const std::string& name,
                                 double fraction) { s.progress(e, name, fraction); });
    engine->onFiles = with([](ViewerFileTransfers& s, const std::shared_ptr<FileTransferEngine>& e,
                              const std::vector<RemoteFile>& batch) { s.files(e, batch); });
    engine->onSent = with([](ViewerFileTransfers& s, const std::shared_ptr<FileTransferEngine>& e, const std::string& name) {
        s.completed(e, name, -1, true);
    });
    engine->onComplete = with([](ViewerFileTransfers& s, const std::shared_ptr<FileTransferEngine>& e, const fs::path& file) {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        s.completed(e, file.filename().string(), error ? -1 : std::int64_t(size), false);
    });
    engine->onFailure = with([](ViewerFileTransfers& s, const std::shared_ptr<FileTransferEngine>& e, const std::string& text,
                                bool fromPeer) { s.failure(e, text, fromPeer); });
    return engine;
}

bool ViewerFileTransfers::tick(bool sessionReady) {
    if (done_) return drained();
    const double t = viewerFileTransfersNow();
    if (!started_) {
        if (ended_ || !sessionReady) return done_;
        if (!readySince_) readySince_ = t;
        auto c = connection_.lock();
        const bool needWrite = !sends_.empty();
        const bool needRead = !options_.get.empty() || options_.listFiles;
        const bool granted = c && c->canTransferFiles() && c->remotePublicKey() && (!needWrite || c->canWriteFiles()) &&
                             (!needRead || c->canReadFiles());
        if (granted) {
            started_ = true;
            startWork(*c);
        } else if (t - *readySince_ > Platform::toSeconds(options_.grantWait)) {
            say(noGrantText);
            failed_ = done_ = true;
        }
        return done_ && drained();
    }
    if (!job_ || job_->ending) return done_ && drained();
    if (job_->kind == Job::Kind::probe) {
        // Without a listing to mark the end of the host's answer, a short wait does.
        const double waited = t - job_->startedAt;
        if (waited > Platform::toSeconds(options_.stallLimit) || (!probeBarrier_ && hostHeld_) ||
            (!probeBarrier_ && waited > probeQuiet))
            probeDone();
    } else if (job_->kind == Job::Kind::list) {
        if (listQuietSince_ && t - *listQuietSince_ > listQuiet) endJob(std::nullopt);
        else if (!listQuietSince_ && t - job_->startedAt > Platform::toSeconds(options_.stallLimit))
            endJob(job_->quiet ? std::nullopt
                               : std::optional<Outcome>(Outcome{Outcome::Kind::failed, "listing", false, 0, 0, "the host did not answer"}));
    } else if (isTransfer(*job_) && t - job_->lastProgressAt > Platform::toSeconds(options_.stallLimit)) {
        stalled();
    }
    return done_ && drained();
}

void ViewerFileTransfers::startWork(WindowsTransferConnection& c) {
    peerID_ = hexDigest(Platform::Crypto::sha256(*c.remotePublicKey()));
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    pump_ = std::make_shared<FileChannelPump>([connection = connection_](ByteView message) {
        auto c = connection.lock();
        return c && c->sendFileMessage(Bytes(message.begin(), message.end()));
    });
    pump_->onBlocked = [weak] {
        if (auto self = weak.lock()) self->stalled();
    };
    binding_ = c.bindFileReceiver(
        [weak](const Bytes& message) {
            auto self = weak.lock();
            if (!self) return;
            if (self->job_ && self->job_->kind == Job::Kind::probe && !self->job_->ending) {
                std::optional<FileMessage> decoded;
                try {
                    decoded = FileMessage::decode(message);
                } catch (const std::exception&) {
                    decoded.reset(); // says nothing of what the host holds
                }
                if (decoded) self->probed(*decoded);
                return;
            }
            if (self->attached_) self->attached_->receive(message, self->peerID_);
        },
        [weak](bool) {
            // The transfer stays journaled; the stall rule reports it.
            auto self = weak.lock();
            if (!self || !self->attached_) return;
            self->attached_->detach();
            self->attached_.reset();
        });
    // The files folder first, then each sending folder: each engine's
    // journal tells what an earlier run left.
    try {
        makeMissingFolders(options_.filesFolder);
        filesEngine_ = engineFor(options_.filesFolder, true);
        // First what the host still holds for this pair, then what this side does.
        jobs_.push_back(Job{Job::Kind::probe, filesEngine_});
        jobs_.push_back(Job{Job::Kind::scan, filesEngine_});
    } catch (const std::exception& e) {
        end(Outcome{Outcome::Kind::failed, options_.filesFolder.string(), false, 0, 0,
                    std::string("cannot be opened safely (") + e.what() + ")"});
    }
    for (const auto& [folder, name] : sends_) {
        if (sendEngines_.count(folder)) continue;
        try {
            auto engine = engineFor(folder, false);
            sendEngines_[folder] = engine;
            jobs_.push_back(Job{Job::Kind::scan, engine});
        } catch (const std::exception&) {
            sendEngines_[folder] = nullptr;
        }
    }
    if (options_.listFiles && filesEngine_) jobs_.push_back(Job{Job::Kind::list, filesEngine_});
    for (const auto& name : options_.get) {
        if (!filesEngine_) {
            end(Outcome{Outcome::Kind::failed, name, false, 0, 0, "the files folder cannot be opened safely"});
            continue;
        }
        Job job{Job::Kind::get, filesEngine_};
        job.name = name;
        jobs_.push_back(job);
    }
    for (const auto& [folder, name] : sends_) {
        auto engine = sendEngines_[folder];
        if (!engine) {
            end(Outcome{Outcome::Kind::failed, name, true, 0, 0, "its folder cannot be opened safely"});
            continue;
        }
        Job job{Job::Kind::send, engine};
        job.name = name;
        job.toHost = true;
        job.total = sendSizes_[{folder, name}];
        jobs_.push_back(job);
    }
    startNext();
}

void ViewerFileTransfers::attach(const std::shared_ptr<FileTransferEngine>& engine) {
    if (attached_ == engine) return;
    // What the last engine handed to the pump (a cancel above all) still goes.
    if (attached_) attached_->detach();
    attached_ = engine;
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    std::weak_ptr<FileTransferEngine> weakEngine = engine;
    engine->attach(peerID_, [weak, weakEngine](ByteView message) {
        auto self = weak.lock();
        auto e = weakEngine.lock();
        if (self && e && self->attached_ == e && self->pump_) self->pump_->enqueue(message);
    });
}

void ViewerFileTransfers::startNext() {
    if (job_ || done_) return;
    if (jobs_.empty() || ended_) return finishAll();
    job_ = jobs_.front();
    jobs_.pop_front();
    Job& job = *job_;
    job.startedAt = job.lastProgressAt = viewerFileTransfersNow();
    attach(job.engine);
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    if ((job.kind == Job::Kind::get || job.kind == Job::Kind::send) && blockedBy()) {
        endJob(Outcome{Outcome::Kind::failed, job.name, job.toHost, 0, std::max<std::int64_t>(job.total, 0), *blockedBy()});
        return;
    }
    switch (job.kind) {
    case Job::Kind::probe: {
        hostHeld_.reset();
        hostAnswered_ = false;
        auto c = connection_.lock();
        probeBarrier_ = c && c->canReadFiles();
        sendRaw(FileMessage{FileMessage::Resume{}});
        if (probeBarrier_) sendRaw(FileMessage{FileMessage::List{}});
        break;
    }
    case Job::Kind::scan: {
        std::weak_ptr<FileTransferEngine> weakEngine = job.engine;
        job.engine->state([weak, weakEngine](const FileTransferEngine::Snapshot& snapshot) {
            auto self = weak.lock();
            auto e = weakEngine.lock();
            if (self && e) self->scanned(e, snapshot);
        });
        break;
    }
    case Job::Kind::resume:
        if (!job.toHost) {
            job.offsetSaid = true;
            say(fmt::format("resuming {} at {} of {} bytes", job.name, job.done, job.total));
        }
        job.engine->resume();
        break;
    case Job::Kind::list:
        listQuietSince_.reset();
        job.engine->requestList();
        break;
    case Job::Kind::get:
        job.engine->requestFile(job.name);
        break;
    case Job::Kind::send:
        job.engine->sendFile(job.name);
        break;
    }
}

void ViewerFileTransfers::scanned(const std::shared_ptr<FileTransferEngine>& engine, const FileTransferEngine::Snapshot& s) {
    if (!current(engine) || job_->kind != Job::Kind::scan) return;
    std::vector<Job> resumes;
    auto restored = [&](const FileTransferEngine::Transfer& t, bool toHost) {
        if (options_.cancelRestored) return;
        Job job{Job::Kind::resume, engine};
        resumedIds_.push_back(t.manifest.id);
        job.name = t.manifest.name;
        job.toHost = toHost;
        job.total = t.manifest.size;
        job.done = job.startOffset = toHost ? 0 : t.offset;
        resumes.push_back(job);
        if (!toHost) {
            // Taking the same file again is the resumed transfer.
            std::erase_if(jobs_, [&](const Job& j) { return j.kind == Job::Kind::get && j.name == t.manifest.name; });
            return;
        }
        // The same file again is the resumed transfer, not a new one.
        std::erase_if(jobs_, [&](const Job& j) {
            if (j.kind != Job::Kind::send || j.engine != engine || j.name != t.manifest.name) return false;
            try {
                const auto digest = engine->store->digest(j.name);
                return digest.sha256 == t.manifest.sha256 && digest.size == t.manifest.size;
            } catch (const std::exception&) {
                return false;
            }
        });
    };
    if (s.sender) restored(*s.sender, true);
    if (s.receiver) {
        // A receiver left in a sending folder takes its file there.
        if (engine != filesEngine_) engine->setPermissions(false, true);
        restored(*s.receiver, false);
    }
    for (auto it = resumes.rbegin(); it != resumes.rend(); ++it) jobs_.push_front(*it);
    if (options_.cancelRestored) {
        // Also removes a journal that names no transfer, and tells the host.
        engine->cancel();
        auto said = [&](const UUID& id) { return std::find(cancelledIds_.begin(), cancelledIds_.end(), id) != cancelledIds_.end(); };
        for (const auto* t : {s.sender ? &*s.sender : nullptr, s.receiver ? &*s.receiver : nullptr}) {
            if (!t || said(t->manifest.id)) continue;
            cancelledIds_.push_back(t->manifest.id);
            end(Outcome{Outcome::Kind::cancelled, t->manifest.name, t == (s.sender ? &*s.sender : nullptr)});
        }
        return endAfterEngine(std::nullopt);
    }
    endJob(std::nullopt);
}

void ViewerFileTransfers::progress(const std::shared_ptr<FileTransferEngine>& engine, const std::string& name, double fraction) {
    if (!current(engine) || !isTransfer(*job_) || job_->name != name) return;
    Job& job = *job_;
    const double t = viewerFileTransfersNow();
    if (std::isnan(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (job.total < 0) {
        // A taken file's size came with the host's offer: the lines wait for it.
        const bool asked = job.pendingFraction.has_value();
        job.pendingFraction = fraction;
        job.lastProgressAt = t;
        if (asked) return;
        std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
        engine->state([weak, engine, name](const FileTransferEngine::Snapshot& s) {
            auto self = weak.lock();
            if (!self || !self->current(engine) || self->job_->name != name) return;
            self->job_->total = s.receiver && s.receiver->manifest.name == name ? s.receiver->manifest.size : 0;
            self->progress(engine, name, *self->job_->pendingFraction);
        });
        return;
    }
    const std::int64_t done = std::llround(fraction * double(job.total));
    if (done > job.done || job.lastDecile < 0) job.lastProgressAt = t;
    job.done = std::max(job.done, done);
    if (job.kind == Job::Kind::resume && !job.offsetSaid) {
        // A resumed sender learns where the host stands from its answer.
        job.offsetSaid = true;
        job.startOffset = done;
        say(fmt::format("resuming {} at {} of {} bytes", job.name, done, job.total));
    }
    const int decile = int(std::floor(fraction * 10));
    const double elapsed = std::max(1e-3, t - job.startedAt);
    const double rate = double(job.done - job.startOffset) / elapsed;
    if (options_.terminal) {
        if (job.lastLineAt >= 0 && t - job.lastLineAt < 0.25 && fraction < 1) return;
        job.lastLineAt = t;
        job.lastDecile = decile;
        if (print_) print_(terminalSafe(progressLine(job.toHost, name, job.done, job.total, rate)), true);
    } else if (decile > job.lastDecile) {
        job.lastDecile = decile;
        say(progressLine(job.toHost, name, job.done, job.total, rate));
    }
}

void ViewerFileTransfers::files(const std::shared_ptr<FileTransferEngine>& engine, const std::vector<RemoteFile>& batch) {
    if (!current(engine) || job_->kind != Job::Kind::list) return;
    if (job_->quiet) return endJob(std::nullopt);
    for (const auto& f : batch) say(fmt::format("{} {}", f.id, f.size));
    job_->listed += batch.size();
    if (batch.size() < FileTransferEngine::listingBatch) return endJob(std::nullopt);
    listQuietSince_ = viewerFileTransfersNow();
}

void ViewerFileTransfers::completed(const std::shared_ptr<FileTransferEngine>& engine, const std::string& name,
                                    std::int64_t bytes, bool toHost) {
    if (!current(engine) || !isTransfer(*job_) || job_->ending || job_->name != name || job_->toHost != toHost) return;
    const std::int64_t size = bytes >= 0 ? bytes : std::max<std::int64_t>(job_->total, 0);
    // A download ends with the viewer's completion, which the host must read
    // before the session ends: otherwise it keeps its sending side and
    // refuses the next offer. The channel is ordered, so the answer to a
    // listing asked after it shows that the host has read it.
    if (!toHost && jobs_.empty() && !ended_) {
        Job barrier{Job::Kind::list, engine};
        barrier.quiet = true;
        jobs_.push_front(std::move(barrier));
    }
    endJob(Outcome{toHost ? Outcome::Kind::sent : Outcome::Kind::received, name, toHost, size, size});
}

void ViewerFileTransfers::failure(const std::shared_ptr<FileTransferEngine>& engine, const std::string& text, bool) {
    if (!current(engine) || job_->ending) return;
    if (!isTransfer(*job_)) {
        if (job_->quiet) return endJob(std::nullopt);
        const std::string what = job_->kind == Job::Kind::list ? "listing" : engine->store->url.string();
        return endJob(Outcome{Outcome::Kind::failed, what, false, 0, 0, text});
    }
    // A refused or unverified file starts over on the next run, and the
    // host must hear the cancel before the session ends.
    engine->cancel();
    endAfterEngine(Outcome{Outcome::Kind::failed, job_->name, job_->toHost, job_->done, job_->total, text});
}

void ViewerFileTransfers::endAfterEngine(std::optional<Outcome> outcome) {
    job_->ending = true;
    job_->endingWith = outcome;
    auto engine = job_->engine;
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    // The engine's queue is first in, first out, and so is the main actor:
    // this answer comes after the cancel reached the pump.
    engine->state([weak, engine, outcome](const FileTransferEngine::Snapshot&) {
        auto self = weak.lock();
        if (self && self->current(engine) && self->job_->ending) self->endJob(outcome);
    });
}

void ViewerFileTransfers::sendRaw(const FileMessage& message) {
    if (pump_) pump_->enqueue(message.encode());
}

void ViewerFileTransfers::probed(const FileMessage& message) {
    if (const auto* offer = std::get_if<FileMessage::Offer>(&message.value)) {
        hostHeld_ = HostHeld{offer->_0.id, offer->_0.name, offer->_0.size, -1, false};
    } else if (const auto* ready = std::get_if<FileMessage::Ready>(&message.value)) {
        hostHeld_ = HostHeld{ready->_0, "", -1, ready->_1, true};
    } else if (std::holds_alternative<FileMessage::Listing>(message.value) ||
               std::holds_alternative<FileMessage::Failure>(message.value)) {
        hostAnswered_ = true;
        probeDone();
    }
}

void ViewerFileTransfers::probeDone() {
    if (!job_ || job_->kind != Job::Kind::probe || job_->ending) return;
    if (hostHeld_) {
        HostHeld& held = *hostHeld_;
        bool journaled = false;
        for (const auto& [file, checkpoint] : TransferJournal::forPeer(journalRoot(), peerID_)) {
            if (checkpoint.manifest.id != held.id || checkpoint.direction == TransferDirection::completed) continue;
            journaled = true;
            held.name = checkpoint.manifest.name;
            held.size = checkpoint.manifest.size;
        }
        if (options_.cancelRestored || !journaled) {
            // Nothing here can finish it (or the owner gave it up): the host lets it go.
            sendRaw(FileMessage{FileMessage::Cancel{held.id}});
            cancelledIds_.push_back(held.id);
            // The host must read the cancel before the session ends, whose end goes on another channel and may
            // reach it first: the answer to a listing asked after it on this ordered channel shows it has.
            if (!ended_) {
                Job barrier{Job::Kind::list, job_->engine};
                barrier.quiet = true;
                jobs_.push_front(std::move(barrier));
            }
            const std::string name = held.name.empty() ? "the host's unfinished transfer" : held.name;
            if (options_.cancelRestored) end(Outcome{Outcome::Kind::cancelled, name, held.toHost});
            else say(fmt::format("cancelled {} on the host: no journal here can resume it", name));
            hostHeld_.reset();
        }
    }
    endJob(std::nullopt);
}

std::optional<std::string> ViewerFileTransfers::blockedBy() const {
    if (!hostHeld_ || std::find(resumedIds_.begin(), resumedIds_.end(), hostHeld_->id) != resumedIds_.end())
        return std::nullopt;
    const auto mb = [](std::int64_t bytes) { return fmt::format("{}", std::llround(double(bytes) / 1e6)); };
    std::string where;
    if (hostHeld_->offset >= 0 && hostHeld_->size > 0)
        where = fmt::format("interrupted at {} of {} MB", mb(hostHeld_->offset), mb(hostHeld_->size));
    else if (hostHeld_->size >= 0)
        where = fmt::format("interrupted, {} MB", mb(hostHeld_->size));
    else
        where = "interrupted";
    return fmt::format("waits for {} ({}); run the same command again to resume, or --cancel-transfer", hostHeld_->name, where);
}

std::filesystem::path ViewerFileTransfers::journalRoot() const {
    return options_.journalRoot.empty() ? TransferJournal::defaultRoot() : options_.journalRoot;
}

void ViewerFileTransfers::sweepJournals() {
    // Journals of this pair in folders this run did not open.
    for (const auto& [file, checkpoint] : TransferJournal::forPeer(journalRoot(), peerID_)) {
        std::error_code error;
        fs::remove(file, error);
        if (checkpoint.direction == TransferDirection::completed) continue;
        if (std::find(cancelledIds_.begin(), cancelledIds_.end(), checkpoint.manifest.id) != cancelledIds_.end()) continue;
        cancelledIds_.push_back(checkpoint.manifest.id);
        end(Outcome{Outcome::Kind::cancelled, checkpoint.manifest.name, checkpoint.direction != TransferDirection::receiving});
    }
}

void ViewerFileTransfers::stalled() {
    if (!job_ || !isTransfer(*job_) || job_->ending) return;
    if (!job_->resumedOnce && !ended_) {
        job_->resumedOnce = true;
        job_->lastProgressAt = viewerFileTransfersNow();
        attach(job_->engine);
        job_->engine->resume();
        return;
    }
    interrupt();
}

void ViewerFileTransfers::interrupt() {
    Job job = *job_;
    if (attached_) attached_->detach();
    attached_.reset();
    if (pump_) pump_->reset();
    endJob(Outcome{Outcome::Kind::interrupted, job.name, job.toHost, job.done, job.total});
}

void ViewerFileTransfers::sessionEnded() {
    if (ended_ || done_) return;
    ended_ = true;
    if (!started_) {
        for (const auto& [folder, name] : sends_)
            end(Outcome{Outcome::Kind::failed, name, true, 0, 0, "the session ended before the transfer began"});
        for (const auto& name : options_.get)
            end(Outcome{Outcome::Kind::failed, name, false, 0, 0, "the session ended before the transfer began"});
        return finishAll();
    }
    if (job_ && job_->ending) endJob(job_->endingWith);
    else if (job_ && isTransfer(*job_)) interrupt();
    else if (job_) endJob(std::nullopt);
    for (const auto& job : jobs_)
        if (isTransfer(job)) end(Outcome{Outcome::Kind::interrupted, job.name, job.toHost, job.done, job.total});
    jobs_.clear();
    finishAll();
}

void ViewerFileTransfers::endJob(std::optional<Outcome> outcome) {
    job_.reset();
    if (outcome) end(std::move(*outcome));
    // The next step runs after the engine's callback has returned.
    if (stepPosted_ || done_) return;
    stepPosted_ = true;
    std::weak_ptr<ViewerFileTransfers> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->stepPosted_ = false;
        self->startNext();
    });
}

void ViewerFileTransfers::end(Outcome o) {
    using K = Outcome::Kind;
    switch (o.kind) {
    case K::sent: say(fmt::format("sent {} ({} bytes, SHA-256 verified by the host)", o.name, o.bytes)); break;
    case K::received:
        say(fmt::format("received {} into {} ({} bytes, SHA-256 verified)", o.name, options_.filesFolder.string(), o.bytes));
        break;
    case K::failed: say(fmt::format("file transfer failed: {}: {}", o.name, o.text)); break;
    case K::interrupted:
        if (o.total > 0 || o.toHost)
            say(fmt::format("interrupted: {} at {} of {} bytes; run the same command again to resume", o.name, o.bytes,
                            std::max<std::int64_t>(o.total, 0)));
        else
            say(fmt::format("interrupted: {} before its first byte; run the same command again to resume", o.name));
        break;
    case K::notSent: say(fmt::format("not sent: {} (not a regular file)", o.name)); break;
    case K::cancelled: say("cancelled " + o.name); break;
    }
    if (o.kind == K::failed || o.kind == K::interrupted || o.kind == K::notSent) failed_ = true;
    outcomes_.push_back(std::move(o));
}

void ViewerFileTransfers::finishAll() {
    if (options_.cancelRestored && started_ && !peerID_.empty()) sweepJournals();
    if (attached_) attached_->detach();
    attached_.reset();
    // A finished download's completion may still wait in the pump: dropped,
    // the host keeps its sending side open and refuses the next offer.
    if (pump_ && pump_->pendingCount() > 0 && !ended_) drainingSince_ = viewerFileTransfersNow();
    else if (pump_) pump_->reset();
    done_ = true;
}

bool ViewerFileTransfers::drained() {
    if (!drainingSince_) return true;
    if (pump_ && pump_->pendingCount() > 0 && viewerFileTransfersNow() - *drainingSince_ <= Platform::toSeconds(FileChannelPump::blockedLimit))
        return false;
    if (pump_) pump_->reset();
    drainingSince_.reset();
    return true;
}

} // namespace Kaldrevian
