#include "Kaldrevian/Interface/AgentMenu.h"
#include "Kaldrevian/Interface/HostConnectionStatus.h"
#include "Kaldrevian/Interface/Texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace Kaldrevian::Interface {
namespace {

using Kind = MenuRow::Kind;

// The rows every state shows.
const std::set<std::string> always{"1", "2", "6", "9", "10", "14", "15", "16"};

std::vector<std::string> otherRows(const std::vector<AgentMenuRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows)
        if (!always.count(r.id)) ids.push_back(r.id);
    return ids;
}

const AgentMenuRow& row(const std::vector<AgentMenuRow>& rows, const std::string& id) {
    static const AgentMenuRow none{"missing"};
    auto found = std::find_if(rows.begin(), rows.end(), [&](const AgentMenuRow& r) { return r.id == id; });
    return found == rows.end() ? none : *found;
}

AgentMenuState idle() {
    AgentMenuState s;
    s.status = "원격 접근 꺼짐";
    s.homeStatusText = "홈에서 화면 캡처 확인 필요";
    return s;
}

TEST(AgentMenuRows, RowsByState) {
    struct Case {
        const char* name;
        std::function<void(AgentMenuState&)> set;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases{
        {"idle, no update", [](AgentMenuState&) {}, {"8", "11"}},
        {"code connection active", [](AgentMenuState& s) { s.assistanceActive = true; }, {"3", "8", "11"}},
        {"untrusted pending request",
         [](AgentMenuState& s) {
             s.pendingRequest = true;
             s.pendingName = "A";
             s.confirmationCode = "482 913";
         },
         {"5a", "5n", "5b", "5c", "5d", "5e", "8", "11"}},
        // A trusted viewer's request is no pending request for the menu.
        {"the same request from a trusted viewer", [](AgentMenuState& s) { s.pendingName = "A"; }, {"8", "11"}},
        {"session",
         [](AgentMenuState& s) {
             s.session = true;
             s.activeDeviceName = "B";
             s.connectionType = "Direct";
         },
         {"7a", "7b", "8", "11"}},
        {"viewer presented", [](AgentMenuState& s) { s.viewerPresented = true; }, {"4", "8", "11"}},
        {"version known, deferred, a connection active",
         [](AgentMenuState& s) {
             s.updateVersion = "1.4 (57)";
             s.deferred = true;
             s.updaterConfigured = true;
             s.hasActiveConnection = true;
         },
         {"8", "11", "12"}},
        {"a notice", [](AgentMenuState& s) { s.displayedNotice = "N"; }, {"8", "11", "13"}},
    };
    for (const auto& c : cases) {
        auto s = idle();
        c.set(s);
        const auto rows = AgentMenuRows::make(s);
        EXPECT_EQ(otherRows(rows), c.rows) << c.name;
        // The rows every state shows, in their order.
        std::vector<std::string> all;
        for (const auto& r : rows) all.push_back(r.id);
        for (const auto& id : always) EXPECT_NE(std::find(all.begin(), all.end(), id), all.end()) << c.name << " " << id;
        EXPECT_EQ(all.front(), "1") << c.name;
        EXPECT_EQ(all.back(), "16") << c.name;
    }
}

TEST(AgentMenuRows, TextsAndKinds) {
    auto s = idle();
    auto rows = AgentMenuRows::make(s);
    EXPECT_EQ(row(rows, "1").text, "원격 접근 꺼짐");
    EXPECT_EQ(row(rows, "1").kind, Kind::text);
    EXPECT_EQ(row(rows, "2").text, "홈에서 화면 캡처 확인 필요");
    EXPECT_EQ(row(rows, "6").text, "Mac 화면 가리기");
    EXPECT_EQ(row(rows, "8").text, "Mac 조작 허용");
    EXPECT_EQ(row(rows, "8").kind, Kind::toggle);
    EXPECT_EQ(row(rows, "9").text, "같은 계정 자동 연결");
    EXPECT_EQ(row(rows, "9").kind, Kind::toggle);
    EXPECT_EQ(row(rows, "10").text, "모든 기기 승인 취소");
    EXPECT_EQ(row(rows, "11").text, "업데이트 확인…");
    EXPECT_FALSE(row(rows, "11").enabled) << "the updater is not configured";
    EXPECT_EQ(row(rows, "14").text, "화면 전송 중단");
    EXPECT_EQ(row(rows, "15").text, "원격 접속 끄기");
    EXPECT_EQ(row(rows, "16").text, "Zorvik 종료");
    EXPECT_TRUE(row(rows, "16").enabled);

    s.allowControl = true;
    s.unattended = true;
    rows = AgentMenuRows::make(s);
    EXPECT_TRUE(row(rows, "8").checked);
    EXPECT_TRUE(row(rows, "9").checked);

    s.assistanceActive = true;
    rows = AgentMenuRows::make(s);
    EXPECT_EQ(row(rows, "3").text, "코드 연결 종료");
    EXPECT_EQ(row(rows, "8").text, "코드 연결 · 화면 공유·조작 허용됨");
    EXPECT_EQ(row(rows, "8").kind, Kind::text);

    s = idle();
    s.viewerPresented = true;
    EXPECT_EQ(row(AgentMenuRows::make(s), "4").text, "다른 Mac 연결 종료");

    s = idle();
    s.pendingRequest = true;
    s.pendingName = "A";
    s.confirmationCode = "482 913";
    rows = AgentMenuRows::make(s);
    EXPECT_EQ(row(rows, "5a").text, "A · 코드 연결 요청");
    EXPECT_EQ(row(rows, "5n").text, "기기 확인 번호: 482 913");
    EXPECT_EQ(row(rows, "5b").text, "승인하면 화면·소리·마우스·키보드를 공유합니다.");
    EXPECT_EQ(row(rows, "5c").text, "이번만 허용");
    EXPECT_EQ(row(rows, "5c").action, AgentMenuAction::approveOnce);
    EXPECT_EQ(row(rows, "5d").text, "내 컴퓨터로 등록");
    EXPECT_EQ(row(rows, "5d").action, AgentMenuAction::registerDevice);
    EXPECT_EQ(row(rows, "5e").text, "연결 거절");
    EXPECT_EQ(row(rows, "5e").action, AgentMenuAction::rejectRequest);

    for (auto [type, route] : {std::pair{"Direct", "직접 연결"}, std::pair{"direct", "경로 확인 중"}, std::pair{"", "경로 확인 중"}}) {
        s = idle();
        s.session = true;
        s.activeDeviceName = "B";
        s.connectionType = type;
        s.sessionFeatureSummary = "파일, 화면·소리";
        rows = AgentMenuRows::make(s);
        EXPECT_EQ(row(rows, "7a").text, std::string("접속 기기: B · ") + route) << type;
        EXPECT_EQ(row(rows, "7b").text, "허용 기능: 파일, 화면·소리");
    }

    s = idle();
    s.updateVersion = "1.4 (57)";
    s.updaterConfigured = true;
    s.deferred = true;
    s.hasActiveConnection = true;
    rows = AgentMenuRows::make(s);
    EXPECT_EQ(row(rows, "11").text, "업데이트 설치… · 1.4 (57)");
    EXPECT_FALSE(row(rows, "11").enabled);
    EXPECT_EQ(row(rows, "12").text, "준비된 업데이트 설치");
    EXPECT_FALSE(row(rows, "12").enabled);
    s.hasActiveConnection = false;
    EXPECT_TRUE(row(AgentMenuRows::make(s), "12").enabled);
    s.installing = true;
    EXPECT_FALSE(row(AgentMenuRows::make(s), "12").enabled);

    s = idle();
    s.updaterConfigured = true;
    EXPECT_TRUE(row(AgentMenuRows::make(s), "11").enabled);
    s.displayedNotice = "N";
    EXPECT_EQ(row(AgentMenuRows::make(s), "13").text, "N");
    EXPECT_EQ(row(AgentMenuRows::make(s), "13").kind, Kind::text);
}

TEST(AgentMenuRows, EnablingRules) {
    auto s = idle();
    s.curtainPending = true;
    auto rows = AgentMenuRows::make(s);
    EXPECT_FALSE(row(rows, "6").enabled);
    EXPECT_EQ(row(rows, "6").text, "Mac 화면 가리기");
    s.curtainActive = true;
    rows = AgentMenuRows::make(s);
    EXPECT_FALSE(row(rows, "6").enabled);
    EXPECT_EQ(row(rows, "6").text, "Mac 화면 가림 해제");
    s.curtainPending = false;
    EXPECT_TRUE(row(AgentMenuRows::make(s), "6").enabled);

    // 14: capture running and not busy.
    for (auto [capture, busy, enabled] : {std::tuple{true, false, true}, std::tuple{true, true, false},
                                          std::tuple{false, false, false}, std::tuple{false, true, false}}) {
        s = idle();
        s.captureActive = capture;
        s.busy = busy;
        EXPECT_EQ(row(AgentMenuRows::make(s), "14").enabled, enabled) << capture << busy;
    }
    // 15: only while sharing.
    s = idle();
    EXPECT_FALSE(row(AgentMenuRows::make(s), "15").enabled);
    s.sharing = true;
    EXPECT_TRUE(row(AgentMenuRows::make(s), "15").enabled);
    // 16: once pressed, disabled.
    s.quitting = true;
    EXPECT_FALSE(row(AgentMenuRows::make(s), "16").enabled);
}

TEST(AgentMenuRows, RemoteNamesAreShownAsValuesOnly) {
    for (const char* name : {"%@", "%1", "%s", "A %@ %@ B"}) {
        auto s = idle();
        s.pendingRequest = true;
        s.pendingName = name;
        s.session = true;
        s.activeDeviceName = name;
        s.connectionType = "Direct";
        const auto rows = AgentMenuRows::make(s);
        EXPECT_EQ(row(rows, "5a").text, std::string(name) + " · 코드 연결 요청");
        EXPECT_EQ(row(rows, "7a").text, std::string("접속 기기: ") + name + " · 직접 연결");
    }
    auto s = idle();
    s.pendingRequest = true;
    s.pendingName = "Evil\u202Egnp.exe\nsecond line";
    EXPECT_EQ(row(AgentMenuRows::make(s), "5a").text, "Evilgnp.exesecond line · 코드 연결 요청");
    s.pendingName = std::string(200, 'x');
    EXPECT_EQ(row(AgentMenuRows::make(s), "5a").text, std::string(64, 'x') + " · 코드 연결 요청");
}

TEST(UntrustedName, RemovesControlFormatAndOverrideCharactersAndCutsAt64) {
    EXPECT_EQ(untrustedName("Studio Mac"), "Studio Mac");
    EXPECT_EQ(untrustedName("a\tb\r\nc\x7f"), "abc");
    EXPECT_EQ(untrustedName("\u202Ax\u202By\u202Cz\u202Dw\u202Ev\u2066u\u2067t\u2068s\u2069"), "xyzwvuts");
    EXPECT_EQ(untrustedName("zero\u200Bwidth\u200D\uFEFF"), "zerowidth");
    EXPECT_EQ(untrustedName("line\u2028para\u2029"), "linepara");
    EXPECT_EQ(untrustedName("bad\xff\xfe utf"), "bad utf");
    // 64 characters, not bytes: Korean names keep whole characters.
    std::string korean;
    for (int i = 0; i < 70; ++i) korean += "가";
    std::string cut;
    for (int i = 0; i < 64; ++i) cut += "가";
    EXPECT_EQ(untrustedName(korean), cut);
    EXPECT_EQ(untrustedName(""), "");
}

TEST(RequesterName, TheNameMadeSafeOrTheOtherDevice) {
    EXPECT_EQ(requesterName(std::nullopt), "상대 기기");
    EXPECT_EQ(requesterName(std::string("Viewer Mac")), "Viewer Mac");
    EXPECT_EQ(requesterName(std::string("A\u202E%@\n")), "A%@");
}

TEST(FormatLocalized, FillsPlaceholdersInOrderWithValuesVerbatim) {
    EXPECT_EQ(formatLocalized("접속 기기: %@ · %@", {"B", "직접 연결"}), "접속 기기: B · 직접 연결");
    EXPECT_EQ(formatLocalized("접속 기기: %@ · %@", {"%@", "%@"}), "접속 기기: %@ · %@");
    EXPECT_EQ(formatLocalized("허용 기능: %@", {"%s %1 %d"}), "허용 기능: %s %1 %d");
    // More placeholders than values leave the rest as written.
    EXPECT_EQ(formatLocalized("%@ and %@", {"one"}), "one and %@");
}

TEST(HostConnectionStatus, ReadingAndLabels) {
    const struct {
        const char* text;
        std::optional<HostConnectionStatus> status;
        const char* label;
    } cases[] = {
        {"online", HostConnectionStatus::online, "온라인"},
        {"offline", HostConnectionStatus::offline, "오프라인"},
        {"disabled", HostConnectionStatus::disabled, "원격 접속 꺼짐"},
        {"unknown", HostConnectionStatus::unknown, "상태 확인 필요"},
        {"checking", HostConnectionStatus::checking, "상태 확인 중"},
        {"Online", std::nullopt, ""},
        {"ONLINE", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto status = devicePresence(c.text);
        EXPECT_EQ(status, c.status) << c.text;
        if (status) {
            EXPECT_EQ(label(*status), c.label) << c.text;
        }
    }
}

} // namespace
} // namespace Kaldrevian::Interface
