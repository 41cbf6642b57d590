#include "Kaldrevian/Diagnostics/ConnectionHealthMonitor.h"

#include "Platform/Core/Localization.h"
#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {

constexpr double gapLimit = 5;
constexpr double thinning = 0.75;
constexpr double windowSeconds = 8;
constexpr double visible = 5;

std::optional<double> within(std::optional<double> v, double low, double high) {
    if (v && std::isfinite(*v) && *v >= low && *v <= high) return v;
    return std::nullopt;
}

ConnectionHealthSample sanitised(const ConnectionHealthSample& s) {
    ConnectionHealthSample out = s;
    out.rttMS = within(s.rttMS, 0, 60000);
    out.encodeMS = within(s.encodeMS, 0, 60000);
    out.decodeMS = within(s.decodeMS, 0, 60000);
    out.queueMS = within(s.queueMS, 0, 60000);
    out.lossPercent = within(s.lossPercent, 0, 100);
    out.unansweredChecks.reset();
    if (s.unansweredChecks && *s.unansweredChecks >= 0 && *s.unansweredChecks <= 1'000'000) out.unansweredChecks = s.unansweredChecks;
    return out;
}

using Point = ConnectionHealthMonitor::Point;
using Kind = ConnectionHealthDiagnosis::Kind;

// At least 3 points over 2 s or more, the newest at most 2 s old.
bool ordinaryFires(const std::vector<const Point*>& q, double at) {
    return q.size() >= 3 && q.back()->at - q.front()->at >= 2 && at - q.back()->at <= 2;
}

template <class Pred>
std::vector<const Point*> qualifying(const std::vector<Point>& points, Pred pred) {
    std::vector<const Point*> out;
    for (const auto& p : points)
        if (pred(p.value)) out.push_back(&p);
    return out;
}

template <class Get>
double mean(const std::vector<const Point*>& q, Get get) {
    double sum = 0;
    for (auto* p : q) sum += get(p->value);
    return sum / double(q.size());
}

ConnectionHealthDiagnosis diagnosis(Kind kind, const char* title, const char* pattern, std::vector<double> arguments) {
    return {kind, Platform::localized(title), ConnectionHealthMonitor::format(Platform::localized(pattern), arguments)};
}

} // namespace

std::string ConnectionHealthMonitor::format(const std::string& pattern, const std::vector<double>& arguments) {
    std::string out;
    std::size_t next = 0;
    auto argument = [&]() { return next < arguments.size() ? arguments[next++] : 0.0; };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        const std::string_view rest = std::string_view(pattern).substr(i);
        if (rest.starts_with("%%")) {
            out += '%';
            i += 1;
        } else if (rest.starts_with("%.0f")) {
            out += fmt::format("{:.0f}", argument());
            i += 3;
        } else if (rest.starts_with("%.1f")) {
            out += fmt::format("{:.1f}", argument());
            i += 3;
        } else if (rest.starts_with("%d")) {
            out += fmt::format("{}", static_cast<long long>(std::llround(argument())));
            i += 1;
        } else {
            out += '%';
        }
    }
    return out;
}

std::string ConnectionHealthDiagnosis::explanation(Kind kind) {
    switch (kind) {
    case Kind::unresponsive:
        return Platform::localized("직접 경로의 확인 요청에 응답이 없어요. 회선 단절·차단과 상대 기기 중단은 아직 구분하지 못했어요.");
    case Kind::packetLoss:
    case Kind::latency:
    case Kind::unstable:
        return Platform::localized(
            "두 기기 사이에서 측정한 값이며 어느 쪽 회선 문제인지는 아직 알 수 없어요. 다른 Wi-Fi나 모바일 회선으로 바꿔 비교해 주세요.");
    case Kind::delivery:
        return Platform::localized("회선 혼잡과 기기·앱의 대기 지연을 아직 구분하지 못했어요. 다른 회선에서 같은 증상인지 비교해 주세요.");
    case Kind::processing:
        return Platform::localized("영상 처리 또는 대기 시간이 길어요. 이 값만으로 인터넷 속도 부족이라고 판단하지 않아요.");
    }
    return {};
}

std::string ConnectionHealthDiagnosis::endOfSessionNote(const ConnectionHealthDiagnosis& d) {
    return Platform::localized("종료 직전 관찰: ") + d.title + " · " + d.evidence + "\n" + explanation(d.kind) +
           Platform::localized(" 종료 원인이 이것뿐인지는 확정할 수 없어요.");
}

const std::string& ConnectionHealthDiagnosis::unconfirmedNote() {
    static const std::string note = Platform::localized(
        "네트워크 원인 미확인: 최근 유효한 측정값이 부족하거나 뚜렷한 이상이 없어 인터넷 속도 문제로 단정할 수 없어요.");
    return note;
}

std::optional<ConnectionHealthDiagnosis> ConnectionHealthMonitor::recentFinding(double at, double window) const {
    if (!lastFinding || !std::isfinite(at) || lastFinding->second > at || at - lastFinding->second > window) return std::nullopt;
    return lastFinding->first;
}

std::optional<ConnectionHealthDiagnosis> ConnectionHealthMonitor::record(const ConnectionHealthSample& sample, bool active, double at) {
    if (!std::isfinite(at)) {
        *this = ConnectionHealthMonitor{};
        return std::nullopt;
    }
    if (!active) {
        // The finding outlives the session's last seconds so that its end can be explained.
        points.clear();
        path.reset();
        lastSample.reset();
        return std::nullopt;
    }
    bool fresh = !lastSample;
    if (lastSample && (at < *lastSample || at - *lastSample > gapLimit)) {
        *this = ConnectionHealthMonitor{};
        fresh = true;
    }
    if (!sample.path.empty() && (!path || *path != sample.path)) {
        points.clear();
        lastFinding.reset();
        path = sample.path;
    } else if (!fresh && at - *lastSample < thinning) {
        return recentFinding(at, visible);
    }
    lastSample = at;
    points.push_back({at, sanitised(sample)});
    std::erase_if(points, [at](const Point& p) { return at - p.at > windowSeconds; });
    if (points.size() > maximumPoints) points.erase(points.begin(), points.end() - std::ptrdiff_t(maximumPoints));
    if (auto d = evaluate(at)) lastFinding = std::pair{*d, at};
    return recentFinding(at, visible);
}

std::optional<ConnectionHealthDiagnosis> ConnectionHealthMonitor::evaluate(double at) const {
    using S = ConnectionHealthSample;
    if (auto q = qualifying(points, [](const S& s) { return s.unansweredChecks && *s.unansweredChecks >= 3; }); ordinaryFires(q, at))
        return diagnosis(Kind::unresponsive, "직접 연결 경로에서 응답이 끊겼어요", "응답 없는 확인 요청 %.0f회",
                         {double(*q.back()->value.unansweredChecks)});
    if (auto q = qualifying(points, [](const S& s) { return s.lossPercent && *s.lossPercent >= 5; }); ordinaryFires(q, at))
        return diagnosis(Kind::packetLoss, "네트워크 패킷 손실이 반복돼요", "최근 손실 평균 %.1f%% (%d회)",
                         {mean(q, [](const S& s) { return *s.lossPercent; }), double(q.size())});
    if (auto q = qualifying(points, [](const S& s) { return !s.applicationRTT && s.rttMS && *s.rttMS >= 600; }); ordinaryFires(q, at))
        return diagnosis(Kind::latency, "기기 간 네트워크 응답이 느려요", "왕복 지연 평균 %.0f ms (%d회)",
                         {mean(q, [](const S& s) { return *s.rttMS; }), double(q.size())});
    if (auto q = qualifying(points, [](const S& s) { return s.applicationRTT && s.rttMS && *s.rttMS >= 600; }); ordinaryFires(q, at))
        return diagnosis(Kind::delivery, "영상 전송 경로의 응답이 느려요", "앱 응답 왕복 평균 %.0f ms (%d회)",
                         {mean(q, [](const S& s) { return *s.rttMS; }), double(q.size())});
    if (auto q = qualifying(points, [](const S& s) { return !s.applicationRTT && s.rttMS.has_value(); });
        q.size() > 3 && q.back()->at - q.front()->at >= 3 && at - q.back()->at <= 2) {
        double low = *q.front()->value.rttMS, high = low;
        for (auto* p : q) {
            low = std::min(low, *p->value.rttMS);
            high = std::max(high, *p->value.rttMS);
        }
        if (high >= 400 && high - low >= 250)
            return diagnosis(Kind::unstable, "네트워크 지연 변동이 커요", "최근 왕복 지연 %.0f\u2013%.0f ms", {low, high});
    }
    auto slow = [](const S& s) {
        return (s.encodeMS && *s.encodeMS >= 80) || (s.decodeMS && *s.decodeMS >= 80) || (s.queueMS && *s.queueMS >= 250);
    };
    if (auto q = qualifying(points, slow); ordinaryFires(q, at)) {
        double worst = 0;
        for (auto* p : q)
            worst = std::max({worst, p->value.encodeMS.value_or(0), p->value.decodeMS.value_or(0), p->value.queueMS.value_or(0)});
        return diagnosis(Kind::processing, "영상 처리·대기가 지연돼요", "처리·대기 최대 %.0f ms (%d회)", {worst, double(q.size())});
    }
    return std::nullopt;
}

} // namespace Kaldrevian
