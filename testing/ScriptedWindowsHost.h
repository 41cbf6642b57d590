#pragma once
// A scripted Windows PC for the viewer's local-network route: it listens with
// TLS 1.2 and a pre-shared key, shows a pairing link, answers the viewer's
// hello and numbers, signs and checks signed bodies as a PC does, and can
// misbehave on request. Made with `Relay`, it listens nowhere and is the PC
// behind a service relay instead (the account route's signal socket, a code
// room): each text carries one signalling message. A test double, never
// shipped: there is no Windows host program here. Runs on the main actor.
#include "Kaldrevian/Protocol/SessionReady.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/UUID.h"
#include "testing/WindowsPCPeer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Testing {

class ScriptedWindowsHost {
public:
    struct Script {
        // "standard", "s2" or "testS": the versions and flags the answer carries.
        std::string mode = "standard";
        // Play the mode the viewer's hello asks ("sillWebRTC": s2, with S2 only
        // when the hello asks for it, "realtimeHEVC": testS, else standard)
        // instead: one PC for every viewer of the relays.
        bool modeFromHello = false;
        // The answered windowsVideoMode; none: the viewer's own is echoed.
        std::optional<std::string> videoMode;
        std::string name = "Zorvik Windows";
        std::optional<Platform::Bytes> helloKey; // a wrong key for the refusal tests
        std::optional<Platform::UUID> helloSession; // a wrong session id
        bool supportsCurtain = false;
        bool answerHello = true;
        bool helloTwice = false;
        bool silentBeforeHandshake = false; // hold the TLS handshake until releaseHandshake()
        bool answerPing = true;
        // After the hellos: the PC's side of the peer connection, its
        // channels, the stream offer, the ready and the picture.
        bool webrtc = false;
        bool noS2 = false; // mode "s2" refuses S2: the paced backlog runs
        // Channels to open instead of the mode's own (wrong delivery on request).
        std::optional<std::vector<WindowsPCPeer::Channel>> channels;
        bool sendVideo = true;
        int fps = 30; // the rate of the picture and of the offer
        bool sendFallback = false; // one S2 "fallback" after the first frames
        int s2Pings = 0;           // S2 "ping" controls after the first frames
        std::vector<std::string> gatherOn{"127.0.0.1"};
        // Rewrites the PC's hello (its JSON, before it is sent): an older or
        // odd PC for the viewer's hello checks.
        std::function<std::string(const std::string& helloJSON)> editHello;
        // The PC's file side over its "files" channel: a journaled engine over
        // this folder (none: no file transfer), with these grants, announced
        // in the ready with file-transfer and resume version 1.
        std::optional<std::string> filesFolder;
        std::optional<std::string> filesJournals; // none: the engine's default
        bool fileRead = true, fileWrite = true;
        // Answers endSession with sessionEnded and then closes "control-reliable", as a PC ends.
        bool closeOnEndSession = false;
        // Video settings and display fits: a configuration request is applied
        // as asked unless refused; a fit is answered with this result (the
        // double cannot change its monitor, so "unavailable" by default).
        bool refuseVideo = false;
        std::string fitResult = "unavailable";
        // The Windows UI-scale contract announced in the ready (1: with a
        // fit only, 2: also without one); none: the PC keeps its scale.
        std::optional<std::int64_t> desktopScaleVersion;
        // Automatic video (mode "s2" only): the ceiling and decode feedback
        // announced, and while the viewer asks for it a windowsAutomaticQuality
        // within its limits every 2 s.
        bool automaticVideo = false;
        // The encoder's description (its quality field tunable) and fixed
        // video announced; an advanced request is read back as asked, or as
        // this value.
        bool advancedVideo = false;
        std::optional<std::int64_t> advancedReadback;
        // The PC's clipboard text: offered in the ready with interaction
        // version 1; a fetch is answered with it, a sent text with "ok".
        std::optional<std::string> clipboard;
        // The PC's sound-output isolation in the ready; a heartbeat asking
        // for it is answered with a windowsAudioOutputStatus.
        bool soundOutput = false;
        // The chroma choice offered (windowsChromaVersion 1); each hello's choice is printed.
        bool chroma = false;
        // The privacy curtain in the ready (never in the hello, which the
        // pairing route refuses with it); each request is followed.
        bool curtain = false;
        // A fit answered as a PC that changed its monitor: a new ready record
        // and stream of this desktop size (whatever was asked) with a new epoch.
        std::optional<std::pair<std::int64_t, std::int64_t>> fitGeometry;
        // The PC's sound: a sine of this frequency recorded through the
        // host-role audio device into a "system-audio" track.
        std::optional<int> toneHz;
    };
    struct Received {
        std::string kind; // "hello" for the viewer's hello
        std::uint64_t sequence = 0;
        std::size_t payloadSize = 0;
    };
    // What a scripted signed body may get wrong on purpose.
    struct Body {
        std::string kind;
        Platform::Bytes payload;
        std::optional<std::uint64_t> sequence;   // none: the next one
        std::optional<std::string> recipient;    // none: the viewer's key digest
        std::optional<Platform::UUID> nonce;     // none: the viewer's nonce
        std::size_t padTo = 0;                   // spaces after the JSON up to this many body bytes
    };

    // Listens on address (port 0: any). Throws when it cannot. The device key
    // is fresh unless its 32 raw bytes are given.
    ScriptedWindowsHost(const std::string& address, std::uint16_t port, Script script,
                        std::optional<Platform::Bytes> deviceKey = std::nullopt);
    struct Relay {};
    ScriptedWindowsHost(Relay, Script script, std::optional<Platform::Bytes> deviceKey = std::nullopt);
    ~ScriptedWindowsHost();
    ScriptedWindowsHost(const ScriptedWindowsHost&) = delete;
    ScriptedWindowsHost& operator=(const ScriptedWindowsHost&) = delete;

    // A new viewer behind the relay (the former one is forgotten); what the
    // PC says goes to `send` as text.
    void attachRelay(std::function<void(const std::string&)> send);
    // One text the viewer sent through the relay.
    void receiveRelayText(const std::string& text);

    std::uint16_t port() const; // 0 behind a relay
    const std::string& address() const;
    const Platform::Bytes& publicKey() const;
    // The pre-shared key as the link writes it: for tests that build the connection directly.
    std::string keyText() const;
    // The link as the PC would show it (carries the key: never print it).
    std::string pairingLink() const;
    Script& script();

    // One line per signalling event: "viewer hello session=<8> mode=<mode>",
    // "signed kind=<kind> sequence=<n>", "ended <text>"; of the file side
    // "file: received NAME (N bytes)", "file: sent NAME", "file: failure: TEXT".
    // Never the key.
    std::function<void(const std::string&)> onEvent;

    // How the picture goes: "track" (mode standard, a WebRTC video track),
    // "paced", "s2" or "realtime".
    std::string videoForm() const;
    std::shared_ptr<WindowsPCPeer> pcPeer() const;
    // One JSON line per control message received: the case key and the size,
    // for input also its kind and sequence; never a text or clipboard payload.
    std::function<void(const std::string&)> onRecord;
    // Every message sent on a video channel, as sent.
    std::function<void(const std::string& label, const Platform::Bytes& message)> onVideoMessage;
    std::uint64_t framesSent() const;
    const Platform::UUID& offerID() const;

    bool hasViewer() const;
    bool holdsConnection() const; // accepted, handshake held back
    bool viewerHelloReceived() const;
    // The viewer's hello as it arrived (JSON); empty before it.
    std::string viewerHelloJSON() const;
    std::vector<Received> received() const;
    std::uint64_t lastSentSequence() const;

    void releaseHandshake();
    // Sends one control message (its JSON, as written) on the PC's
    // "control-reliable" channel: what a PC says that no script step makes.
    // False without an open channel.
    bool sendControlJSON(const std::string& json);
    // A ready of a new display epoch, as after a display change of the PC.
    bool sendReadyWithNewEpoch();
    // A windowsPermissions of the viewer's session with the next sequence
    // number: the user at the PC changed what the viewer may do. The ready's
    // own grants follow it. False without an open channel.
    bool sendPermissions(const Kaldrevian::SessionCapabilities& capabilities);
    // The session's display epoch the PC's ready carries.
    Platform::UUID readyEpoch() const;
    void sendSigned(const Body& body);
    void sendPing();
    void sendHello();
    // Plaintext frames and bytes exactly as given, for the framing tests.
    void sendFrame(std::uint32_t length, const Platform::Bytes& body);
    void sendRaw(const Platform::Bytes& plaintext);
    // Sends the bytes, then closes the TCP stream without a TLS close.
    void sendRawThenClose(const Platform::Bytes& plaintext);
    void closeViewer();
    // What a PC does on its own: stops its pictures (the peer stays), closes
    // one of its data channels, or drops the whole peer connection.
    void stopPictures();
    void closeChannel(const std::string& label);
    void dropPeer();
    // The signed kind a test tool sends to have the pictures stopped; no
    // Windows PC knows it.
    static constexpr const char* stopPicturesKind = "test-stop-pictures";

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Testing
