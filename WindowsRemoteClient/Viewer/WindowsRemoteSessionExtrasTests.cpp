// The facade's further members over a viewer in virtual time and the
// stand-in channel: cache keys, the media library's state, thumbnail keys, the
// game-pad packet and status, the scroll step and the end. The usable media
// library runs over the real peer against a PC peer on loopback.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "testing/WindowsPCPeer.h"

namespace WindowsRemoteClient {
namespace {

// Each open() starts a fresh attempt and makes a facade over its viewer. Tests change the viewer's
// fields through v and read the outcome through the facade, since both look at the same viewer.
struct WindowsSessionExtras : Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    void open() {
        auto r = desktopInputReady();
        r.supportsGamepad = true;
        // This has to be an explicit false: thumbnailKey refuses an unset lock state, so the row
        // that expects a key would fail without it.
        r.screenLocked = false;
        beginWithOpenGate(r);
        facade = RemoteSession::make(v);
        // Whatever was sent while opening is dropped, so events() counts only what the test itself
        // causes.
        channel->sent.clear();
    }
    static std::shared_ptr<const WindowsAccountDevice> device() {
        auto d = std::make_shared<WindowsAccountDevice>();
        d->id = "ab12";
        // Five bytes chosen to meet each rule of cacheKeyText: plain base64 gives "+/+/+/8=", and
        // the key text becomes "-_-_-_8".
        d->publicKey = {0xfb, 0xff, 0xbf, 0xfb, 0xff};
        return d;
    }
    // Filtering by kind keeps other events, such as key events from a modifier sync, out of the
    // counts. The channel label is ignored.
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
    // Three, two and one bytes cover zero, one and two padding signs. The empty key must not trip
    // the trimming loop, and the last row shows that ordinary letters and digits pass unchanged.
    for (const auto& row : std::vector<Row>{{{0xfb, 0xff, 0xbf}, "-_-_"}, {{0xfb, 0xff}, "-_8"}, {{0xff}, "_w"}, {{}, ""},
                                            {{'Z', 'o', 'r'}, "Wm9y"}})
        EXPECT_EQ(RemoteSession::cacheKeyText(row.key), row.text);
}

TEST_F(WindowsSessionExtras, MediaHostKey) {
    open();
    // Without an account device: the PC's key, which never splits or collides as a file name.
    const auto key = facade->mediaHostKey();
    // The remote key must be present, or the comparison below would not exercise the public-key
    // branch.
    ASSERT_TRUE(v->session->remote());
    EXPECT_EQ(key, RemoteSession::cacheKeyText(v->session->remote()->publicKey));
    EXPECT_EQ(key.find_first_of("/+="), std::string::npos) << key;
    v->accountDevice = device();
    EXPECT_EQ(facade->mediaHostKey(), "ab12");
    v->accountDevice = nullptr;
    // With the account device already gone, dropping the session removes the remaining source of a
    // key, so the fixed text is expected.
    v->session.reset();
    EXPECT_EQ(facade->mediaHostKey(), "windows-session");
}

TEST_F(WindowsSessionExtras, MediaAccessStateFirstMatchWins) {
    using S = RemoteSession::MediaAccessState;
    // The modes are copied, changed and assigned back as a whole. Everything but the read right
    // and the lock is fixed, so a row's outcome depends on those two alone.
    const auto fileStatus = [](WindowsSessionExtras& t, bool readAllowed, bool locked) {
        auto modes = *t.v->sessionModes;
        FileSessionStatus status;
        status.sessionID = t.v->session->sessionID();
        status.readAllowed = readAllowed;
        status.locked = locked;
        status.direct = true;
        status.channelReady = true;
        modes.negotiated = true;
        modes.fileStatus = status;
        t.v->sessionModes = modes;
    };
    // The version and the offer are optionals so that a row can leave them out, as a PC without
    // the media library would. The helper keeps the rest of the opened session's ready record.
    const auto withReady = [](WindowsSessionExtras& t, std::optional<std::int64_t> mediaVersion, std::optional<bool> offered,
                              bool fileRead) {
        auto r = *t.v->readyRecord();
        r.windowsMediaVersion = mediaVersion;
        r.supportsMediaLibrary = offered;
        r.capabilities.fileRead = fileRead;
        t.v->ready = r;
    };
    // setup runs on a freshly opened session and changes just what its row is about; state is what
    // mediaAccessState must then answer.
    struct Row {
        const char* name;
        std::function<void(WindowsSessionExtras&)> setup;
        S state;
    };
    // Rows that set two conditions pin the order of the checks: locked together with ending must
    // answer locked, which would turn into disconnected if the two checks changed places.
    const std::vector<Row> rows = {
        {"the PC locked, even while ending", [](auto& t) { t.v->hostLocked = true; t.v->ending = true; }, S::locked},
        {"the ready's screen locked",
         [](auto& t) {
             auto r = *t.v->readyRecord();
             r.screenLocked = true;
             t.v->ready = r;
         },
         S::locked},
        {"the file status locked", [&](auto& t) { fileStatus(t, true, true); }, S::locked},
        {"ending", [](auto& t) { t.v->ending = true; }, S::disconnected},
        {"a failure shown", [](auto& t) { t.v->failure = std::optional<std::string>("끊겼어요"); }, S::disconnected},
        {"the window may not connect", [](auto& t) { t.v->canConnect = [] { return false; }; }, S::disconnected},
        {"connected, no ready and no file status", [](auto& t) { t.v->ready = std::nullopt; }, S::connecting},
        {"a file status with reading", [&](auto& t) { fileStatus(t, true, false); }, S::connecting},
        {"a file status without reading", [&](auto& t) { fileStatus(t, false, false); }, S::permissionRequired},
        {"a file status decides before the ready's offer",
         [&](auto& t) {
             // This ready alone would give updateRequired. With the file status added the answer
             // becomes permissionRequired, which shows that the file status is asked first.
             withReady(t, std::nullopt, std::nullopt, true);
             fileStatus(t, false, false);
         },
         S::permissionRequired},
        {"a ready without the media library", [&](auto& t) { withReady(t, std::nullopt, std::nullopt, true); }, S::updateRequired},
        {"media version 2", [&](auto& t) { withReady(t, 2, true, true); }, S::updateRequired},
        {"version 1 not offered", [&](auto& t) { withReady(t, 1, false, true); }, S::updateRequired},
        {"offered with reading", [&](auto& t) { withReady(t, 1, true, true); }, S::connecting},
        {"offered without reading", [&](auto& t) { withReady(t, 1, true, false); }, S::permissionRequired},
        {"not connected, reconnecting", [](auto& t) { t.v->connected = false; t.v->reconnecting = true; }, S::connecting},
        {"not connected", [](auto& t) { t.v->connected = false; }, S::disconnected},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Opening again for each row gives it a new viewer state, so a lock or failure set by one
        // row cannot reach the next. setup must come after it, as it edits the opened session.
        open();
        row.setup(*this);
        EXPECT_EQ(facade->mediaAccessState(), row.state);
        // Without the peer's media-library channel nothing is usable or sent.
        EXPECT_EQ(facade->mediaStateKey(), v->session->sessionID().uuidString() + ":unavailable");
        // Ten bytes are far below the size limit, so the refusal comes from the library's state
        // and not from the length.
        EXPECT_FALSE(facade->sendMediaMessage(Bytes(10, 1)));
        EXPECT_FALSE(facade->beginMediaPlayback());
        // The attempt is ended before the next row opens another one.
        v->stop("requested");
    }
}

TEST_F(WindowsSessionExtras, MediaBindingAndPlaybackToken) {
    open();
    std::vector<std::string> calls;
    // Both callbacks write to the same list, so the final comparison shows which owner was called
    // and in what order.
    const UUID first = facade->bindMedia([&](const Bytes&) { calls.push_back("first data"); }, [&] { calls.push_back("first gone"); });
    EXPECT_EQ(v->mediaBinding, std::optional(first));
    ASSERT_TRUE(v->mediaReceiver && v->mediaInvalidated);
    const UUID second = facade->bindMedia([&](const Bytes&) { calls.push_back("second data"); }, [&] { calls.push_back("second gone"); });
    EXPECT_NE(first, second);
    // A stale binding's unbind leaves the newer one in place.
    facade->unbindMedia(first);
    EXPECT_EQ(v->mediaBinding, std::optional(second));
    // The stored receiver is called directly. Since the second bind replaced the first and the
    // stale unbind changed nothing, this must reach the second owner.
    v->mediaReceiver(Bytes{1});
    facade->unbindMedia(second);
    EXPECT_FALSE(v->mediaBinding);
    EXPECT_FALSE(v->mediaReceiver);
    EXPECT_FALSE(v->mediaInvalidated);
    // The exact list also proves that neither the rebind nor the unbind called an invalidated
    // callback: no "gone" entry may appear.
    EXPECT_EQ(calls, std::vector<std::string>{"second data"});

    // A token stored by hand (the library unusable here): only its own end clears it.
    const UUID token = UUID::random();
    v->mediaPlaybackToken = token;
    // A random token matches nothing stored, so this end must leave the token in place.
    facade->endMediaPlayback(UUID::random());
    EXPECT_EQ(v->mediaPlaybackToken, std::optional(token));
    facade->endMediaPlayback(token);
    EXPECT_FALSE(v->mediaPlaybackToken);
}

// The real peer answering a PC peer's offer on loopback, the viewer connected
// with a ready that offers the media library.
struct WindowsSessionMediaLibrary : Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    std::shared_ptr<::Testing::WindowsPCPeer> pc;
    // Messages as the PC's side received them, limited to the media-library channel.
    std::vector<Bytes> arrived;
    void TearDown() override {
        if (pc) {
            // The handler captures this fixture, so it is removed before the PC peer closes and
            // before the base class tears down the viewer. The check on pc covers a test that
            // stopped before making it.
            pc->onMessage = nullptr;
            pc->close();
        }
        ViewerAttempt::TearDown();
    }
};

TEST_F(WindowsSessionMediaLibrary, UsableOverTheOpenChannel) {
    begin(true, "standard");
    // sendMediaMessage needs a NativePeer, so the test cannot go on without the real one.
    ASSERT_TRUE(native);
    pc = ::Testing::WindowsPCPeer::make();
    ASSERT_TRUE(pc);
    // Each peer's signal handler refers to the other peer. Strong pointers here would form a cycle
    // that keeps both alive after the test.
    std::weak_ptr<::Testing::WindowsPCPeer> weakPC = pc;
    std::weak_ptr<NativePeer> weakPeer = native;
    // Signals cross directly: the signed path is not under test here.
    native->onSignal = [weakPC](const std::string& kind, const Bytes& payload) {
        // Posting instead of calling keeps one peer from entering the other in the middle of its
        // own signal callback. kind and payload are captured by value because the references end
        // with that callback.
        Platform::MainActor::post([weakPC, kind, payload] {
            if (auto p = weakPC.lock()) p->receiveSignal(kind, payload);
        });
    };
    pc->onSignal = [weakPeer](const std::string& kind, const Bytes& payload) {
        Platform::MainActor::post([weakPeer, kind, payload] {
            if (auto p = weakPeer.lock()) p->handleSignal(kind, payload);
        });
    };
    pc->onMessage = [this](const std::string& label, const Bytes& data) {
        if (label == "media-library") arrived.push_back(data);
    };
    // Started only after both signal handlers are set, so the first signals have somewhere to go.
    pc->start(::Testing::WindowsPCPeer::channelsFor("standard"));
    // Both ends must report the channel open, as one side can get there before the other. The wait
    // is bounded, so a failed connection fails the test and does not hang it.
    ASSERT_TRUE(loop().runUntil([&] { return native->isMediaLibraryChannelOpen() && pc->isOpen("media-library"); }, Platform::seconds(20)));

    auto r = ready();
    // These fields, together with the connected flag below, are written by hand. They make the
    // viewer look like a finished connection while the media channel underneath is real.
    r.windowsMediaVersion = 1;
    r.supportsMediaLibrary = true;
    r.capabilities.fileRead = true;
    r.screenLocked = false;
    v->ready = r;
    v->connected = true;
    facade = RemoteSession::make(v);

    using S = RemoteSession::MediaAccessState;
    EXPECT_EQ(facade->mediaAccessState(), S::available);
    // Usable comes first: a locked PC does not hide a running library.
    v->hostLocked = true;
    EXPECT_EQ(facade->mediaAccessState(), S::available);
    v->hostLocked = false;
    EXPECT_EQ(facade->mediaStateKey(), v->session->sessionID().uuidString() + ":ready");

    // 8,192 bytes go, 8,193 do not.
    EXPECT_TRUE(facade->sendMediaMessage(Bytes(8'192, 5)));
    EXPECT_FALSE(facade->sendMediaMessage(Bytes(8'193, 6)));
    ASSERT_TRUE(loop().runUntil([&] { return !arrived.empty(); }, Platform::seconds(15)));
    // The condition is never true, so this simply runs the loop for 200 ms. A second message sent
    // by mistake gets time to arrive before the count is checked.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0], Bytes(8'192, 5));

    // The bound receiver gets the PC's media data.
    std::vector<Bytes> received;
    const UUID binding = facade->bindMedia([&](const Bytes& data) { received.push_back(data); }, [] {});
    // Sent from the PC's end, so the bytes cross the real channel before they reach the bound
    // receiver.
    ASSERT_TRUE(pc->channel("media-library")->sendBinary(Bytes{1, 2, 3}));
    ASSERT_TRUE(loop().runUntil([&] { return !received.empty(); }, Platform::seconds(15)));
    EXPECT_EQ(received[0], (Bytes{1, 2, 3}));
    facade->unbindMedia(binding);

    // Playback: a fresh token each time; a stale end keeps the current one.
    const auto token = facade->beginMediaPlayback();
    ASSERT_TRUE(token);
    EXPECT_EQ(v->mediaPlaybackToken, token);
    // A second start without an end in between is allowed and must hand out a different token.
    const auto next = facade->beginMediaPlayback();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *token);
    facade->endMediaPlayback(*token);
    EXPECT_EQ(v->mediaPlaybackToken, next);
    facade->endMediaPlayback(*next);
    EXPECT_FALSE(v->mediaPlaybackToken);

    // Ending the viewer makes the library unusable again.
    v->ending = true;
    // Nothing closed the channel here: the ending flag alone is enough to refuse a small message.
    EXPECT_FALSE(facade->sendMediaMessage(Bytes(10, 7)));
    EXPECT_EQ(facade->mediaStateKey(), v->session->sessionID().uuidString() + ":unavailable");
}

TEST_F(WindowsSessionExtras, ThumbnailKeys) {
    struct Row {
        const char* name;
        std::function<void(WindowsSessionExtras&)> setup;
        // Whether a key is expected at all; its exact text is compared once below.
        bool key;
    };
    // The first row changes nothing and must give a key. Each later row breaks one condition of
    // thumbnailKey, so a check that went missing shows up under its own name.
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
             // Unknown is not the same as unlocked: without a clear answer from the PC no key is
             // given.
             r.screenLocked = std::nullopt;
             t.v->ready = r;
         },
         false},
        {"the window may not connect", [](auto& t) { t.v->canConnect = [] { return false; }; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        // Set after open() and before the row's setup, so the row without an account device can
        // take it away again.
        v->accountDevice = device();
        row.setup(*this);
        const auto key = facade->thumbnailKey();
        // The parts are the session id, the device id and the key text, joined by colons.
        if (row.key) EXPECT_EQ(key, std::optional<std::string>(v->session->sessionID().uuidString() + ":ab12:-_-_-_8"));
        else EXPECT_FALSE(key);
        v->stop("requested");
    }
    // The last row has stopped the viewer by now, so this also shows that the device's own key
    // does not depend on a running session.
    v->accountDevice = device();
    EXPECT_EQ(facade->accountDeviceThumbnailKey(), std::optional<std::string>("windows:ab12:-_-_-_8"));
}

TEST_F(WindowsSessionExtras, GamepadPacketAndStatus) {
    open();
    Kaldrevian::RemoteGamepadPacket packet;
    packet.state.buttons = 1;
    Bytes json = packet.encode();
    // The packet must be shorter than the limit, or the resize below would cut the JSON instead of
    // padding it.
    ASSERT_LT(json.size(), 4'096u);
    // Padded with white space to the limit and one byte past it.
    json.resize(4'096, ' ');
    // White space after the JSON does not stop it from decoding, so the size alone makes the
    // difference between this call and the next.
    EXPECT_TRUE(facade->sendGamepadPacket(json));
    json.push_back(' ');
    EXPECT_FALSE(facade->sendGamepadPacket(json));
    // Valid JSON that lacks the rest of a packet: decoding throws, and the facade turns that into
    // false.
    EXPECT_FALSE(facade->sendGamepadPacket(Platform::toBytes("{\"version\":1}")));
    const auto pads = events(InputKind::gamepad);
    // Three calls were made and one event went out, so neither refused packet left a trace on the
    // channel.
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0].gamepad, std::optional(packet));

    EXPECT_FALSE(facade->gamepadStatusJSON());
    Kaldrevian::RemoteGamepadStatus status;
    status.available = true;
    status.message = "ok";
    v->gamepadStatus = std::optional(status);
    ASSERT_TRUE(facade->gamepadStatusJSON());
    // The JSON is decoded again and compared as a status, which keeps the test independent of
    // field order and spacing.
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
    // One scroll event for each step; the modifier syncs around a scroll add none of this kind.
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].deltaY, 40);
    EXPECT_EQ(scrolls[1].deltaY, -40);
    // Without the Windows keyboard there is no step.
    auto r = *v->readyRecord();
    // Taking the keyboard version out of the ready record closes the step even though the input is
    // still allowed, so the count has to stay at two.
    r.windowsKeyboardVersion = std::nullopt;
    v->ready = r;
    facade->scrollStep(true);
    EXPECT_EQ(events(InputKind::scroll).size(), 2u);

    facade->setPictureLimit(4);
    // A mode change is put under way first, so that end() has something to clear.
    facade->beginScreenModeChange();
    // Taken before the end because stopping the viewer moves it to another generation, which is
    // what the last check looks for.
    const UUID before = v->generation;
    facade->end();
    EXPECT_FALSE(facade->screenModeChanging());
    EXPECT_FALSE(facade->screenModeNotice());
    EXPECT_NE(v->generation, before) << "the viewer stopped";
}

} // namespace
} // namespace WindowsRemoteClient
