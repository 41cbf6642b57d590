#include "Zorvik/SessionCheck.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "Zorvik/TypedKeys.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Zorvik {

using namespace Kaldrevian;

namespace {

void say(const std::string& text) {
    std::printf("viewer: %s\n", text.c_str());
    std::fflush(stdout);
}

double now() { return Platform::uptimeSeconds(); }
std::uint64_t wallMS() { return std::uint64_t(Platform::wallMilliseconds()); }

// How long a connection may take to show its first frame: counted from the
// start of its latest peer when that came later (a slow sign-in, approval or
// reconnect on a loaded machine is progress, not the picture's time), never
// longer than the ceiling from the start. And the session's length with checks
// when no --seconds is given.
constexpr double firstFrameLimit = 60, firstFrameCeiling = 180;
constexpr double checkSessionSeconds = 15;
// The checks' script, in seconds after the first frame with the host's ready record.
constexpr double pointerStart = 0.3, pointerEvery = 0.4;
constexpr int pointerTrials = 6;
constexpr double clickAt = 2.6, typeAt = 2.9, returnAt = 3.2, copyAt = 3.6;
// The checks need this long after the first frame, whatever --seconds says.
constexpr double checksNeed = 7;
// How much longer a session may run for checks whose results are still on their way (a loaded machine):
// the session ends as soon as they are in, so this is only the ceiling.
constexpr double checksGrace = 30;
// At most this long after the first frame the session waits for its file transfers.
constexpr double filesLimit = 60;
// Capitals, every shifted symbol of a US layout, and a Control chord: the
// scratch word before it is erased with Control+U as a terminal erases it.
const std::string typedLine = "Hello ABC !@#$%^&*()_+{}|:\"<>?~ from the viewer";
const std::string typedScratch = "junk";
const std::string typedKeys = typedScratch + "\x15" + typedLine;
// The printable characters the host's window counts.
const std::size_t typedPrintable = typedScratch.size() + typedLine.size();
// A pointer position counts as seen within this many pixels of its target.
constexpr int pointerSlack = 3;
constexpr std::uint16_t returnKey = 36;
// The tone must play here this long for the sound to count as arrived.
constexpr double minimumSoundSeconds = 1;

double processCPUSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string ms(std::optional<double> v) { return v ? fmt::format("{:.0f} ms", *v) : std::string("—"); }

} // namespace

SessionCheck::SessionCheck(std::shared_ptr<MacAssistanceViewer> viewer, std::shared_ptr<ViewerFrames> frames, Options options)
    : viewer_(std::move(viewer)), frames_(std::move(frames)), options_(std::move(options)) {}

SessionCheck::~SessionCheck() {
    if (stampLog_) std::fclose(stampLog_);
}

std::optional<double> SessionCheck::percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void SessionCheck::begin() {
    startedAt_ = now();
    std::weak_ptr<SessionCheck> weak = weak_from_this();
    observation_ = viewer_->changes.observe([weak] {
        if (auto s = weak.lock()) s->statusChanged();
    });
    if (options_.clipboardDisplay) {
        clipboard_ = Platform::X11::Clipboard::open(options_.clipboardDisplay, [weak](const std::string& text) {
            Platform::MainActor::post([weak, text] {
                if (auto s = weak.lock()) s->localClipboardChanged(text);
            });
        });
        if (options_.runChecks)
            otherApp_ = Platform::X11::Clipboard::open(options_.clipboardDisplay, [weak](const std::string& text) {
                Platform::MainActor::post([weak, text] {
                    auto s = weak.lock();
                    if (s && s->clipboardFromHost_ && text == *s->clipboardFromHost_) s->otherAppSawHostText_ = true;
                });
            });
    }
    if (!clipboard_) say("no X display for the clipboard: clipboard text is not shared");
    if (options_.stampLog) {
        stampLog_ = std::fopen(options_.stampLog->c_str(), "w");
        if (!stampLog_) say("no frame stamps can be written to " + *options_.stampLog + ": " + std::strerror(errno));
    }
    if (!options_.seconds && options_.runChecks) options_.seconds = checkSessionSeconds;
    const std::string nonce = Platform::hexString(Platform::Crypto::randomBytes(4));
    viewerText_ = "copied on the viewer " + nonce;
    hostText_ = "typed on the host: " + typedLine;
    // The Windows form of the checks listens too: the PC's tone is the sound row.
    if (options_.expectTone) {
        sound_ = SoundListener::open(*options_.expectTone, soundUnavailable_);
        if (!sound_) say("no sound output to listen to: " + soundUnavailable_);
    }
}

void SessionCheck::asked() {
    asked_ = true;
    statusChanged();
}

void SessionCheck::leaveChecks() {
    options_.runChecks = false;
    otherApp_.reset();
}

bool SessionCheck::soundRow() {
    auto row = [](const char* label, const std::string& value) { std::printf("  %-26s %s\n", label, value.c_str()); };
    std::optional<SoundListener::Heard> heard;
    if (sound_) heard = sound_->heard();
    const bool arrived = heard && heard->seconds >= minimumSoundSeconds;
    if (!options_.expectTone) row("sound, host to viewer", "not checked (no sound in this session)");
    else if (!sound_) row("sound, host to viewer", "not heard: " + soundUnavailable_);
    else
        row("sound, host to viewer",
            fmt::format("{} (the desktop's {} Hz tone in this computer's output for {:.1f} of {:.1f} s{})",
                        arrived ? "arrived" : "did not arrive", *options_.expectTone, heard->seconds, heard->listened,
                        heard->levelDBFS ? fmt::format(", {:.0f} dBFS", *heard->levelDBFS) : std::string()));
    return arrived;
}

bool SessionCheck::soundPending() const {
    if (!options_.expectTone || !sound_ || sound_->heard().seconds >= minimumSoundSeconds) return false;
    return !endAt_ || now() < *endAt_;
}

void SessionCheck::statusChanged() {
    const std::string status = viewer_->status.get();
    if (asked_ && status != lastStatus_) {
        lastStatus_ = status;
        say("status: " + status);
    }
    // The number the host's person compares, once per value.
    const std::string number = viewer_->transport ? viewer_->transport->confirmationCode.get() : std::string();
    if (number != confirmationSaid_) {
        confirmationSaid_ = number;
        if (!number.empty())
            say("confirmation number " + number + ": the host shows the same number when it asks to approve this viewer");
    }
    // Each new diagnosis once; one that goes and comes back is said again.
    const auto diagnosis = viewer_->connectionDiagnosis.get();
    if (diagnosis != diagnosisSaid_) {
        diagnosisSaid_ = diagnosis;
        if (diagnosis) say("diagnosis " + *diagnosis);
    }
    // The session-end message, as the window shows it, line by line.
    const auto notice = viewer_->connectionNotice.get();
    if (notice != noticeSaid_) {
        noticeSaid_ = notice;
        if (notice) {
            std::size_t from = 0;
            while (from <= notice->size()) {
                const std::size_t end = std::min(notice->find('\n', from), notice->size());
                if (end > from) say("notice: " + notice->substr(from, end - from));
                from = end + 1;
            }
            // The counters behind a failure: with the statistics only.
            if (options_.stats && viewer_->connectionFailureDetail) {
                const std::string& detail = *viewer_->connectionFailureDetail;
                for (std::size_t at = 0; at <= detail.size();) {
                    const std::size_t end = std::min(detail.find('\n', at), detail.size());
                    if (end > at) say("failure detail: " + detail.substr(at, end - at));
                    at = end + 1;
                }
            }
        }
    }
}

void SessionCheck::wire(const std::shared_ptr<NativePeer>& peer) {
    wired_ = peer;
    connectedAt_ = now();
    // Kept: the viewer's own handler may end (and forget) the session before this one runs.
    if (viewer_->session) sessionID_ = viewer_->session->sessionID;
    std::weak_ptr<SessionCheck> weak = weak_from_this();
    auto frames = frames_;
    auto tap = [frames](const std::shared_ptr<NativePeer::RemoteVideoTrack>& track) {
        track->setFrameTap([frames](const Platform::WebRTC::VideoFrameView& f) { frames->deliver(f); });
    };
    // The viewer's own handlers first, then this command's.
    auto video = peer->onVideoTrack;
    peer->onVideoTrack = [video, tap](std::shared_ptr<NativePeer::RemoteVideoTrack> track) {
        if (video) video(track);
        tap(track);
    };
    if (auto track = peer->remoteVideoTrack()) tap(track);
    // The own stream's pictures, as its display shows them, and their bytes.
    viewer_->renderer->zorvikStreamDisplay->layer->onPicture = [frames](const Platform::Video::PixelBufferRef& picture) {
        if (picture) frames->deliver(*picture);
    };
    viewer_->renderer->zorvikStreamDisplay->layer->onPictureStages = [link = linkStages_, stages = viewerStages_](
                                                                          const Platform::Video::PixelBufferRef&,
                                                                          const SampleBufferLayer::PictureStages& s) {
        link->record({s.sent, s.received});
        stages->record({s.received, s.decoded, s.presented});
    };
    auto streamVideo = peer->onZorvikStreamVideo;
    peer->onZorvikStreamVideo = [streamVideo, frames, bytes = streamBytes_](const ZorvikStreamVideoFrame& f, const std::string& track) {
        if (frames->frames() > 0) *bytes += f.bytes.size();
        if (streamVideo) streamVideo(f, track);
    };
    if (peer->zorvikStreamMode()) {
        switch (peer->zorvikStreamTransport()) {
        case ZorvikStreamTransport::tcp: transport_ = ", own stream over TCP (TLS 1.3), HEVC"; break;
        case ZorvikStreamTransport::udp: transport_ = ", own stream over UDP (DTLS), HEVC"; break;
        case ZorvikStreamTransport::webRTC: transport_ = ", own stream over WebRTC data channels, HEVC"; break;
        }
    }
    auto control = peer->onControl;
    peer->onControl = [control, weak](const ControlMessage& m, bool fast) {
        if (control) control(m, fast);
        if (auto s = weak.lock()) s->control(m);
    };
    auto metrics = peer->onMetrics;
    peer->onMetrics = [metrics, weak](const StreamMetrics& m) {
        if (metrics) metrics(m);
        auto s = weak.lock();
        if (!s) return;
        s->metrics_ = m;
        if (m.mbps && s->videoAt_) s->mbps_.push_back(*m.mbps);
        if (s->videoAt_) s->rateSamples_.push_back({std::uint64_t(Platform::wallMilliseconds()), *s->streamBytes_, m.mbps});
        if (s->options_.stats) {
            // The own stream's statistics carry no rate: this viewer's own count of
            // new frames and picture bytes since the last report stands in.
            StreamMetrics shown = m;
            const double t = now();
            const auto frames = s->frames_->frames();
            const std::uint64_t bytes = *s->streamBytes_;
            if (s->lastStatsAt_ && t > *s->lastStatsAt_) {
                const double span = t - *s->lastStatsAt_;
                if (!shown.fps) shown.fps = double(frames - s->statsFrames_) / span;
                if (!shown.mbps && bytes > s->statsBytes_) shown.mbps = double(bytes - s->statsBytes_) * 8 / span / 1e6;
            }
            s->lastStatsAt_ = t;
            s->statsFrames_ = frames;
            s->statsBytes_ = bytes;
            std::string text = shown.overlayText();
            if (s->options_.showStatistics) s->options_.showStatistics(text);
            for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 8) text.replace(at, 1, "\n stats  ");
            std::printf("stats  %s\n", text.c_str());
            std::fflush(stdout);
        }
    };
    say("connected: data channels open");
}

void SessionCheck::control(const ControlMessage& m) {
    if (auto r = m.get<ControlMessage::Ready>()) {
        ready_ = r->_0;
        // Said once, and again only when what it says changes (the host repeats its ready record).
        const std::string text = fmt::format("host ready: display {}x{}, control {}, clipboard {}", r->_0.geometry.pixelWidth,
                                             r->_0.geometry.pixelHeight, r->_0.capabilities.control ? "allowed" : "not allowed",
                                             r->_0.capabilities.clipboard ? "shared" : "not shared");
        if (text != readySaid_) say(text);
        readySaid_ = text;
    } else if (auto t = m.get<ControlMessage::ClipboardText>()) {
        // The host sends its text when something is copied there; it becomes this computer's.
        if (!clipboardOffered()) return;
        clipboardFromHost_ = t->_1;
        if (!hostClipboardAt_ && t->_1 == hostText_) hostClipboardAt_ = now();
        lastClipboardIn_ = t->_1;
        if (clipboard_) clipboard_->setText(t->_1);
        say("clipboard text from the host: \"" + t->_1 + "\"");
    } else if (auto e = m.get<ControlMessage::SessionEnded>()) {
        if (sessionID_ && e->_0 == *sessionID_) {
            hostEnded_ = true;
            if (!ending_) say("the host ended the session");
        }
    }
}

bool SessionCheck::sendInput(InputEvent e, bool pointerChannel) {
    auto peer = viewer_->currentPeer();
    if (!peer || !viewer_->session || !ready_) return false;
    e.sessionID = viewer_->session->sessionID;
    e.epoch = ready_->geometry.epoch;
    e.sequence = ++viewer_->sequence;
    // On the host's clock, as the viewer's own input: a viewer whose wall
    // clock is off by seconds would have every event refused otherwise.
    e.createdAtMS = peer->inputTimestampMS(viewer_->clockOffsetMS);
    return peer->sendControl(ControlMessage{ControlMessage::Input{e}}, pointerChannel ? "pointer-fast" : "control-reliable");
}

void SessionCheck::localClipboardChanged(const std::string& text) {
    if (lastClipboardIn_ && text == *lastClipboardIn_) return; // what the host just sent
    auto peer = viewer_->currentPeer();
    if (!peer || !viewer_->session || !ready_ || !ready_->capabilities.clipboard) return;
    if (peer->sendControl(ControlMessage{ControlMessage::ClipboardText{viewer_->session->sessionID, text}}, "clipboard"))
        say("clipboard text to the host (" + std::to_string(text.size()) + " bytes)");
}

void SessionCheck::runChecks(double t) {
    if (!ready_) return;
    t -= scriptDelay_;
    if (nextTrial_ < std::size_t(pointerTrials) && t >= pointerStart + pointerEvery * double(nextTrial_)) {
        PointerTrial trial;
        trial.x = 0.15 + 0.12 * double(nextTrial_);
        trial.y = 0.45 + 0.08 * double(nextTrial_ % 3);
        InputEvent e;
        e.kind = InputKind::mouseMove;
        e.point = NormalizedPoint{trial.x, trial.y};
        trial.sentAtMS = wallMS();
        const bool sent = options_.localInput ? options_.localInput->move(trial.x, trial.y) : sendInput(e, true);
        if (sent) trials_.push_back(trial);
        if (sent || !options_.localInput) {
            ++nextTrial_;
        } else {
            // The window gives input once its picture is shown and control granted: the script waits for that.
            const double late = t - (pointerStart + pointerEvery * double(nextTrial_));
            scriptDelay_ += late;
            if (endAt_) *endAt_ += late;
        }
    }
    if (!clicked_ && t >= clickAt && (!options_.localInput || options_.localInput->click(0.5, 0.8))) {
        clicked_ = true;
        InputEvent e;
        e.kind = InputKind::leftClick;
        e.point = NormalizedPoint{0.5, 0.8};
        e.clickCount = 1;
        if (!options_.localInput) sendInput(e, false);
        if (auto latest = frames_->latest()) typedBefore_ = latest->stamp.typedCount;
    }
    // Keys sent while control is paused (the host changing its display) carry the old picture's epoch and are
    // dropped there: the line waits for control, as the window's keys do.
    if (!typed_ && clicked_ && t >= typeAt && (options_.localInput || viewer_->canControl.get())) {
        typed_ = true;
        if (options_.localInput && !options_.localInput->type(typedKeys)) {
            typed_ = false; // no keyboard focus yet
            return;
        }
        bool sent = bool(options_.localInput);
        if (!options_.localInput) {
            // The keys as the window would send them: each with the modifiers held for it.
            sent = true;
            for (const auto& k : keysForText(typedKeys).value_or(std::vector<TypedKey>{})) {
                std::uint64_t held = 0;
                for (auto m : k.modifiers) held |= m == shiftKey ? KeyModifiers::shift : KeyModifiers::control;
                for (auto kind : {InputKind::keyDown, InputKind::keyUp}) {
                    InputEvent e;
                    e.kind = kind;
                    e.keyCode = k.key;
                    e.modifiers = KeyModifiers{held};
                    sent = sendInput(e, false) && sent;
                }
            }
        }
        if (sent)
            say("typed \"" + typedScratch + "\", Control+U and \"" + typedLine + "\" into the host's window" +
                (options_.localInput ? " (keys pressed in the viewer's window)" : ""));
    }
    if (!returned_ && typed_ && t >= returnAt) {
        returned_ = true;
        if (options_.localInput) {
            options_.localInput->pressReturn();
            return;
        }
        InputEvent down;
        down.kind = InputKind::keyDown;
        down.keyCode = returnKey;
        sendInput(down, false);
        InputEvent up;
        up.kind = InputKind::keyUp;
        up.keyCode = returnKey;
        sendInput(up, false);
    }
    // Another program copies only once the host's text is this computer's clipboard: two
    // owners taking the clipboard at one moment leave either one's text.
    if (!copied_ && t >= copyAt && hostClipboardAt_ && now() - *hostClipboardAt_ >= 0.5) {
        copied_ = true;
        copiedAtMS_ = wallMS();
        if (otherApp_) {
            // Another program copies text on the viewer's computer; the viewer passes it on.
            otherApp_->setText(viewerText_);
            say("another program copied \"" + viewerText_ + "\" on the viewer's computer");
        } else {
            localClipboardChanged(viewerText_);
        }
    }
}

void SessionCheck::evaluateTrials() {
    if (!ready_) return;
    const auto readings = frames_->readings();
    const double w = double(ready_->geometry.pixelWidth), h = double(ready_->geometry.pixelHeight);
    for (auto& trial : trials_) {
        if (trial.roundTripMS) continue;
        // The stamp's pointer is a share of the host's screen; the slack is in picture pixels.
        const double units = FrameStamp::pointerUnits;
        const int ex = int(trial.x * units), ey = int(trial.y * units);
        const int sx = int(std::ceil(pointerSlack * units / w)), sy = int(std::ceil(pointerSlack * units / h));
        for (const auto& r : readings) {
            if (r.decodedAtMS < trial.sentAtMS) continue;
            if (std::abs(int(r.stamp.pointerX) - ex) <= sx && std::abs(int(r.stamp.pointerY) - ey) <= sy) {
                trial.roundTripMS = double(r.decodedAtMS - trial.sentAtMS);
                break;
            }
        }
    }
}

bool SessionCheck::tick(bool stopRequested) {
    const double t = now();
    auto peer = viewer_->currentPeer();
    if (peer && wired_.lock() != peer) wire(peer);
    if (!videoAt_ && frames_->frames() > 0) {
        videoAt_ = t;
        videoAtMS_ = frames_->firstFrameAtMS();
        cpuAtVideo_ = processCPUSeconds();
        auto [w, h] = frames_->size();
        say(fmt::format("first frame {}x{}, {:.2f} s after the viewer asked", w, h, t - startedAt_));
        if (sound_) sound_->restart();
        if (options_.seconds) endAt_ = t + (options_.runChecks ? std::max(*options_.seconds, checksNeed) : *options_.seconds);
    }
    if (videoAt_ && options_.runChecks) runChecks(t - *videoAt_);
    if (options_.runChecks) evaluateTrials();
    logStamps();
    // A script that acts once the checks are through (stops the host, cuts the path) waits for this line.
    if (options_.runChecks && !settledSaid_ && returned_ && checksSettled()) {
        settledSaid_ = true;
        say("the checks' results are in");
    }

    if (!ending_) {
        std::optional<std::string> why;
        // A script that has seen what it waited for ends the session as its time would.
        std::error_code noFile;
        const bool endFileThere = endAt_ && options_.endFile && std::filesystem::exists(*options_.endFile, noFile);
        if (stopRequested) why = "told to stop";
        else if (hostEnded_) why = "the host ended the session";
        else if (endAt_ && (t >= *endAt_ || endFileThere) &&
                 (!options_.runChecks || ((checksSettled() || t >= *endAt_ + checksGrace) &&
                                          (!options_.filesDone || options_.filesDone() || t >= *videoAt_ + filesLimit))))
            why = t >= *endAt_ ? "the session's time is up" : "its end file is there";
        else if (!videoAt_ && (t - std::max(startedAt_, connectedAt_.value_or(startedAt_)) > firstFrameLimit ||
                               t - startedAt_ > firstFrameCeiling)) {
            failed_ = true;
            failure_ = fmt::format("no picture within {:.0f} s", std::floor(t - startedAt_));
            why = failure_;
        } else if (wired_.lock() == nullptr && connectedAt_) {
            failed_ = true;
            connectionLost_ = true;
            failure_ = "the connection ended";
            why = failure_;
        } else if (!connectedAt_ && !viewer_->connection && !viewer_->session && t - startedAt_ > 3 &&
                   viewer_->connectionNotice.get()) {
            failed_ = true;
            failure_ = connectFailure();
            why = failure_;
        }
        if (why) {
            ending_ = true;
            endingSince_ = t;
            cpuAtEnd_ = processCPUSeconds();
            if (options_.screenshot) {
                const bool saved = options_.saveScreenshot ? options_.saveScreenshot(*options_.screenshot)
                                                           : frames_->savePicture(*options_.screenshot);
                if (saved) screenshotPath_ = *options_.screenshot;
                else say("no picture could be saved to " + *options_.screenshot);
            }
            say("ending the session: " + *why);
            if (!hostEnded_ && viewer_->presented.get()) viewer_->disconnect();
        }
        return false;
    }
    // The end is announced; the viewer's grace or the host's answer finishes it.
    return !viewer_->presented.get() || t - *endingSince_ > 5;
}

// What failed, in a sentence, with what the service said behind it.
std::string SessionCheck::connectFailure() const {
    const auto& transport = viewer_->transport;
    if (transport && transport->hostRefusal) {
        if (*transport->hostRefusal == "host_busy")
            return "the host is busy with another viewer: ask again with the same code when that session has ended";
        return fmt::format("the host is still ending the last session: try again in {} s", transport->retryAfterSeconds.value_or(15));
    }
    if (transport && transport->codeAccessFailure) {
        const std::string& said = *transport->codeAccessFailure;
        if (transport->codeServiceUnreachable)
            return "cannot reach the code service at " + options_.codeService + " (" + said + ")";
        if (said.ends_with(" code_not_found"))
            return "no host has this code: check the code the host printed (the code service answered " + said + ")";
        return "the code service refused the request (it answered " + said + ")";
    }
    return "the connection failed: " + viewer_->connectionNotice.get().value_or("no reason given");
}

bool SessionCheck::checksSettled() const {
    bool trip = false;
    for (const auto& trial : trials_) trip = trip || trial.roundTripMS.has_value();
    std::uint16_t typed = 0;
    bool clipboardArrived = false;
    for (const auto& r : frames_->readings()) {
        if (r.decodedAtMS >= copiedAtMS_ && copiedAtMS_ && (r.stamp.flags & FrameStamp::clipboardReceived)) clipboardArrived = true;
        typed = std::max<std::uint16_t>(typed, std::uint16_t(r.stamp.typedCount - typedBefore_));
    }
    return trip && typed >= typedPrintable &&
           (!clipboardOffered() || (clipboardArrived && hostClipboardAt_));
}

void SessionCheck::logStamps() {
    if (!stampLog_) return;
    const auto readings = frames_->readings();
    if (readings.size() <= stampsLogged_) return;
    for (; stampsLogged_ < readings.size(); ++stampsLogged_) {
        const auto& r = readings[stampsLogged_];
        std::fprintf(stampLog_, "%llu %u %llu\n", static_cast<unsigned long long>(r.decodedAtMS), unsigned(r.stamp.frame),
                     static_cast<unsigned long long>(r.stamp.wallMS));
    }
    std::fflush(stampLog_);
}

// The viewer's half of the own stream's stages; the host prints its own half
// (capture, submit, encoded, sent) on its clock.
std::string SessionCheck::frameStagesRow() const {
    const auto viewer = viewerStages_->describe({"received", "decoded", "presented"});
    if (viewer.empty()) return "no own-stream picture shown";
    const auto link = linkStages_->describe({"sent", "received"});
    // The UDP path's offer carries no frame timing: no estimate of the host's clock.
    if (link.empty())
        return fmt::format("sent→received — (no estimate of the host's clock on this path), {} (medians of {} frames, the viewer's clock)",
                           viewer, viewerStages_->frames());
    return fmt::format("{}, {} (medians of {} frames, the viewer's clock; sent by the stream's estimate of the host's clock)", link,
                       viewer, viewerStages_->frames());
}

bool SessionCheck::clipboardOffered() const { return ready_ && ready_->capabilities.clipboard; }

// What the picture cost once nothing new came: from 2 s after the last new
// frame to the end, WebRTC's reported rates or the own stream's bytes.
std::string SessionCheck::restRateRow(std::uint64_t endMS) const {
    const auto last = frames_->lastFrameAtMS();
    if (!last || endMS < *last + 4000) return "— (no 2 s without a new picture after the first 2 s of a rest)";
    const std::uint64_t from = *last + 2000;
    std::vector<RateSample> inside;
    for (const auto& r : rateSamples_)
        if (r.atMS >= from && r.atMS <= endMS) inside.push_back(r);
    const double seconds = double(endMS - from) / 1000;
    std::optional<double> mbps;
    std::vector<double> reported;
    for (const auto& r : inside)
        if (r.mbps) reported.push_back(*r.mbps);
    if (!reported.empty()) {
        double sum = 0;
        for (double v : reported) sum += v;
        mbps = sum / double(reported.size());
    } else if (inside.size() >= 2 && inside.back().atMS > inside.front().atMS) {
        mbps = double(inside.back().bytes - inside.front().bytes) * 8 / (double(inside.back().atMS - inside.front().atMS) / 1000) / 1e6;
    }
    if (!mbps) return "— (no statistics report in the rest)";
    return fmt::format("{:.3f} Mbit/s over the last {:.1f} s, from 2 s after the last new frame", *mbps, seconds);
}

int SessionCheck::finish() {
    const double end = endingSince_.value_or(now());
    const auto readings = frames_->readings();
    std::vector<double> latencies;
    // Steady state: from a second after the first frame (the first key frame and the
    // receive buffer's start are the time to first frame's part).
    const std::uint64_t steadyFrom = videoAtMS_.value_or(0) + 1000;
    for (const auto& r : readings) {
        if (r.decodedAtMS < steadyFrom) continue;
        const double l = double(std::int64_t(r.decodedAtMS) - std::int64_t(r.stamp.wallMS));
        if (l >= 0 && l < 10'000) latencies.push_back(l);
    }
    const auto frames = frames_->frames();
    double shown = videoAt_ ? std::max(0.001, end - *videoAt_) : 0;
    // A lost peer leaves a frozen picture until the loss is noticed: the
    // picture came only until its last new frame.
    std::optional<double> frozen;
    if (connectionLost_ && videoAtMS_)
        if (auto last = frames_->lastFrameAtMS(); last && *last >= *videoAtMS_) {
            const double until = std::max(0.001, double(*last - *videoAtMS_) / 1000);
            if (until < shown) frozen = shown - until;
            shown = until;
        }
    std::string path = "—";
    if (metrics_) {
        path = (metrics_->connectionType == "Direct" ? std::string("direct") : metrics_->connectionType) + transport_ +
               (metrics_->codec != "—" ? ", " + metrics_->codec : std::string());
    }
    double mbps = 0;
    for (double v : mbps_) mbps += v;
    if (!mbps_.empty()) mbps /= double(mbps_.size());
    // The own stream's statistics carry no rate: its picture bytes over the time shown.
    if (mbps_.empty() && *streamBytes_ > 0 && shown > 0) {
        mbps = double(*streamBytes_) * 8 / shown / 1e6;
        mbps_.push_back(mbps);
    }

    std::printf("\nSession summary\n");
    auto row = [](const char* label, const std::string& value) { std::printf("  %-26s %s\n", label, value.c_str()); };
    row("connection path", path);
    row("time to first frame", videoAt_ ? fmt::format("{:.2f} s after the viewer asked", *videoAt_ - startedAt_) : "no frame");
    // A first frame that came only once the session was ending showed no picture
    // over any time: no rate, and no CPU share of a negative span.
    const bool pictureBeforeEnd = videoAt_ && *videoAt_ < end;
    row("frames shown", videoAt_ && !pictureBeforeEnd ? std::string("none before the session began to end")
                        : videoAt_ ? fmt::format("{:.1f} per second ({} frames in {:.1f} s{})", double(frames) / shown, frames, shown,
                                               frozen ? fmt::format("; then no new frame for {:.1f} s until the loss was noticed", *frozen) : "")
                                 : "none");
    if (pictureBeforeEnd)
        if (auto gap = frames_->longestGapMS()) {
            row("longest picture gap", fmt::format("{} ms between two new frames (from 1 s after the first)", *gap));
            const auto freezes = frames_->freezes();
            row("frozen picture", fmt::format("{:.2f} s in {} freezes (gaps of 3 times the last 30 gaps' average and 150 ms over it)",
                                              double(freezes.frozenMS()) / 1000, freezes.count()));
            // No new picture because the host's screen did not change is no freeze.
            row("still picture", fmt::format("{:.2f} s in {} gaps over that bar with nothing new drawn on the host's screen",
                                             double(freezes.stillMS()) / 1000, freezes.stillCount()));
        }
    row("bit rate", mbps_.empty() ? "—" : fmt::format("{:.2f} Mbit/s on average", mbps));
    if (pictureBeforeEnd) row("bit rate at rest", restRateRow(std::uint64_t(Platform::wallMilliseconds()) - std::uint64_t(std::max(0.0, now() - end) * 1000)));
    if (pictureBeforeEnd && cpuAtEnd_)
        row("viewer CPU", fmt::format("{:.0f}% of one core while the picture came", 100.0 * (*cpuAtEnd_ - cpuAtVideo_) / shown));
    if (transport_.find("own stream") != std::string::npos) row("frame stages", frameStagesRow());
    if (options_.displayFitRow) row("display fit", options_.displayFitRow());
    if (!options_.runChecks) {
        if (screenshotPath_)
            row("screenshot", *screenshotPath_ + (options_.saveScreenshot ? " (the viewer's window)" : " (the last decoded frame)"));
        if (options_.expectTone) soundRow();
        std::fflush(stdout);
        return failed_ ? 1 : 0;
    }
    std::vector<double> trips;
    for (const auto& trial : trials_)
        if (trial.roundTripMS) trips.push_back(*trial.roundTripMS);
    const auto p50 = percentile(latencies, 50), p95 = percentile(latencies, 95);
    row("glass-to-glass latency", p50 ? fmt::format("p50 {}, p95 {} ({} stamped frames read back, from 1 s after the first)", ms(p50), ms(p95),
                                                    latencies.size())
                                      : "no stamped frame read back");
    row("input round trip", trips.empty() ? "no pointer move came back"
                                          : fmt::format("p50 {} ({} of {} pointer moves seen on the host's screen)",
                                                        ms(percentile(trips, 50)), trips.size(), trials_.size()));
    std::uint16_t typed = 0;
    bool clipboardArrived = false;
    for (const auto& r : readings) {
        if (r.decodedAtMS >= copiedAtMS_ && copiedAtMS_ && (r.stamp.flags & FrameStamp::clipboardReceived)) clipboardArrived = true;
        typed = std::max<std::uint16_t>(typed, std::uint16_t(r.stamp.typedCount - typedBefore_));
    }
    const bool typedArrived = typed >= typedPrintable;
    row("typed text", typedArrived ? fmt::format("{} characters reached the host's window", typed)
                                   : fmt::format("only {} of {} characters reached the host's window", typed, typedPrintable));
    const bool offered = clipboardOffered();
    const char* notOffered = "not offered by the host (a code session carries no clipboard)";
    row("clipboard, viewer to host",
        !offered ? notOffered : clipboardArrived ? "arrived (the host's desktop shows it)" : "did not arrive");
    // The host's text counts once it came: another program copying on the host after it (the main command's
    // xclip step) makes a later text the last one.
    const bool hostClipboard = hostClipboardAt_.has_value();
    row("clipboard, host to viewer",
        !offered        ? notOffered
        : hostClipboard ? "arrived (\"" + hostText_ + "\"" +
                              (otherAppSawHostText_ ? ", on the viewer's clipboard)" : ")")
                        : "did not arrive");
    row("screenshot", screenshotPath_ ? *screenshotPath_ + (options_.saveScreenshot ? " (the viewer's window)" : "") : "not saved");
    const bool soundArrived = soundRow();

    std::vector<std::string> missing;
    if (options_.runChecks && options_.fileRows)
        for (const auto& [label, value] : options_.fileRows()) {
            row(label.c_str(), value);
            if (value.starts_with("FAILED: ")) missing.push_back(label + ": " + value.substr(8));
        }
    if (failed_) missing.push_back(failure_);
    if (!videoAt_) missing.push_back("no video");
    if (!p50) missing.push_back("no frame stamp read back");
    if (trips.empty()) missing.push_back("no input round trip");
    if (!typedArrived) missing.push_back("typed text missing");
    if (offered && !clipboardArrived) missing.push_back("no clipboard text from viewer to host");
    if (offered && !hostClipboard) missing.push_back("no clipboard text from host to viewer");
    if (!offered && options_.requireClipboard) missing.push_back("the host offered no clipboard");
    if (options_.screenshot && !screenshotPath_) missing.push_back("no screenshot");
    if (!viewer_->presented.get() && !hostEnded_ && !ending_) missing.push_back("the session did not end cleanly");
    // The sound is reported, not required: in about one session in ten on a
    // loaded machine the host's capture hears only silence (cause not found).
    std::string result = std::string("every step happened") +
                         (options_.expectTone && !soundArrived ? " (but the sound did not arrive)" : "");
    if (!missing.empty()) {
        result = "FAILED: ";
        for (std::size_t i = 0; i < missing.size(); ++i) result += (i ? "; " : "") + missing[i];
    }
    row("result", result);
    std::fflush(stdout);
    return missing.empty() ? 0 : 1;
}

} // namespace Zorvik
