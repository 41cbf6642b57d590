// The PC's sound-output state from ready records and statuses.
#include "WindowsRemoteClient/Session/AudioOutputState.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

// The same session for the statuses and for the receiver, so a row that wants a mismatch has to
// name another one.
const UUID kSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");

// The argument sets only the availability key. Passing nullopt leaves the key out of the record,
// which is not the same input as false, though on a new epoch both end as not available.
SessionReady soundReady(std::optional<bool> available = true) {
    auto r = Fixture::ready();
    r.windowsAudioOutputVersion = 1;
    r.windowsAudioOutputAvailable = available;
    return r;
}

// Carries kSession and kEpoch, the pair applyStatus is normally called with here, so it passes the
// identity checks unless a test changes one side.
WindowsAudioOutputStatus status(bool available, bool active, std::optional<std::string> notice = std::nullopt) {
    return {kSession, Fixture::kEpoch, available, active, std::move(notice)};
}

// Supported on kEpoch, available, the sound reported off and requested off.
WindowsAudioOutputState requestedState() {
    WindowsAudioOutputState s;
    // The ready has to come first: without it `supported` is false and the status below would be
    // dropped.
    s.applyReady(soundReady());
    s.applyStatus(status(true, true), kSession, Fixture::kEpoch);
    // Set by hand because neither apply method ever turns the request on; they only clear it.
    s.requested = true;
    return s;
}

TEST(WindowsAudioOutputState, FromReadyRecords) {
    EXPECT_EQ(WindowsAudioOutputState{}, (WindowsAudioOutputState{false, false, false, std::nullopt, std::nullopt, std::nullopt}));
    // Version 2 and a missing version take the same path, since both compare unequal to 1.
    for (std::optional<std::int64_t> version : {std::optional<std::int64_t>(2), std::optional<std::int64_t>()}) {
        auto s = requestedState();
        // Gives the reset a notice to remove, as requestedState leaves none.
        s.notice = "shown";
        auto r = soundReady();
        r.windowsAudioOutputVersion = version;
        s.applyReady(r);
        EXPECT_EQ(s, WindowsAudioOutputState{}) << "everything cleared, the request too";
    }

    // The same epoch again keeps availability and activity, whatever the second record says.
    auto s = requestedState();
    s.applyReady(soundReady(false));
    // The second record says unavailable, but its epoch equals the stored one, so applyReady
    // returns before reading that key.
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.active, std::optional<bool>(true));
    EXPECT_TRUE(s.requested);
    auto noAudio = soundReady(false);
    // The audio right is checked before the epoch comparison, so losing it drops the request even
    // when the epoch has not changed.
    noAudio.capabilities.audio = false;
    s.applyReady(noAudio);
    EXPECT_FALSE(s.requested) << "the audio right is gone";
    EXPECT_TRUE(s.available);

    // A new epoch without the availability key: not available, activity unknown, the notice kept.
    s.notice = "kept";
    auto moved = soundReady(std::nullopt);
    // Only the changed epoch lets applyReady reach the availability key and reset `active`; it
    // leaves the notice alone on that path.
    moved.geometry.epoch = Fixture::kOtherEpoch;
    s.applyReady(moved);
    EXPECT_TRUE(s.supported);
    EXPECT_FALSE(s.available);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.epoch, std::optional<UUID>(Fixture::kOtherEpoch));
    EXPECT_EQ(s.notice, std::optional<std::string>("kept"));
}

TEST(WindowsAudioOutputState, FromStatuses) {
    struct Case {
        const char* what;
        WindowsAudioOutputStatus status;
        // Passed apart from the epoch inside the status, so a mismatch can come from either side.
        UUID readyEpoch;
        bool applied;
        bool requestedAfter;
        std::optional<std::string> notice;
    };
    // The limit of 64 bytes is inclusive. The 64-byte code is applied and, being unknown, shows
    // the general text; the 65-byte one drops the whole status, its availability too.
    const std::string n64(64, 'n'), n65(65, 'n');
    const Case cases[] = {
        {"on and available, no notice: the request stays, the notice goes", status(true, true), Fixture::kEpoch, true, true,
         std::nullopt},
        {"not available", status(false, false), Fixture::kEpoch, true, false, std::nullopt},
        {"\"cancelled\"", status(true, false, "cancelled"), Fixture::kEpoch, true, false, "컴퓨터 소리 끄기가 해제됐어요."},
        {"an unknown code", status(true, true, "whatever"), Fixture::kEpoch, true, false,
         "PC 소리 설정을 적용하지 못했어요. 기존 출력 상태를 확인해 주세요."},
        {"a 64-byte code", status(true, false, n64), Fixture::kEpoch, true, false,
         "PC 소리 설정을 적용하지 못했어요. 기존 출력 상태를 확인해 주세요."},
        {"a 65-byte code", status(false, false, n65), Fixture::kEpoch, false, true, "before"},
        {"another session", {UUID::random(), Fixture::kEpoch, false, false, std::nullopt}, Fixture::kEpoch, false, true, "before"},
        {"another epoch than the ready's", {kSession, Fixture::kOtherEpoch, false, false, std::nullopt}, Fixture::kEpoch, false,
         true, "before"},
        {"the stored ready moved on", status(false, false), Fixture::kOtherEpoch, false, true, "before"},
    };
    for (const auto& c : cases) {
        auto s = requestedState();
        // Emptied so that a value afterwards proves the status was applied; "before" does the same
        // for the notice, which a dropped status must leave in place.
        s.active = std::nullopt;
        s.notice = "before";
        s.applyStatus(c.status, kSession, c.readyEpoch);
        EXPECT_EQ(s.active.has_value(), c.applied) << c.what;
        if (c.applied) {
            EXPECT_EQ(s.available, c.status.available) << c.what;
            EXPECT_EQ(s.active, std::optional<bool>(c.status.active)) << c.what;
        } else {
            // Each dropped row reports the output as unavailable, so staying true shows that
            // nothing was taken from it.
            EXPECT_TRUE(s.available) << c.what;
        }
        EXPECT_EQ(s.requested, c.requestedAfter) << c.what;
        EXPECT_EQ(s.notice, c.notice) << c.what;
    }
    WindowsAudioOutputState unsupported;
    // A default state is not supported, so even a status with matching session and epoch changes
    // nothing.
    unsupported.applyStatus(status(true, true), kSession, Fixture::kEpoch);
    EXPECT_EQ(unsupported, WindowsAudioOutputState{});
}

TEST(WindowsAudioOutputState, NoticeTexts) {
    const char* unusable = "현재 PC 출력에서는 컴퓨터 소리 끄기를 사용할 수 없어요.";
    const char* generic = "PC 소리 설정을 적용하지 못했어요. 기존 출력 상태를 확인해 주세요.";
    struct Row {
        const char* code;
        const char* text;
    };
    // Codes are matched exactly, case included: "busy" has its own text while "Busy" falls through
    // to the general one.
    const Row rows[] = {
        {"unsupportedOutput", unusable},
        {"outputUnavailable", unusable},
        {"invalidOutput", unusable},
        {"outputChanged", "PC 출력 장치가 바뀌었어요. 필요하면 다시 선택해 주세요."},
        {"userOutputPreserved", "PC에서 바꾼 소리 설정을 유지했어요."},
        {"restorePending", "PC 소리 설정을 복원 중이에요. PC에서도 상태를 확인해 주세요."},
        {"busy", "다른 연결에서 PC 소리 설정을 사용 중이에요."},
        {"cancelled", "컴퓨터 소리 끄기가 해제됐어요."},
        {"Busy", generic},
        {"", generic},
        {"whatever", generic},
    };
    // The expected strings are the ones handed to localized, so the rows hold only while it
    // returns its argument unchanged in the test run.
    for (const auto& r : rows) EXPECT_EQ(WindowsAudioOutputState::noticeText(std::string(r.code)), std::optional<std::string>(r.text)) << r.code;
    // No code means no notice, unlike an unknown code, which still produces a text.
    EXPECT_FALSE(WindowsAudioOutputState::noticeText(std::nullopt));
}

} // namespace
} // namespace WindowsRemoteClient
