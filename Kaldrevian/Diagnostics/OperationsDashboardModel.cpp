#include "Kaldrevian/Diagnostics/OperationsDashboardModel.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Process/OpenURL.h"

namespace Kaldrevian {

namespace {

const Platform::Log& operationsDashboardModelLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "OperationsView");
    return l;
}

std::string describe(const std::exception& e) {
    if (const auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

std::string digits(std::int64_t n) { return std::to_string(n); }

bool isTicket(const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

OperationsDashboardModel::OperationsDashboardModel(std::shared_ptr<CloudAccount> account, std::string urlOpener)
    : account_(std::move(account)), urlOpener_(std::move(urlOpener)) {}

std::shared_ptr<OperationsDashboardModel> OperationsDashboardModel::make(std::shared_ptr<CloudAccount> account, std::string urlOpener) {
    return std::shared_ptr<OperationsDashboardModel>(new OperationsDashboardModel(std::move(account), std::move(urlOpener)));
}

std::string OperationsDashboardModel::p95Text(const std::optional<std::int64_t>& p95, std::int64_t samples) {
    if (!p95) return Platform::localized("표본 없음 또는 집계 한도 초과");
    return digits(*p95) + " ms · " + digits(samples) + " " + Platform::localized("표본");
}

std::vector<OperationsDashboardModel::Row> OperationsDashboardModel::rows(const OperationsSnapshot& s) {
    using K = Row::Kind;
    auto row = [](const char* id, const char* label, std::string value) {
        return Row{K::value, id, Platform::localized(label), std::move(value)};
    };
    std::vector<Row> out;
    out.push_back(row("accounts", "전체 회원", digits(s.accounts)));
    out.push_back(row("recentlySeenDevices", "최근 응답 기기", digits(s.recentlySeenDevices)));
    out.push_back(row("activeSessions", "기존 방식 활성 세션", digits(s.activeSessions)));
    out.push_back(row("sessionAttempts24h", "기존 방식 24시간 요청", digits(s.sessionAttempts24h)));
    if (s.usage) {
        out.push_back(row("observedUsers", "관측 이용자 · 24시간", digits(s.usage->observedUsers)));
        out.push_back(row("openReports", "미처리 신고", digits(s.usage->openReports)));
        out.push_back(row("usageP95FirstFrameMs", "새 진단 첫 화면 p95", p95Text(s.usage->p95FirstFrameMs, s.usage->firstFrameSamples)));
    }
    out.push_back(row("pendingDeletions", "계정 삭제 후처리", digits(s.pendingDeletions)));
    // The age alone decides: a stuck post-processing may report no pending count.
    if (s.oldestDeletionAgeSeconds > 3600)
        out.push_back(Row{K::warning, "deletionWarning", Platform::localized("삭제 후처리 1시간 초과 · 공급자 설정 확인"), {}});
    out.push_back(row("p95FirstFrameMs", "기존 방식 첫 화면 p95", p95Text(s.p95FirstFrameMs, s.frameSampleCount)));
    for (const auto& e : s.events24h) out.push_back(Row{K::event, "event:" + e.event, e.event, digits(e.count)});
    return out;
}

std::optional<std::string> OperationsDashboardModel::webDashboardAddress(const std::optional<Platform::Web::URL>& base,
                                                                         const std::string& ticket) {
    if (!base) return std::nullopt;
    if (!isTicket(ticket)) return std::nullopt;
    // The ticket opens an operator's session: only over TLS, and never to an
    // address that carries someone's credentials.
    if (base->scheme != "https" || base->user || base->password || !base->host || base->host->empty()) return std::nullopt;
    Platform::Web::URL url = *base;
    url.path = "/ops";
    url.query.reset();
    url.fragment = ticket;
    auto text = url.absoluteString();
    if (!Platform::Web::URL::parse(text)) return std::nullopt;
    return text;
}

bool OperationsDashboardModel::signedIn() const { return account_ && account_->isSignedIn(); }

std::string OperationsDashboardModel::refreshLabel() const {
    return Platform::localized(loading.get() ? "새로고침 중…" : "새로고침");
}

std::string OperationsDashboardModel::webLabel() const {
    return Platform::localized(opening.get() ? "대시보드 준비 중…" : "웹 운영 대시보드 열기");
}

void OperationsDashboardModel::appear() {
    if (appearance_) appearance_->cancel();
    auto self = shared_from_this();
    appearance_ = Platform::spawn([](std::shared_ptr<OperationsDashboardModel> m) -> Platform::Task<void> { co_await m->load(); }(self));
}

void OperationsDashboardModel::disappear() {
    if (appearance_) appearance_->cancel();
    appearance_.reset();
}

void OperationsDashboardModel::refresh() {
    auto self = shared_from_this();
    Platform::spawn([](std::shared_ptr<OperationsDashboardModel> m) -> Platform::Task<void> { co_await m->load(); }(self));
}

void OperationsDashboardModel::openWeb() {
    auto self = shared_from_this();
    Platform::spawn(
        [](std::shared_ptr<OperationsDashboardModel> m) -> Platform::Task<void> { co_await m->openWebDashboard(); }(self));
}

Platform::Task<void> OperationsDashboardModel::load() {
    auto self = shared_from_this();
    // 1: tested and set before the first suspension.
    if (loading.get()) co_return;
    loading = true;
    std::optional<OperationsSnapshot> snapshot;
    std::optional<std::string> failure;
    try {
        if (!account_) throw CloudAPIError(CloudAPIError::notConfigured);
        // 2.
        snapshot = co_await account_->requestDecoded<std::optional<OperationsSnapshot>>("/v1/operations", "GET");
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!failure) {
        // 3.
        value = std::move(snapshot);
        error = std::nullopt;
    } else {
        // 4.
        error = std::move(failure);
        value = std::nullopt;
    }
    loading = false;
}

Platform::Task<void> OperationsDashboardModel::openWebDashboard() {
    auto self = shared_from_this();
    // 1.
    if (opening.get()) co_return;
    opening = true;
    std::optional<OperationsTicket> ticket;
    std::optional<std::string> failure;
    try {
        if (!account_) throw CloudAPIError(CloudAPIError::notConfigured);
        // 2.
        ticket = co_await account_->requestDecoded<OperationsTicket>("/v1/operations/ticket", "POST", Platform::Json::Value::object());
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (failure) {
        // 3.
        error = std::move(failure);
        opening = false;
        co_return;
    }
    // 4–7: every refusal ends silently; the address is never logged.
    if (auto address = webDashboardAddress(account_->baseURL, ticket->ticket)) {
        try {
            // 8.
            Platform::Process::openURL(*address, urlOpener_.empty() ? Platform::Process::defaultURLOpener : urlOpener_);
        } catch (const std::exception& e) {
            // The reason names the opener, never the address.
            operationsDashboardModelLog().error("web_dashboard_open_failed", {Platform::Log::pub("reason", std::string(e.what()))});
        }
    }
    // 9.
    opening = false;
}

} // namespace Kaldrevian
