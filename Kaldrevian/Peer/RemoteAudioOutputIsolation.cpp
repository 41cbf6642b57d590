/*
 * Moves the host's default outputs off Bluetooth onto a muted local output for one session, and
 * undoes that when the session ends. The isolation does the slow work: it takes ownership of the
 * journal, writes down the planned changes, makes them, and on release puts them back. The outcome
 * is kept as a state word from which the notice is derived. The coordinator holds the latest wish
 * on the main thread, hands one job at a time to the worker, and gets the notice back through a
 * post to the main actor.
 */
#include "Kaldrevian/Peer/RemoteAudioOutputIsolation.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"

namespace Kaldrevian {
using Kind = RemoteAudioOutputChange::Kind;

RemoteAudioOutputIsolation::RemoteAudioOutputIsolation(std::shared_ptr<RemoteAudioOutputHardware> hardware,
                                                       std::shared_ptr<RemoteAudioOutputJournal> journal)
    : hardware_(std::move(hardware)), journal_(std::move(journal)) {}

// Undoes in reverse order: a list of mute, output, system is put back as system, output, mute, so
// the local output stays silent until both defaults have left it.
void RemoteAudioOutputIsolation::restoreChanges(const std::vector<RemoteAudioOutputChange>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        auto current = hardware_->currentValue(*it);
        // Someone changed it since: their choice stands.
        if (!current || *current != it->after) continue;
        if (!hardware_->setValue(*it, it->before)) logger_.notice("host_audio_route", {Platform::Log::pub("restore_unavailable", "true")});
    }
}

void RemoteAudioOutputIsolation::recover() {
    // A live session's journal describes changes still in force, and undoing them here would break
    // that session.
    if (session_) return;
    if (!journal_->acquire()) return;
    try {
        restoreChanges(journal_->load());
        journal_->clear();
    } catch (const std::exception&) {
        logger_.notice("host_audio_route", {Platform::Log::pub("recovery_failed", "true")});
    }
    journal_->relinquish();
}

void RemoteAudioOutputIsolation::release() {
    if (!session_) return;
    if (ownsJournal_) {
        restoreChanges(changes_);
        changes_.clear();
        try {
            journal_->clear();
        } catch (const std::exception&) {
        }
        journal_->relinquish();
    }
    ownsJournal_ = false;
    session_.reset();
    logger_.notice("host_audio_route", {Platform::Log::pub("released", "true")});
    state_ = "idle";
}

// Ownership is kept, so the later release() tries the clear again and relinquishes.
void RemoteAudioOutputIsolation::journalFailed() {
    restoreChanges(changes_);
    changes_.clear();
    try {
        journal_->clear();
    } catch (const std::exception&) {
    }
    state_ = "journal_failed";
}

void RemoteAudioOutputIsolation::apply(const std::optional<Platform::UUID>& session, bool playbackReady, bool wanted) {
    if (!session || !wanted) {
        release();
        return;
    }
    // A repeated call for the running session only checks which changes still stand, whatever
    // playbackReady says. A value that no longer equals after is dropped from the list and the
    // journal, so neither release() nor a later recovery overwrites it.
    if (session_ && *session_ == *session) {
        std::vector<RemoteAudioOutputChange> kept;
        for (auto& c : changes_) {
            auto current = hardware_->currentValue(c);
            if (current && *current == c.after) kept.push_back(c);
        }
        if (kept.size() != changes_.size()) {
            changes_ = kept;
            try {
                journal_->write(changes_);
            } catch (const std::exception&) {
            }
            state_ = "user_route_preserved";
        }
        return;
    }
    release();
    if (!playbackReady) return;

    // Set before the acquire, since release() returns early without a session and could not take
    // the state back from busy to idle.
    session_ = session;
    if (!journal_->acquire()) {
        state_ = "busy";
        return;
    }
    ownsJournal_ = true;
    try {
        // Undo what an earlier owner left first; otherwise the readings below would take its
        // rerouted output for the user's own.
        restoreChanges(journal_->load());
        journal_->clear();
    } catch (const std::exception&) {
        journalFailed();
        return;
    }

    std::vector<std::pair<Kind, std::string>> bluetooth;
    for (Kind kind : {Kind::output, Kind::system}) {
        auto uid = hardware_->currentValue(RemoteAudioOutputChange{kind, std::nullopt, "", ""});
        if (uid && hardware_->isBluetoothOutput(*uid)) bluetooth.emplace_back(kind, *uid);
    }
    if (bluetooth.empty()) {
        state_ = "no_bluetooth_output";
        return;
    }
    auto local = hardware_->localOutputUID();
    if (!local) {
        state_ = "no_local_output";
        return;
    }
    std::vector<RemoteAudioOutputChange> list;
    auto mute = hardware_->currentValue(RemoteAudioOutputChange{Kind::mute, *local, "", ""});
    // Only an unmuted device gets a mute entry. One already at 1 is left out, so release() does
    // not unmute it; any other reading counts as unavailable.
    if (mute && *mute == "0") list.push_back({Kind::mute, *local, "0", "1"});
    else if (!mute || *mute != "1") {
        state_ = "local_mute_unavailable";
        return;
    }
    for (auto& [kind, uid] : bluetooth) list.push_back({kind, std::nullopt, uid, *local});

    try {
        // Written before the hardware is touched: should the process die midway, recovery finds
        // the whole plan and skips entries whose value never reached after.
        journal_->write(list);
    } catch (const std::exception&) {
        journalFailed();
        return;
    }
    changes_ = list;
    for (auto& c : list) {
        // Each step needs the old value still in place, a successful write and a reading that
        // confirms it. On failure the whole list can go to restoreChanges, which passes over steps
        // not yet made.
        bool ok = hardware_->currentValue(c) == std::optional<std::string>(c.before) && hardware_->setValue(c, c.after) &&
                  hardware_->currentValue(c) == std::optional<std::string>(c.after);
        if (!ok) {
            state_ = "route_change_failed";
            restoreChanges(changes_);
            changes_.clear();
            try {
                journal_->clear();
            } catch (const std::exception&) {
                journalFailed();
            }
            return;
        }
    }
    state_ = "bluetooth_output_released";
    logger_.notice("host_audio_route", {Platform::Log::pub("acquired", "true")});
}

std::optional<std::string> RemoteAudioOutputIsolation::noticeText() const {
    if (state_ == "no_local_output" || state_ == "local_mute_unavailable" || state_ == "busy" || state_ == "route_change_failed" ||
        state_ == "journal_failed")
        return Platform::localized(noticeKey);
    return std::nullopt;
}

// ---- coordinator ----

std::shared_ptr<RemoteAudioOutputCoordinator> RemoteAudioOutputCoordinator::create(std::shared_ptr<RemoteAudioOutputIsolation> isolation) {
    return std::shared_ptr<RemoteAudioOutputCoordinator>(new RemoteAudioOutputCoordinator(std::move(isolation)));
}

RemoteAudioOutputCoordinator::RemoteAudioOutputCoordinator(std::shared_ptr<RemoteAudioOutputIsolation> isolation)
    : worker_(std::make_shared<Platform::DispatchQueue>("Zorvik.audio.route")), isolation_(std::move(isolation)) {}

void RemoteAudioOutputCoordinator::clearNotice() {
    if (!notice_) return;
    notice_.reset();
    if (onNoticeChanged) onNoticeChanged();
}

void RemoteAudioOutputCoordinator::request(const std::optional<Platform::UUID>& session, bool playbackReady, bool wanted) {
    if (!session || !wanted) {
        restore();
        return;
    }
    Request next{*session, playbackReady};
    // The running job already carries this wish. When idle, the same request does start a job,
    // which lets apply() check the route again.
    if (desired_ == next && busy_) return;
    std::optional<Platform::UUID> previousSession;
    if (desired_) previousSession = desired_->session;
    if (desired_ != next) {
        ++revision_;
        desired_ = next;
    }
    if (previousSession != *session) clearNotice();
    pending_ = true;
    startNextJob();
}

void RemoteAudioOutputCoordinator::restore() {
    if (!desired_ && !busy_ && !pending_) return;
    ++revision_;
    desired_.reset();
    clearNotice();
    restoreFirst_ = true;
    pending_ = true;
    startNextJob();
}

void RemoteAudioOutputCoordinator::scheduleRecovery() {
    recoverFirst_ = true;
    pending_ = true;
    startNextJob();
}

void RemoteAudioOutputCoordinator::startNextJob() {
    if (!pending_ || busy_) return;
    auto desired = desired_;
    auto revision = revision_;
    bool restoreFirst = restoreFirst_, recoverFirst = recoverFirst_;
    // The job takes a snapshot and the flags are reset, so calls made while it runs collect into
    // one further job.
    pending_ = restoreFirst_ = recoverFirst_ = false;
    busy_ = true;
    ++jobsStarted_;
    std::weak_ptr<RemoteAudioOutputCoordinator> weak = weak_from_this();
    auto isolation = isolation_;
    auto logger = logger_;
    // The job holds the isolation itself but the coordinator only weakly: the work finishes even
    // if the coordinator is gone, and just the publishing is dropped.
    worker_->async([weak, isolation, logger, desired, revision, restoreFirst, recoverFirst] {
        double t0 = Platform::uptimeSeconds();
        if (recoverFirst) isolation->recover();
        if (restoreFirst) isolation->release();
        if (desired) isolation->apply(desired->session, desired->playbackReady, true);
        auto text = isolation->noticeText();
        double ms = (Platform::uptimeSeconds() - t0) * 1000;
        if (ms >= 50) logger.notice("host_audio_route", {Platform::Log::pub("slow_operation_ms", ms)});
        Platform::MainActor::post([weak, revision, text] {
            auto self = weak.lock();
            if (!self) return;
            self->busy_ = false;
            // A newer wish has raised revision_, so this job's text is outdated and not shown.
            if (revision == self->revision_ && text != self->notice_) {
                self->notice_ = text;
                if (self->onNoticeChanged) self->onNoticeChanged();
            }
            self->startNextJob();
        });
    });
}

} // namespace Kaldrevian
