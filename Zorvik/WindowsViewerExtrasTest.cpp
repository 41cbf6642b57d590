// zorvik viewer's extras in a Windows PC's session: the options, and the local
// game pad's readings on their way to the session. The readings are handed in
// by hand over a viewer in virtual time and the stand-in channel: an evdev pad
// needs /dev/uinput, and the link test drives that path where it opens.
#include "Zorvik/WindowsViewerExtras.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include <gtest/gtest.h>

namespace Zorvik {
namespace {

using WindowsRemoteClient::InputKind;
using WindowsRemoteClient::RemoteSession;
using WindowsRemoteClient::WindowsScreenMode;

WindowsViewerExtrasOptions parsed(std::vector<std::string> words) {
    CommandRole role{"viewer", "", "",
                     {{"--stats", "", "", ""},
                      {"--gamepad", "DEVICE|auto", "", ""},
                      {"--gamepad-keys", "", "", ""},
                      {"--pc-mode", "MODE", "", ""},
                      {"--chroma", "444|420", "", ""},
                      {"--type", "TEXT", "", ""}}};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return WindowsViewerExtrasOptions::parse(CommandArguments::parse(role, int(argv.size()), argv.data()));
}

TEST(WindowsViewerExtrasOptions, ModesChromaAndThePad) {
    struct Row {
        std::vector<std::string> words;
        std::optional<WindowsScreenMode> mode;
        std::optional<bool> chroma444;
        bool refused;
    };
    const std::vector<Row> rows = {
        {{"--pc-mode", "general"}, WindowsScreenMode::general, std::nullopt, false},
        {{"--pc-mode", "standardHEVC"}, WindowsScreenMode::standardHEVC, std::nullopt, false},
        {{"--pc-mode", "realtime"}, WindowsScreenMode::realtime, std::nullopt, false},
        // The routes turn the compatible mode into another one at connect.
        {{"--pc-mode", "compatible"}, std::nullopt, std::nullopt, true},
        {{"--pc-mode", "standard"}, std::nullopt, std::nullopt, true},
        {{"--pc-mode", "s2"}, std::nullopt, std::nullopt, true},
        {{"--chroma", "444"}, std::nullopt, true, false},
        {{"--chroma", "420"}, std::nullopt, false, false},
        {{"--chroma", "422"}, std::nullopt, std::nullopt, true},
        {{"--gamepad-keys"}, std::nullopt, std::nullopt, true},
        {{"--gamepad", ""}, std::nullopt, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words[0] + " " + (row.words.size() > 1 ? row.words[1] : ""));
        if (row.refused) {
            EXPECT_THROW(parsed(row.words), UsageError);
            continue;
        }
        const auto o = parsed(row.words);
        EXPECT_EQ(o.pcMode, row.mode);
        EXPECT_EQ(o.chroma444, row.chroma444);
    }
    // Typed text: what the PC takes in one go (8 KB), never empty.
    EXPECT_EQ(parsed({"--type", std::string(8192, 'a')}).type, std::string(8192, 'a'));
    EXPECT_THROW(parsed({"--type", std::string(8193, 'a')}), UsageError);
    EXPECT_THROW(parsed({"--type", ""}), UsageError);
    const auto pad = parsed({"--gamepad", "auto", "--gamepad-keys", "--stats"});
    EXPECT_EQ(pad.gamepad, std::optional<std::string>("auto"));
    EXPECT_TRUE(pad.gamepadKeys);
    EXPECT_TRUE(pad.stats);
}

struct WindowsViewerExtrasPad : WindowsRemoteClient::Testing::ViewerAttempt {
    std::shared_ptr<RemoteSession> facade;
    std::vector<std::string> said;
    void open() {
        auto r = desktopInputReady();
        r.supportsGamepad = true;
        beginWithOpenGate(r);
        facade = RemoteSession::make(v);
        // Nothing is written before the end's forced line.
        v->lastGamepadDeliveryLog = Platform::uptimeSeconds();
        channel->sent.clear();
        said.clear();
    }
    std::vector<Kaldrevian::RemoteGamepadPacket> pads() const {
        std::vector<Kaldrevian::RemoteGamepadPacket> out;
        for (auto& [label, e] : channel->inputs())
            if (e.kind == InputKind::gamepad && e.gamepad) out.push_back(*e.gamepad);
        return out;
    }
    std::vector<std::string> deliveryLines() const {
        std::vector<std::string> out;
        for (const auto& line : said)
            if (line.starts_with("gamepad_delivery")) out.push_back(line);
        return out;
    }
};

TEST_F(WindowsViewerExtrasPad, EveryReadingGoesAndARefusedOneAgainLater) {
    struct Row {
        const char* name;
        bool keys;
        Kaldrevian::PadOutput output;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"a native pad", false, Kaldrevian::PadOutput::native,
         "gamepad_delivery native_active_sent=2 native_neutral_sent=1 native_transport_blocked=2"},
        {"keys", true, Kaldrevian::PadOutput::keyboard,
         "gamepad_delivery mapped_active_sent=2 mapped_neutral_sent=1 mapped_transport_blocked=2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        WindowsViewerExtrasOptions options;
        options.gamepad = "/nonexistent/event0";
        options.gamepadKeys = row.keys;
        WindowsViewerExtras extras(options, [this](const std::string& text) { said.push_back(text); }, {});
        extras.tick(*facade);
        EXPECT_EQ(said.at(0).rfind("game pad: /nonexistent/event0: ", 0), 0u) << said.at(0);

        // A press and its release at the same moment: both reach the PC, in order.
        Platform::XInput::GamepadReading a;
        a.buttons = 0x0001;
        a.ly = 1.0;
        extras.padReading(a);
        extras.tick(*facade);
        extras.padReading({});
        extras.tick(*facade);
        auto sent = pads();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].state.buttons, 0x0001);
        EXPECT_EQ(sent[0].state.ly, 1.0);
        EXPECT_EQ(sent[0].output, row.output);
        EXPECT_EQ(sent[0].mapping.keys.size(), 16u);
        EXPECT_TRUE(sent[1].state.isNeutral());

        // A refused reading goes again a tenth of a second later, not on every turn of the loop.
        channel->buffered["control-reliable"] = 4096;
        extras.padReading(a);
        extras.tick(*facade);
        extras.tick(*facade);
        advance(0.11);
        extras.tick(*facade);
        channel->buffered["control-reliable"] = 0;
        extras.tick(*facade);
        EXPECT_EQ(pads().size(), 2u) << "the retry waits its tenth of a second";
        advance(0.11);
        extras.tick(*facade);
        EXPECT_EQ(pads().size(), 3u);
        extras.tick(*facade);
        EXPECT_EQ(pads().size(), 3u) << "sent once";

        extras.finish(facade.get());
        EXPECT_EQ(deliveryLines(), std::vector<std::string>{row.line});
        v->stop("requested");
    }
}

// --type: the text goes once, as textInput events on the reliable channel, when the PC takes input.
TEST_F(WindowsViewerExtrasPad, TypedTextGoesOnceAsTheTextInput) {
    open();
    WindowsViewerExtrasOptions options;
    options.type = "héllo, PC";
    WindowsViewerExtras extras(options, [this](const std::string& text) { said.push_back(text); }, {});
    extras.tick(*facade);
    extras.tick(*facade);
    std::vector<std::string> texts;
    for (auto& [label, e] : channel->inputs())
        if (e.kind == InputKind::textInput) {
            EXPECT_EQ(label, "control-reliable");
            texts.push_back(e.text.value_or(""));
        }
    EXPECT_EQ(texts, std::vector<std::string>{"héllo, PC"});
    EXPECT_EQ(said, std::vector<std::string>{"typed 10 bytes to the pc"});
    extras.finish(facade.get());
    v->stop("requested");

    // A session that never takes input: nothing goes, and the end says so.
    WindowsViewerExtras idle(options, [this](const std::string& text) { said.push_back(text); }, {});
    said.clear();
    idle.finish(nullptr);
    EXPECT_EQ(said, std::vector<std::string>{"nothing typed: the PC never took input"});
}

} // namespace
} // namespace Zorvik
