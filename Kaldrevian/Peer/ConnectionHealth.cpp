#include "Kaldrevian/Peer/ConnectionHealth.h"
#include "Platform/Core/Localization.h"
#include <cctype>
#include <cmath>
#include <limits>

namespace Kaldrevian {

namespace {
bool finite(std::optional<double> v) { return v && std::isfinite(*v); }
} // namespace

std::optional<double> ConnectionHealthChecks::update(const std::string& id, std::optional<double> requests,
                                                     std::optional<double> responses, double at) {
    if (!finite(requests) || !finite(responses) || *requests < 0 || *responses < 0 || !std::isfinite(at)) {
        previous.reset();
        unansweredSince.reset();
        lastRequestAt.reset();
        unanswered = 0;
        return std::nullopt;
    }
    Reading now{id, *requests, *responses, at};
    auto& p = previous;
    if (!p || p->id != id || at < p->at || at - p->at > 3 || *requests < p->requests || *responses < p->responses ||
        *responses > p->responses) {
        unansweredSince.reset();
        lastRequestAt.reset();
        unanswered = 0;
        previous = now;
        return std::nullopt;
    }
    if (*requests > p->requests) {
        if (!unansweredSince) unansweredSince = at;
        lastRequestAt = at;
        unanswered += *requests - p->requests;
    }
    previous = now;
    if (lastRequestAt && at - *lastRequestAt <= 3 && unansweredSince && *unansweredSince <= at && at - *unansweredSince >= 4 &&
        unanswered >= 3)
        return unanswered;
    return std::nullopt;
}

std::optional<double> ConnectionHealthRTT::update(const std::string& id, std::optional<double> total, std::optional<double> count) {
    if (!finite(total) || !finite(count) || *total < 0 || *count < 0) {
        previous.reset();
        return std::nullopt;
    }
    Reading now{id, *total, *count};
    if (!previous || previous->id != id || *total < previous->total || *count <= previous->count) {
        previous = now;
        return std::nullopt;
    }
    double ms = (*total - previous->total) * 1000.0 / (*count - previous->count);
    previous = now;
    if (std::isfinite(ms) && ms >= 0 && ms <= 60000) return ms;
    return std::nullopt;
}

std::optional<double> ConnectionHealthLoss::update(const std::string& id, std::optional<double> received, std::optional<double> lost,
                                                   double at) {
    if (!finite(received) || !finite(lost) || *received < 0 || !std::isfinite(at)) {
        previous.reset();
        return std::nullopt;
    }
    Reading now{id, *received, *lost, at};
    if (!previous || previous->id != id) {
        previous = now;
        return std::nullopt;
    }
    if (at <= previous->at || at - previous->at > 5 || *received < previous->received || *lost < previous->lost) {
        previous = now;
        return std::nullopt;
    }
    double packets = (*received - previous->received) + (*lost - previous->lost);
    if (packets < 50) return std::nullopt; // the interval grows until it holds 50 packets
    double percent = (*lost - previous->lost) * 100.0 / packets;
    previous = now;
    return percent;
}

DirectICEEvidence::Count DirectICEEvidence::sumCounter(const std::string& member, const std::vector<Entry>& entries) {
    Count c;
    c.entries = int(entries.size());
    for (const auto& e : entries) {
        auto it = e.find(member);
        if (it == e.end()) continue;
        auto* v = std::get_if<double>(&it->second);
        if (!v || !std::isfinite(*v) || *v < 0 || *v > 1e12 || std::floor(*v) != *v) continue;
        auto add = std::int64_t(*v);
        if (c.sum > std::numeric_limits<std::int64_t>::max() - add) continue;
        c.sum += add;
        ++c.measured;
    }
    return c;
}

std::string DirectICEEvidence::countSummary(const Count& c) {
    if (c.measured == 0) return Platform::localized("미측정");
    return std::to_string(c.sum) + "[" + std::to_string(c.measured) + "/" + std::to_string(c.entries) + "]";
}

std::string DirectICEEvidence::histogram(const std::string& member, const std::vector<Entry>& entries, const std::vector<std::string>& known) {
    std::vector<int> counts(known.size() + 1, 0);
    for (const auto& e : entries) {
        std::size_t slot = known.size();
        auto it = e.find(member);
        if (it != e.end())
            if (auto* s = std::get_if<std::string>(&it->second)) {
                std::string lower = *s;
                for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                for (std::size_t k = 0; k < known.size(); ++k)
                    if (known[k] == lower) slot = k;
            }
        ++counts[slot];
    }
    std::string out;
    for (std::size_t k = 0; k <= known.size(); ++k) {
        if (k) out += ",";
        out += (k < known.size() ? known[k] : std::string("unknown")) + "=" + std::to_string(counts[k]);
    }
    return out;
}

DirectICEEvidence DirectICEEvidence::make(const std::vector<Entry>& pairs, const std::vector<Entry>& local, const std::vector<Entry>& remote,
                                          const std::vector<Entry>& transports, std::int64_t revision, double capturedAt) {
    static const std::vector<std::string> states{"frozen", "waiting", "in-progress", "succeeded", "failed"};
    static const std::vector<std::string> types{"host", "srflx", "prflx", "relay"};
    static const std::vector<std::string> protocols{"udp", "tcp"};
    static const std::vector<std::string> dtls{"new", "connecting", "connected", "closed", "failed"};
    bool selected = false;
    for (const auto& t : transports) {
        auto it = t.find("selectedCandidatePairId");
        if (it == t.end()) continue;
        if (auto* s = std::get_if<std::string>(&it->second); s && !s->empty()) selected = true;
    }
    DirectICEEvidence e;
    e.capturedAt = capturedAt;
    e.revision = revision;
    e.summary = "후보쌍 " + std::to_string(pairs.size()) + " / 선택 " + Platform::localized(selected ? "있음" : "없음") + " / " +
                histogram("state", pairs, states) + "\n";
    e.summary += "확인 요청 송신 " + countSummary(sumCounter("requestsSent", pairs)) + " / 응답 수신 " +
                 countSummary(sumCounter("responsesReceived", pairs)) + " / 요청 수신 " + countSummary(sumCounter("requestsReceived", pairs)) +
                 " / 응답 송신 " + countSummary(sumCounter("responsesSent", pairs)) + "\n";
    e.summary += "내 후보 " + histogram("candidateType", local, types) + " / " + histogram("protocol", local, protocols) + "\n";
    e.summary += "상대 후보 " + histogram("candidateType", remote, types) + " / " + histogram("protocol", remote, protocols) + "\n";
    e.summary += "DTLS " + histogram("dtlsState", transports, dtls) + "\n";
    e.summary += "수치는 보고된 후보쌍의 누적합이며 중복될 수 있음. [측정된 쌍/전체 쌍], 미측정은 0이 아님.";
    return e;
}

} // namespace Kaldrevian
