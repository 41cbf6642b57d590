// Which permission updates of the PC the viewer takes, and what follows.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;
using V = WindowsPermissionsVerdict;

namespace {

const UUID kSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");

WindowsPermissions update(std::uint64_t sequence) {
    WindowsPermissions p;
    p.sessionID = kSession;
    p.sequence = sequence;
    p.capabilities = Kaldrevian::SessionCapabilities{true, true, true, true, true, true};
    p.windowsNativeGamepadAvailable = true;
    return p;
}

SessionReady readyWith(bool interaction, bool media, bool files) {
    auto r = Fixture::ready();
    if (interaction) r.windowsInteractionVersion = 1;
    if (media) r.windowsMediaVersion = 1;
    if (files) r.windowsFileTransferVersion = 1;
    return r;
}

} // namespace

TEST(WindowsPermissions, WhatIsTaken) {
    const auto full = readyWith(true, true, true);
    const auto noFiles = readyWith(true, true, false);
    const auto interactionOnly = readyWith(true, false, false);
    const auto mediaOnly = readyWith(false, true, false);
    const auto none = readyWith(false, false, false);
    struct Case {
        const char* what;
        std::function<void(WindowsPermissions&)> change;
        const SessionReady* ready;
        std::uint64_t last;
        bool negotiated;
        V verdict;
    };
    const Case cases[] = {
        {"everything in order", [](auto&) {}, &full, 0, false, V::take},
        {"sequence 0", [](auto& p) { p.sequence = 0; }, &full, 0, false, V::drop},
        {"sequence 2^53 - 1", [](auto& p) { p.sequence = 9'007'199'254'740'991; }, &full, 0, false, V::take},
        {"sequence 2^53", [](auto& p) { p.sequence = 9'007'199'254'740'992; }, &full, 0, false, V::drop},
        {"the sequence taken last", [](auto&) {}, &full, 5, false, V::drop},
        {"an older sequence", [](auto& p) { p.sequence = 4; }, &full, 5, false, V::drop},
        {"view withdrawn, control with it", [](auto& p) { p.capabilities.view = p.capabilities.control = false; }, &full, 0, false,
         V::drop},
        {"another session", [](auto& p) { p.sessionID = UUID::random(); }, &full, 0, false, V::drop},
        {"writing files without file transfer", [](auto&) {}, &noFiles, 0, false, V::drop},
        {"no file rights without file transfer",
         [](auto& p) { p.capabilities.fileWrite = false; }, &noFiles, 0, false, V::take},
        {"reading files needs media or file transfer",
         [](auto& p) { p.capabilities.fileWrite = false; }, &interactionOnly, 0, false, V::drop},
        {"the clipboard needs interaction",
         [](auto& p) { p.capabilities.fileWrite = false; }, &mediaOnly, 0, false, V::drop},
        {"media alone: reading without the clipboard",
         [](auto& p) { p.capabilities.fileWrite = p.capabilities.clipboard = false; }, &mediaOnly, 0, false, V::take},
        {"no feature version at all",
         [](auto& p) { p.capabilities.clipboard = p.capabilities.fileRead = p.capabilities.fileWrite = false; }, &none, 0, false,
         V::drop},
        {"no ready, modes not negotiated", [](auto&) {}, nullptr, 0, false, V::drop},
        {"no ready, negotiated modes", [](auto&) {}, nullptr, 0, true, V::takeFilesOnly},
        {"no ready, negotiated, the sequence again", [](auto&) {}, nullptr, 5, true, V::drop},
        {"no ready, negotiated, another session", [](auto& p) { p.sessionID = UUID::random(); }, nullptr, 0, true, V::drop},
        {"negotiated with a ready: the ready's rules hold", [](auto&) {}, &noFiles, 0, true, V::drop},
    };
    for (const auto& c : cases) {
        auto p = update(5);
        c.change(p);
        const auto j = WindowsPermissions::judge(p, {kSession, c.last, c.ready, c.negotiated});
        EXPECT_EQ(j.verdict, c.verdict) << c.what;
        // A dropped update takes nothing at all, files included.
        EXPECT_EQ(j.takesFiles, c.verdict != V::drop) << c.what;
        EXPECT_EQ(j.updatesReady, c.verdict == V::take) << c.what;
        if (c.verdict != V::take) {
            EXPECT_FALSE(j.withdrawsClipboard || j.withdrawsControl) << c.what;
        }
    }
}

TEST(WindowsPermissions, FollowUpsOfATakenUpdate) {
    const auto ready = readyWith(true, true, true);
    auto p = update(7);
    p.capabilities.clipboard = false;
    p.capabilities.control = false;
    p.capabilities.audio = false;
    p.windowsKeyboardMouseGamepadAvailable = true;
    const auto j = WindowsPermissions::judge(p, {kSession, 6, &ready, false});
    EXPECT_EQ(j.verdict, V::take);
    EXPECT_TRUE(j.withdrawsClipboard);
    EXPECT_TRUE(j.withdrawsControl);
    auto kept = ready;
    p.applyTo(kept);
    EXPECT_EQ(kept.capabilities, p.capabilities);
    EXPECT_EQ(kept.windowsNativeGamepadAvailable, std::optional<bool>(true));
    EXPECT_EQ(kept.windowsKeyboardMouseGamepadAvailable, std::optional<bool>(true));
    const auto granted = WindowsPermissions::judge(update(8), {kSession, 7, &ready, false});
    EXPECT_FALSE(granted.withdrawsClipboard || granted.withdrawsControl);

    // The record: the resume version may be absent, the game-pad flags may not.
    const std::string head =
        R"({"windowsPermissions":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","sequence":3,)"
        R"("capabilities":{"view":true,"control":true,"audio":true,"clipboard":false,"fileRead":false,"fileWrite":false},)";
    const auto m = ControlMessage::decode(head + R"("windowsNativeGamepadAvailable":false,"windowsKeyboardMouseGamepadAvailable":true}}})");
    const auto* decoded = m.as<ControlMessage::Permissions>();
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->_0.windowsFileTransferResumeVersion);
    EXPECT_ANY_THROW(ControlMessage::decode(head + R"("windowsKeyboardMouseGamepadAvailable":true}}})"));
}
