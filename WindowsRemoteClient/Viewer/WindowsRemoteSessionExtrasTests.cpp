// The facade's further members over a viewer in virtual time and the
// stand-in channel: cache keys, thumbnail keys, the game-pad packet and
// status, the scroll step and the end.
#include "WindowsRemoteClient/Viewer/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

namespace WindowsRemoteClient {
namespace {

struct WindowsSessionExtras : Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    void open() {
        auto r = desktopInputReady();
        r.supportsGamepad = true;
        r.screenLocked = false;
        beginWithOpenGate(r);
        facade = RemoteSession::make(v);
        channel->sent.clear();
    }
    static std::shared_ptr<const WindowsAccountDevice> device() {
        auto d = std::make_shared<WindowsAccountDevice>();
        d->id = "ab12";
        d->publicKey = {0xfb, 0xff, 0xbf, 0xfb, 0xff};
        return d;
    }
    std::vector<InputEvent> events(InputKind kind) const {
        std::vector<InputEvent> out;
        for (auto& [label, e] : channel->inputs())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

TEST(WindowsSessionCacheKeys, Base64urlWithoutPadding) {
    struct Row {
        Bytes key;
        const char* text;
    };
    for (const auto& row : std::vector<Row>{{{0xfb, 0xff, 0xbf}, "-_-_"}, {{0xfb, 0xff}, "-_8"}, {{0xff}, "_w"}, {{}, ""},
                                            {{'Z', 'o', 'r'}, "Wm9y"}})
        EXPECT_EQ(RemoteSession::cacheKeyText(row.key), row.text);
}

TEST_F(WindowsSessionExtras, MediaHostKey) {
    open();
    // Without an account device: the PC's key, which never splits or collides as a file name.
    const auto key = facade->mediaHostKey();
    ASSERT_TRUE(v->session->remote());
    EXPECT_EQ(key, RemoteSession::cacheKeyText(v->session->remote()->publicKey));
    EXPECT_EQ(key.find_first_of("/+="), std::string::npos) << key;
    v->accountDevice = device();
    EXPECT_EQ(facade->mediaHostKey(), "ab12");
    v->accountDevice = nullptr;
    v->session.reset();
    EXPECT_EQ(facade->mediaHostKey(), "windows-session");
}

TEST_F(WindowsSessionExtras, ThumbnailKeys) {
    struct Row {
        const char* name;
        std::function<void(WindowsSessionExtras&)> setup;
        bool key;
    };
    const std::vector<Row> rows = {
        {"a shown picture of an account device", [](auto&) {}, true},
        {"no first frame", [](auto& t) { t.v->firstFrame = false; }, false},
        {"no account device", [](auto& t) { t.v->accountDevice = nullptr; }, false},
        {"backgrounded", [](auto& t) { t.v->backgrounded = true; }, false},
        {"not connected", [](auto& t) { t.v->connected = false; }, false},
        {"the screen locked",
         [](auto& t) {
             auto r = *t.v->readyRecord();
             r.screenLocked = true;
             t.v->ready = r;
         },
         false},
        {"the lock state unknown",
         [](auto& t) {
             auto r = *t.v->readyRecord();
             r.screenLocked = std::nullopt;
             t.v->ready = r;
         },
         false},
        {"the window may not connect", [](auto& t) { t.v->canConnect = [] { return false; }; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        v->accountDevice = device();
        row.setup(*this);
        const auto key = facade->thumbnailKey();
        if (row.key) EXPECT_EQ(key, std::optional<std::string>(v->session->sessionID().uuidString() + ":ab12:-_-_-_8"));
        else EXPECT_FALSE(key);
        v->stop("requested");
    }
    v->accountDevice = device();
    EXPECT_EQ(facade->accountDeviceThumbnailKey(), std::optional<std::string>("windows:ab12:-_-_-_8"));
}

TEST_F(WindowsSessionExtras, GamepadPacketAndStatus) {
    open();
    Kaldrevian::RemoteGamepadPacket packet;
    packet.state.buttons = 1;
    Bytes json = packet.encode();
    ASSERT_LT(json.size(), 4'096u);
    // Padded with white space to the limit and one byte past it.
    json.resize(4'096, ' ');
    EXPECT_TRUE(facade->sendGamepadPacket(json));
    json.push_back(' ');
    EXPECT_FALSE(facade->sendGamepadPacket(json));
    EXPECT_FALSE(facade->sendGamepadPacket(Platform::toBytes("{\"version\":1}")));
    const auto pads = events(InputKind::gamepad);
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0].gamepad, std::optional(packet));

    EXPECT_FALSE(facade->gamepadStatusJSON());
    Kaldrevian::RemoteGamepadStatus status;
    status.available = true;
    status.message = "ok";
    v->gamepadStatus = std::optional(status);
    ASSERT_TRUE(facade->gamepadStatusJSON());
    EXPECT_EQ(Kaldrevian::RemoteGamepadStatus::decode(*facade->gamepadStatusJSON()), status);

    facade->setPreserveGamepadDuringInputRelease(true);
    EXPECT_TRUE(v->preserveGamepadDuringInputRelease);
    EXPECT_TRUE(facade->preserveGamepadDuringInputRelease());
}

TEST_F(WindowsSessionExtras, ScrollStepPictureLimitAndTheEnd) {
    open();
    facade->scrollStep(true);
    facade->scrollStep(false);
    auto scrolls = events(InputKind::scroll);
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].deltaY, 40);
    EXPECT_EQ(scrolls[1].deltaY, -40);
    // Without the Windows keyboard there is no step.
    auto r = *v->readyRecord();
    r.windowsKeyboardVersion = std::nullopt;
    v->ready = r;
    facade->scrollStep(true);
    EXPECT_EQ(events(InputKind::scroll).size(), 2u);

    facade->setPictureLimit(4);
    facade->beginScreenModeChange();
    const UUID before = v->generation;
    facade->end();
    EXPECT_FALSE(facade->screenModeChanging());
    EXPECT_FALSE(facade->screenModeNotice());
    EXPECT_NE(v->generation, before) << "the viewer stopped";
}

} // namespace
} // namespace WindowsRemoteClient
