/*
 * Sends the report entries of a JSON lines file to the host one at a time and prints the answer to
 * each. tick() is polled and works on lines_[next_]; next_ moves on only when that entry is
 * answered, so the order of the file is kept. In a Windows session the answer comes from a spawned
 * submitS1Report call, otherwise from a hook on the peer's control messages.
 */
#include "Zorvik/ViewerReports.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/Json.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace Zorvik {

using namespace Kaldrevian;

namespace {

// An answer that has not come in this time will not come.
constexpr double answerLimit = 30;

void say(const std::string& text) {
    std::printf("viewer: %s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace

// The whole file is checked up front: the first bad line throws with its number and no entries are
// returned. Blank lines are skipped but counted, so the number matches the file.
std::vector<ViewerReports::Line> ViewerReports::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<Line> out;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = file.string() + " line " + std::to_string(number);
        Platform::Json::Value v;
        try {
            v = Platform::Json::parse(text);
        } catch (const std::exception& e) {
            throw std::runtime_error(where + " is not JSON: " + e.what());
        }
        // JSON that is not an object leaves all three pointers null and is reported as a bad
        // reportID.
        const auto* id = v.isObject() ? v.find("reportID") : nullptr;
        const auto* sequence = v.isObject() ? v.find("sequence") : nullptr;
        const auto* payload = v.isObject() ? v.find("payload") : nullptr;
        std::optional<UUID> report = id && id->isString() ? UUID::parse(id->asString()) : std::nullopt;
        if (!report) throw std::runtime_error(where + ": \"reportID\" is not a UUID");
        if (!sequence || sequence->kind() != Platform::Json::Value::Kind::int64)
            throw std::runtime_error(where + ": \"sequence\" is not a whole number");
        if (!payload || !(payload->isObject() || payload->isString()))
            throw std::runtime_error(where + ": \"payload\" is neither an object nor a text");
        // A text payload goes as it is; an object is written anew from its parsed value, so its
        // bytes may differ from the file's.
        out.push_back({*report, sequence->asInt64(), payload->isString() ? payload->asString() : Platform::Json::write(*payload)});
    }
    return out;
}

std::shared_ptr<ViewerReports> ViewerReports::make(std::shared_ptr<MacAssistanceViewer> viewer, std::vector<Line> lines) {
    return std::shared_ptr<ViewerReports>(new ViewerReports(std::move(viewer), std::move(lines)));
}

// Must run once per peer: a second call would chain the hook onto itself. The earlier handler is
// kept and called first, and the weak pointer keeps the peer from owning this object.
void ViewerReports::wire(const std::shared_ptr<NativePeer>& peer) {
    wired_ = peer;
    // A new session answers nothing of the old one: its entry goes again.
    inFlight_.reset();
    auto previous = peer->onControl;
    std::weak_ptr<ViewerReports> weak = weak_from_this();
    peer->onControl = [previous, weak](const ControlMessage& m, bool fast) {
        if (previous) previous(m, fast);
        if (auto ack = m.get<ControlMessage::S1ReportAck>())
            if (auto self = weak.lock()) self->answered(ack->_0);
    };
}

// An answer that does not match the entry in flight is ignored, so a repeated one cannot advance
// next_ twice. saved=false also counts as answered.
void ViewerReports::answered(const S1ReportAck& ack) {
    if (!inFlight_ || !ack.answers(*inFlight_)) return;
    say("s1_ack report=" + ack.reportID.uuidString() + " sequence=" + std::to_string(ack.sequence) +
        " saved=" + (ack.saved ? "true" : "false"));
    inFlight_.reset();
    ++next_;
}

// True means finished or failed; an empty list is finished at once. This check also keeps
// lines_[next_] in range below.
bool ViewerReports::tick() {
    if (failed_ || next_ == lines_.size()) return true;
    if (viewer_->windowsController)
        if (const auto& session = viewer_->windowsController->remoteSession())
            if (auto* pc = WindowsRemoteClient::RemoteSession::of(*session)) return tickWindows(pc->windowsViewer());
    auto peer = viewer_->currentPeer();
    if (!peer || !peer->isControlReady() || !viewer_->session) return false;
    const auto epoch = viewer_->geometryEpoch();
    if (!epoch) return false;
    if (wired_.lock() != peer) wire(peer);
    const double now = Platform::uptimeSeconds();
    // The host answers only an entry of its current geometry: one sent just
    // before the geometry changed is dropped there, so it goes again.
    if (inFlight_ && (inFlight_->epoch != *epoch || inFlight_->sessionID != viewer_->session->sessionID)) inFlight_.reset();
    if (inFlight_) {
        // Counted from the latest sending: sent at 100 s, it fails on the first tick after 130 s,
        // and an entry sent again gets the full time.
        if (now - sentAt_ > answerLimit) {
            say("s1_ack report=" + inFlight_->reportID.uuidString() + " sequence=" + std::to_string(inFlight_->sequence) +
                " no answer within 30 s");
            failed_ = true;
            return true;
        }
        return false;
    }
    const Line& line = lines_[next_];
    S1ReportEntry entry{viewer_->session->sessionID, *epoch, line.reportID, line.sequence, line.payload};
    // A refused send leaves inFlight_ empty, so the next tick tries the same line again.
    if (!peer->sendControl(ControlMessage{ControlMessage::S1ReportEntry{entry}}, "control-reliable")) return false;
    inFlight_ = entry;
    sentAt_ = now;
    return false;
}

// windowsOutcome_ has three states: a null pointer means nothing was submitted, an empty optional
// that the call is still running, and a value that it has ended.
bool ViewerReports::tickWindows(WindowsRemoteClient::WindowsViewer& pc) {
    if (windowsOutcome_ && !*windowsOutcome_) return false;
    const Line& line = lines_[next_];
    const std::string which = "s1_ack report=" + line.reportID.uuidString() + " sequence=" + std::to_string(line.sequence);
    if (windowsOutcome_) {
        const int outcome = **windowsOutcome_;
        // Cleared before the outcome is handled, so that the next tick can submit again, the same
        // line after 0 or the following one after 1 or 3.
        windowsOutcome_.reset();
        switch (outcome) {
        case 0: // no session, peer or ready yet: the entry waits for them
            return false;
        case 1:
        case 3:
            say(which + " saved=" + (outcome == 1 ? "true" : "false"));
            ++next_;
            return next_ == lines_.size();
        default:
            say(which + " the PC takes no reports");
            failed_ = true;
            return true;
        }
    }
    if (!pc.readyRecord()) return false;
    windowsOutcome_ = std::make_shared<std::optional<int>>();
    // The coroutine takes its own copy of the line and shares the outcome slot, so it does not
    // depend on this object while it waits.
    auto body = [](std::shared_ptr<WindowsRemoteClient::WindowsViewer> v, Line l,
                   std::shared_ptr<std::optional<int>> out) -> Platform::Task<void> {
        *out = co_await v->submitS1Report(l.reportID, l.sequence, std::move(l.payload));
    };
    // An exception is stored as 3 and so printed as saved=false; with the slot left empty, each
    // later tick would go on waiting.
    Platform::spawn(body(pc.shared_from_this(), line, windowsOutcome_), [out = windowsOutcome_](std::exception_ptr) { *out = 3; });
    return false;
}

} // namespace Zorvik
