#include "Kaldrevian/Peer/PeerStatistics.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Platform/Core/Localization.h"
#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <fmt/format.h>

namespace Kaldrevian {

using Platform::Log;

namespace {

std::string number(std::optional<double> v) { return v ? fmt::format("{:.2f}", *v) : std::string("unknown"); }
std::string cut(std::string s, std::size_t n) {
    // Cut at a character boundary of UTF-8 text.
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    s.resize(i);
    return s;
}
bool isDottedIPv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
std::string peerStatisticsLower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::optional<PeerStatistics::SelectedPair> PeerStatistics::selectedPair(const Report& report) {
    for (const auto& e : report.entries) {
        if (e.type != "transport") continue;
        auto id = e.text("selectedCandidatePairId");
        if (!id) continue;
        SelectedPair s;
        s.pairID = *id;
        s.pair = report.entry(*id);
        if (s.pair) {
            if (auto l = s.pair->text("localCandidateId")) s.local = report.entry(*l);
            if (auto r = s.pair->text("remoteCandidateId")) s.remote = report.entry(*r);
        }
        return s; // the first such transport decides
    }
    return std::nullopt;
}

const PeerStatistics::Entry* PeerStatistics::videoRTPEntry(const Report& report, bool host, const std::optional<std::string>& trackID) {
    const std::string type = host ? "outbound-rtp" : "inbound-rtp";
    std::vector<const Entry*> candidates;
    for (const auto& e : report.entries)
        if (e.type == type && e.text("kind") == "video") candidates.push_back(&e);
    if (candidates.empty())
        for (const auto& e : report.entries)
            if (e.type == type && e.text("mediaType") == "video") candidates.push_back(&e);
    if (trackID) {
        for (const auto* c : candidates) {
            if (c->text("trackIdentifier") == *trackID) return c;
            auto via = c->text("mediaSourceId");
            if (!via) via = c->text("trackId");
            if (via)
                if (const auto* named = report.entry(*via); named && named->text("trackIdentifier") == *trackID) return c;
        }
    }
    return candidates.size() == 1 ? candidates.front() : nullptr;
}

PeerStatistics::Outcome PeerStatistics::apply(const Report& report, const Context& c) {
    Outcome out;
    auto& m = out.metrics;
    if (c.host) {
        m.configuredFPS = c.configuredFPS;
        m.bitrateCeilingBps = c.bitrateCeilingBps;
    }
    // Capture figures since the last report (zero on the viewer).
    {
        HostCaptureFigures::Reading r;
        if (c.capture) r = c.capture->take();
        m.captureAgeMS = r.captureAgeMS;
        m.sourceSubmitMS = r.sourceSubmitMS;
        if (captureStatsAt && *captureStatsAt < c.now) m.captureFPS = double(r.submitted) / (c.now - *captureStatsAt);
        captureStatsAt = c.now;
        m.staleCaptureDrops = double(r.staleCaptureDrops);
    }
    // The host's sent frame rate for a stack without framesPerSecond.
    std::optional<double> deliveredFPS;
    if (c.deliveredFrames) {
        const Delivered now{c.deliveredFrames(), c.now};
        if (previousDelivered && previousDelivered->at < now.at && previousDelivered->frames <= now.frames)
            deliveredFPS = double(now.frames - previousDelivered->frames) / (now.at - previousDelivered->at);
        previousDelivered = now;
    }
    if (auto s = selectedPair(report)) {
        auto localType = s->local ? s->local->text("candidateType") : std::nullopt;
        auto remoteType = s->remote ? s->remote->text("candidateType") : std::nullopt;
        if (localType && remoteType) {
            if (*localType == "relay" || *remoteType == "relay") {
                out.relayPair = true;
                return out;
            }
            m.connectionType = "Direct";
            selectedPath = "Direct";
        }
        m.connectionHealth.path = s->pairID;
        std::optional<double> requests, responses, total, rtt, available;
        if (s->pair) {
            requests = s->pair->number("requestsSent");
            responses = s->pair->number("responsesReceived");
            total = s->pair->number("totalRoundTripTime");
            rtt = s->pair->number("currentRoundTripTime");
            available = s->pair->number("availableOutgoingBitrate");
        }
        if (c.transportEverConnected || c.reliableChannelOpened)
            if (auto u = healthChecks.update(s->pairID, requests, responses, c.now)) m.connectionHealth.unansweredChecks = std::int64_t(*u);
        m.connectionHealth.rttMS = healthRTT.update(s->pairID, total, responses);
        m.availableBitrate = available;
        if (rtt) m.rttMS = *rtt * 1000.0;
    }
    const Entry* rtp = videoRTPEntry(report, c.host, c.trackID);
    if (rtp) {
        const auto& id = rtp->id;
        auto n = [&](const char* k) { return rtp->number(k); };
        m.qualityLimitationReason = rtp->text("qualityLimitationReason");
        if (auto qp = quantizerTiming.update(id, n("qpSum"), n(c.host ? "framesEncoded" : "framesDecoded"))) m.averageQP = *qp / 1000.0;
        m.encodeMS = encodeTiming.update(id, n("totalEncodeTime"), n("framesEncoded"));
        m.decodeMS = decodeTiming.update(id, n("totalDecodeTime"), n("framesDecoded"));
        m.bufferMS = bufferTiming.update(id, n("jitterBufferDelay"), n("jitterBufferEmittedCount"));
        // A stack without a packet send delay reports its picture queue's wait instead.
        if (n("totalPacketSendDelay")) m.sendQueueMS = sendTiming.update(id, n("totalPacketSendDelay"), n("packetsSent"));
        else m.sendQueueMS = sendTiming.update(id, n("totalSendQueueTime"), n("sendQueueFrames"));
        m.targetBufferMS = targetBufferTiming.update(id, n("jitterBufferTargetDelay"), n("jitterBufferEmittedCount"));
        m.minimumBufferMS = minimumBufferTiming.update(id, n("jitterBufferMinimumDelay"), n("jitterBufferEmittedCount"));
        m.encoderImplementation = rtp->text("encoderImplementation");
        m.powerEfficientEncoder = rtp->flag("powerEfficientEncoder");
        m.encoderTargetBitrateBps = n("targetBitrate");
        auto w = n("frameWidth"), h = n("frameHeight");
        if (w && h) m.resolution = fmt::format("{:.0f}×{:.0f}", *w, *h);
        m.fps = n("framesPerSecond");
        if (!m.fps && c.host) m.fps = deliveredFPS;
        const Entry* codec = nullptr;
        if (auto codecID = rtp->text("codecId")) codec = report.entry(*codecID);
        m.codec = codec && codec->text("mimeType") ? *codec->text("mimeType") : std::string("—");
        if (codec) m.codecParameters = codec->text("sdpFmtpLine");

        double b = n(c.host ? "bytesSent" : "bytesReceived").value_or(0);
        double T = report.timestampUS / 1e6;
        if (previousTime > 0 && previousTime < T && b >= previousBytes) m.mbps = (b - previousBytes) * 8.0 / (T - previousTime) / 1e6;
        previousTime = T;
        previousBytes = b;

        if (!c.host) m.connectionHealth.lossPercent = healthLoss.update(id, n("packetsReceived"), n("packetsLost"), T);
        double r = n("packetsReceived").value_or(0);
        auto l = n("packetsLost");
        if (l && *l >= 0) {
            if (r + *l > 0) m.lossPercent = *l * 100.0 / (r + *l);
        } else if (r > 0) {
            m.lossPercent = 0.0;
        }
        const Entry* remote = nullptr;
        if (auto remoteID = rtp->text("remoteId"))
            if (const auto* e = report.entry(*remoteID); e && e->type == (c.host ? "remote-inbound-rtp" : "remote-outbound-rtp")) remote = e;
        if (c.host && remote)
            m.lossPercent = remotePacketLoss.update(remote->id, remote->timestampUS, report.timestampUS, remote->number("fractionLost"));
        // webrtcbin's candidate pair carries no round trip; the RTCP reports do,
        // with 0 until a receiver report answers a sender report.
        if (!m.rttMS && remote)
            if (auto rtt = remote->number("roundTripTime"); rtt && std::isfinite(*rtt) && *rtt > 0) m.rttMS = *rtt * 1000.0;
        logVideoPipeline(m, rtp, c);
        if (c.host) encoderStallCheck(*rtp, T, m, c, out);
    }
    if (!c.host) logReceiveAudio(report, c.policy, c.now);
    return out;
}

void PeerStatistics::encoderStallCheck(const Entry& rtp, double T, const StreamMetrics& m, const Context& c, Outcome& out) {
    auto& p = hostEncoderProgress;
    if (!c.senderLive) return p.clearSamples();
    auto E = rtp.number("framesEncoded"), S = rtp.number("framesSent"), B = rtp.number("bytesSent");
    auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0; };
    if (!usable(E) || !usable(S)) {
        // webrtcbin counts no encoded or sent frames: the check stays off, and says so once.
        if (!encoderCountersMissing && log_)
            log_->notice("host_encoder_stall_check", {Log::pub("enabled", false), Log::pub("reason", "no_frames_encoded_counter")});
        encoderCountersMissing = true;
        return p.clearSamples();
    }
    if (!std::isfinite(T) || !usable(B)) return p.clearSamples();
    HostVideoEncoderProgress::Sample sample{rtp.id, T, *E, *S, *B};
    auto restart = [&] {
        p.stalledSince.reset();
        p.previous = sample;
    };
    const auto prev = p.previous;
    if (!prev || prev->id != rtp.id || T <= prev->at || T - prev->at > 2.5 || *E < prev->encoded || *S < prev->sent || *B < prev->bytes) {
        restart();
    } else {
        if (p.recoveryAttempted && *E > prev->encoded && *S > prev->sent && *B > prev->bytes) p.outputResumedAfterAttempt = true;
        bool starved = m.captureFPS && *m.captureFPS >= 5 && m.encoderTargetBitrateBps && *m.encoderTargetBitrateBps > 0 &&
                       *m.encoderTargetBitrateBps < 500000 && m.rttMS && *m.rttMS >= 0 && *m.rttMS < 250 &&
                       (!m.lossPercent || (*m.lossPercent >= 0 && *m.lossPercent <= 1)) &&
                       (!m.sendQueueMS || (std::isfinite(*m.sendQueueMS) && *m.sendQueueMS >= 0 && *m.sendQueueMS < 100)) &&
                       *E == prev->encoded && *S == prev->sent && *B == prev->bytes;
        if (!starved) {
            restart();
        } else {
            if (!p.stalledSince) p.stalledSince = prev->at;
            if (p.recoveryAttempted || T - *p.stalledSince < 4) {
                p.previous = sample;
            } else {
                p.recoveryAttempted = true;
                p.previous = sample;
                if (log_) log_->error("host_encoder_starved", {Log::pub("source_active", true), Log::pub("output_stalled", true),
                                                                Log::pub("recovery", "once")});
                out.recoveryProbe = true;
            }
        }
    }
    if (p.outputResumedAfterAttempt && !loggedHostEncoderRecovery) {
        loggedHostEncoderRecovery = true;
        if (log_) log_->notice("host_encoder_output_resumed", {Log::pub("encoded_and_sent_progress", true)});
    }
}

void PeerStatistics::logVideoPipeline(const StreamMetrics& m, const Entry* rtp, const Context& c) {
    if (c.now - lastPipelineLog < 5) return;
    lastPipelineLog = c.now;
    std::vector<Log::Field> f;
    auto add = [&](const char* k, std::string v) { f.push_back({k, std::move(v), true}); };
    add("receive_policy", std::string(rawValue(c.policy)));
    add("role", c.host ? "send" : "receive");
    add("path", m.connectionType);
    add("size", m.resolution);
    add("fps", number(m.fps));
    add("mbps", number(m.mbps));
    add("cap_bps", number(m.bitrateCeilingBps));
    add("target_bps", number(m.encoderTargetBitrateBps));
    add("bwe_bps", number(m.availableBitrate));
    add("rtt_ms", number(m.rttMS));
    add("loss_pct", number(m.lossPercent));
    add("capture_ms", number(m.captureAgeMS));
    add("encode_ms", number(m.encodeMS));
    add("send_wait_ms", number(m.sendQueueMS));
    add("decode_ms", number(m.decodeMS));
    add("receive_wait_ms", number(m.bufferMS));
    add("receive_target_ms", number(m.targetBufferMS));
    add("receive_minimum_ms", number(m.minimumBufferMS));
    add("limitation", m.qualityLimitationReason.value_or("unknown"));
    add("codec", m.codec);
    add("encoder", cut(m.encoderImplementation.value_or("unknown"), 80));
    add("decoder", cut(rtp ? rtp->text("decoderImplementation").value_or("unknown") : "unknown", 80));
    std::vector<const char*> keys{"framesReceived", "framesDecoded", "framesDropped", "keyFramesDecoded", "freezeCount",
                                  "totalFreezesDuration", "nackCount", "pliCount"};
    if (c.host) {
        keys.push_back("framesEncoded");
        keys.push_back("framesSent");
    }
    for (auto* k : keys) add(k, number(rtp ? rtp->number(k) : std::nullopt));
    if (c.host) {
        add("source_fps", number(m.captureFPS));
        HandoffStatistics h;
        if (c.handoff) h = c.handoff();
        add("handoff_replaced", std::to_string(h.replaced));
        add("handoff_delivered", std::to_string(h.delivered));
        add("handoff_wait_ms", number(h.averageWaitMS));
        add("handoff_max_ms", number(h.maxWaitMS));
        add("handoff_pending", h.pending ? "1" : "0");
    }
    if (log_) log_->write(Log::Level::info, "video_pipeline", f);
}

void PeerStatistics::logReceiveAudio(const Report& report, ReceiveLatencyPolicy policy, double now) {
    std::vector<const Entry*> audio;
    for (const auto& e : report.entries) {
        if (e.type != "inbound-rtp") continue;
        auto kind = e.text("kind");
        if (!kind) kind = e.text("mediaType");
        if (kind == "audio") audio.push_back(&e);
    }
    if (audio.size() != 1) return;
    const Entry& e = *audio.front();
    auto emitted = e.number("jitterBufferEmittedCount");
    auto wait = audioBufferTiming.update(e.id, e.number("jitterBufferDelay"), emitted);
    auto target = audioTargetTiming.update(e.id, e.number("jitterBufferTargetDelay"), emitted);
    auto minimum = audioMinimumTiming.update(e.id, e.number("jitterBufferMinimumDelay"), emitted);
    if (now - lastAudioLog < 5) return;
    lastAudioLog = now;
    if (!log_) return;
    log_->write(Log::Level::notice, "receive_audio",
                {{"mode", std::string(rawValue(policy)), true},
                 {"jitter_wait_ms", number(wait), true},
                 {"jitter_target_ms", number(target), true},
                 {"jitter_minimum_ms", number(minimum), true},
                 {"concealed_samples", number(e.number("concealedSamples")), true},
                 {"concealment_events", number(e.number("concealmentEvents")), true},
                 {"inserted_samples", number(e.number("insertedSamplesForDeceleration")), true},
                 {"removed_samples", number(e.number("removedSamplesForAcceleration")), true}});
}

std::optional<PeerStatistics::StreamPath> PeerStatistics::applyStreamPath(const Report& report, int networkRevision, double now) {
    auto s = selectedPair(report);
    if (!s || !s->pair || !s->local || !s->remote) return std::nullopt;
    auto localType = s->local->text("candidateType"), remoteType = s->remote->text("candidateType");
    auto localID = s->pair->text("localCandidateId"), remoteID = s->pair->text("remoteCandidateId");
    if (!localType || !remoteType || !localID || !remoteID) return std::nullopt;
    StreamPath path;
    if (*localType == "relay" || *remoteType == "relay") {
        path.relayPair = true;
        return path;
    }
    auto address = s->local->text("address");
    if (!address) address = s->local->text("ip");
    bool lan = *localType == "host" && *remoteType == "host" && address && isDottedIPv4(*address);
    path.label = lan ? "직접 연결 · LAN" : "직접 연결 · 외부/분류 미확인";
    path.remote = !lan;
    path.key = std::to_string(networkRevision) + "|" + s->pairID + "|" + *localID + "|" + *remoteID;
    if (streamICEPath != path.key) {
        streamICEPath = path.key;
        streamICERTT.reset();
    }
    path.rttMS = healthRTT.update(path.key, s->pair->number("totalRoundTripTime"), s->pair->number("responsesReceived"));
    if (path.rttMS) streamICERTT = Sample{*path.rttMS, now};
    if (auto protocol = s->local->text("protocol")) path.udp = peerStatisticsLower(*protocol) == "udp";
    selectedPath = "Direct";
    return path;
}

// ---------------------------------------------------------------------------
// Diagnostic texts

namespace PeerDiagnostics {

using Platform::localized;

std::string candidateCounts(const std::map<std::string, int>& counts) {
    std::string out;
    for (const char* type : {"host", "srflx", "prflx", "relay", "unknown"}) {
        auto it = counts.find(type);
        if (!out.empty()) out += ",";
        out += std::string(type) + "=" + std::to_string(it == counts.end() ? 0 : it->second);
    }
    return out;
}

std::string directPathStatisticsText(const PeerDiagnosticState& s) {
    std::string out = localized("접속 진단 ") + s.diagnosticTag + " / " + (s.host ? "host" : "viewer") + localized(" / 협상 ") +
                      std::to_string(s.evidenceRevision) + "\n";
    if (s.iceEvidence && s.iceEvidence->revision == s.evidenceRevision && s.iceEvidence->capturedAt <= s.now &&
        s.now - s.iceEvidence->capturedAt <= 3)
        return out + s.iceEvidence->summary;
    if (s.iceEvidence) return out + "직접 경로 통계: 현재 협상의 최근 표본 없음";
    return out + "직접 경로 통계: 최근 표본 없음";
}

std::string handshakeDiagnosticText(const PeerDiagnosticState& s) {
    return localized("WebRTC ") + std::to_string(s.rtcState) + localized(" / ICE ") + std::to_string(s.iceState) + localized(" / 주소 탐색 ") +
           std::to_string(s.gatheringState) + localized("\n상대 연결 정보 수신 ") + std::to_string(s.receivedDescriptions) +
           localized(" · 적용 ") + std::to_string(s.appliedDescriptions) + localized(" / 내 연결 정보 전송 요청 ") +
           std::to_string(s.localDescriptionRequests) + localized("\n직접 후보 수신 ") + std::to_string(s.receivedCandidates) +
           localized(" · 전송 요청 ") + std::to_string(s.localCandidateRequests) + localized(" · 적용 오류 ") +
           std::to_string(s.candidateApplyFailures) + "\n" + directPathStatisticsText(s);
}

std::string connectionSummaryText(const PeerDiagnosticState& s) {
    return localized("연결 상태 ") + std::to_string(s.transportState) + localized(" / ICE ") + std::to_string(s.iceState) + localized(" / 수집 ") +
           std::to_string(s.gatheringState) + "\n" + localized("내 설명 생성 ") + s.localDescription + localized(" / 상대 설명 적용 ") +
           s.remoteDescription + localized(" / 영상 제안 수신 ") + localized(s.videoOfferReceived ? "예" : "아니요") + "\n" +
           localized("내 후보 생성 이벤트 ") + candidateCounts(s.localCandidates) + localized(" / 받은 후보 이벤트 ") +
           candidateCounts(s.remoteCandidates) + localized(" / 적용 대기 ") + std::to_string(s.pendingCandidates) + "\n" +
           localized("제어 채널 ") + localized(s.controlOpen ? "열림" : "열리지 않음") + localized(" / 선택 경로 ") + s.selectedPath + "\n" +
           directPathStatisticsText(s);
}

std::string connectionDiagnostics(const PeerDiagnosticState& s, const std::string& failureCode) {
    static const std::vector<std::string> known{"capture_failed", "decoder_failed", "frame_timeout", "heartbeat_timeout", "host_locked",
                                                "host_sleep", "signaling_closed", "control_channel_closed", "peer_failed", "peer_closed",
                                                "recovery_timeout", "session_failure", "initial_timeout", "connection_timeout",
                                                "stream_failure", "stream_channel_closed", "video_channel_closed"};
    std::string code = std::find(known.begin(), known.end(), failureCode) != known.end() ? failureCode : "session_failure";
    std::vector<std::string> lines;
    lines.push_back("session=" + s.diagnosticTag + " role=" + (s.host ? "host" : "viewer"));
    for (const auto& stage : s.localStages) lines.push_back(stage);
    auto ms = std::int64_t(std::trunc((s.now - s.openedAt) * 1000.0));
    lines.push_back("+" + std::to_string(ms) + "ms failure=" + code + " rtc=" + std::to_string(s.rtcState) + " ice=" +
                    std::to_string(s.iceState) + " control=" + (s.controlOpen ? "true" : "false") + " buffered=" +
                    std::to_string(s.controlBuffered));
    lines.push_back("localICE=[" + candidateCounts(s.localCandidates) + "] remoteICE=[" + candidateCounts(s.remoteCandidates) +
                    "] appliedSDP=" + std::to_string(s.appliedDescriptions) + " candidateErrors=" + std::to_string(s.candidateApplyFailures));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string localStage(double openedAt, double now, const std::string& stage) {
    auto ms = std::int64_t(std::trunc((now - openedAt) * 1000.0));
    return "+" + std::to_string(ms) + "ms " + stage;
}

} // namespace PeerDiagnostics

} // namespace Kaldrevian
