/*
 * Plays the PC to a viewer, with capabilities and deliberate misbehaviour taken from a script.
 * Signalling comes over an encrypted TCP connection or as a relay's text; both meet in
 * receiveMessage, where the hello settles the viewer and the mode, and signed bodies then carry
 * the WebRTC exchange. Once the data channels open, the host sends its ready record and pictures,
 * and answers control messages first through its own codec and then through the client's. The
 * State object holds all this and gives weak pointers to its callbacks, so that late ones find a
 * dead or replaced viewer and stop.
 */
#include "testing/ScriptedWindowsHost.h"
#include "Platform/Core/Bytes.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Session/ScreenAudioDevice.h"

#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Peer/PeerAudio.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/Tcp.h"
#include "testing/WindowsPCVideo.h"
#include "testing/WindowsControlWire.h"
#include "testing/WindowsPCStream.h"
#include "testing/WindowsSignalWire.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <cmath>

#include <cctype>
#include <stdexcept>

namespace Testing {

using namespace WindowsRemoteClient;
using Platform::Bytes;

// Some members last as long as the host: the signing key, the nonce, the log, the file engine and
// the permissions granted. Others belong to one viewer and are reset by begin or attachRelay
// (reader, hello, signalling sequences), or to one peer and are reset by stopPeer (timers,
// senders, frame counters). A new member has to be put in the right one of these resets, or the
// next viewer inherits it.
struct ScriptedWindowsHost::State : std::enable_shared_from_this<ScriptedWindowsHost::State> {
    std::string address;
    Script script;
    std::optional<bool> givenNoS2; // the script's own, kept while the hellos choose
    Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    Bytes psk;
    std::shared_ptr<Platform::Net::TcpListener> listener;
    std::shared_ptr<Platform::Net::TcpConnection> held; // accepted, handshake held back
    std::shared_ptr<SignalTransport> transport;
    std::function<void(const std::string&)> relay; // the viewer behind a relay
    // The signalling wire is the double's own (PCWire), not the client's.
    PCWire::FrameReader reader;
    // Points at the host's public member and is not a copy, so a callback assigned after
    // construction takes effect at once. Both the pointer and the function behind it can be empty
    // and are tested before each call.
    std::function<void(const std::string&)>* onEvent = nullptr;
    std::optional<PCWire::Hello> viewer;
    Platform::UUID nonce = Platform::UUID::random();
    // The highest signed sequence sent to, and accepted from, the current viewer. The next body
    // out gets sent + 1; the next one in must be above receivedSequence.
    std::uint64_t sent = 0, receivedSequence = 0;
    std::vector<Received> log;
    std::function<void(const std::string&)>* onRecord = nullptr;
    std::optional<Kaldrevian::PadOutput> gamepadStatusOutput;
    std::function<void(const std::string&, const Bytes&)>* onVideoMessage = nullptr;

    // The PC side of the peer connection.
    std::shared_ptr<WindowsPCPeer> pc;
    // Set in the forms that send encoded frames over a data channel. In the "track" form it stays
    // null, and track is fed painted pictures instead; the video timer tells the two apart by this
    // pointer.
    std::unique_ptr<WindowsPCVideo> video;
    std::shared_ptr<Platform::WebRTC::VideoSender> track;
    Testing::SyntheticDesktop trackDesktop{WindowsPCVideo::width, WindowsPCVideo::height};
    Platform::ScopedTimer videoTimer;
    Platform::ScopedTimer closingTimer;
    // The PC's pointer as its reports tell it: each absolute move is echoed,
    // then repeated for a second, as a PC reports at its own rate.
    std::optional<NormalizedPoint> pointerAt;
    std::uint64_t pointerSequence = 0;
    int pointerRepeats = 0;
    Platform::ScopedTimer pointerTimer;
    Platform::ScopedTimer automaticTimer;
    // The ICE pair the PC's agent chose, read each second; told once each time it changes.
    Platform::ScopedTimer pathTimer;
    std::string pathSaid;
    // The video configuration in force, as the viewer last set it.
    WindowsAdvancedVideoConfiguration videoNow{std::nullopt, 1920, 30, 10'000'000, false, false, std::nullopt};
    std::int64_t encoderQuality = 70;
    // The desktop's size after a fit; none: the picture's own.
    std::optional<std::pair<std::int64_t, std::int64_t>> desktopSize;
    Platform::UUID offerID = Platform::UUID::random();
    Platform::UUID epochID = Platform::UUID::random();
    Bytes epoch;
    bool readySent = false, fallbackSent = false;
    bool curtainUp = false;
    std::shared_ptr<Platform::WebRTC::AudioSender> toneSender;
    Platform::ScopedTimer toneTimer;
    double tonePhase = 0;
    std::optional<double> toneUntil; // uptime up to which the sine was captured
    std::uint64_t permissionsSequence = 0;
    std::optional<Kaldrevian::SessionCapabilities> granted; // the latest permissions update's
    std::optional<bool> soundIsolated;
    int pingsSent = 0;
    // The first four restart with each peer, while controlSequence runs on for the host's life.
    // s2End is a running total of stream bytes, not a frame count.
    std::uint64_t frames = 0, realtimeSequence = 0, s2Sequence = 0, s2End = 0, controlSequence = 0;
    // The file side: one engine for the host's life (its journals outlive a
    // viewer), attached to each viewer's peer.
    std::shared_ptr<Kaldrevian::FileTransferEngine> files;
    std::shared_ptr<Kaldrevian::FileChannelPump> filesPump;
    std::string viewerPeer;

    // Derived afresh at each call from the mode and noS2, so the choice made in viewerHello
    // reaches the offer, the ready record and the framing alike. Mode "s2" gives "s2", or "paced"
    // when noS2 is set; "testS" gives "realtime"; any other mode gives "track".
    std::string form() const {
        if (script.mode == "s2") return script.noS2 ? "paced" : "s2";
        if (script.mode == "testS") return "realtime";
        return "track";
    }
    // The data channel whose opening starts the pictures. These labels must stay the same as those
    // sendFrame writes to. The "track" form has no such channel and gets an empty label.
    const char* videoLabel() const {
        auto f = form();
        if (f == "paced") return "sill-hevc";
        if (f == "s2") return "sill-hevc-s2-v2";
        if (f == "realtime") return "sill-realtime-v1";
        return "";
    }

    void event(const std::string& line) {
        if (onEvent && *onEvent) (*onEvent)(line);
    }

    void accepted(std::shared_ptr<Platform::Net::TcpConnection> c) {
        // One viewer at a time: a newer connection replaces the older one.
        dropViewer();
        // The connection is kept without a transport, so the viewer's handshake gets no reply
        // until releaseHandshake passes it to begin.
        if (script.silentBeforeHandshake) {
            held = std::move(c);
            return;
        }
        begin(std::move(c));
    }

    void begin(std::shared_ptr<Platform::Net::TcpConnection> c) {
        reader = PCWire::FrameReader();
        viewer.reset();
        gamepadStatusOutput.reset();
        receivedSequence = 0;
        sent = 0;
        transport = makeLANSignalServerTransport(std::move(c), psk);
        std::weak_ptr<State> weak = shared_from_this();
        std::weak_ptr<SignalTransport> current = transport;
        // Identifies the transport these events belong to. When a newer viewer has replaced it,
        // the pointers differ and the event is dropped; otherwise the late end of an old
        // connection would tear down the new viewer's peer.
        auto isCurrent = [weak, current](const std::shared_ptr<State>& self) {
            return self && self->transport && self->transport == current.lock();
        };
        SignalTransport::Events e;
        e.onFailed = [weak, isCurrent](const std::string& error) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            // The transport is cleared before the event goes out, so a callback that asks
            // hasViewer() gets false.
            self->transport.reset();
            self->stopPeer();
            self->event("ended " + error);
        };
        e.onData = [weak, isCurrent](Bytes plaintext) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            self->reader.append(plaintext);
            self->readFrames();
        };
        e.onStreamEnd = [weak, isCurrent](const std::optional<std::string>&) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            self->transport.reset();
            self->stopPeer();
            self->event("ended Disconnected");
        };
        transport->start(std::move(e));
    }

    bool connected() const { return transport || relay; }

    // The relay is stored last because dropViewer clears it. The resets are the same as in begin,
    // since a relayed viewer also starts its sequences and its hello anew.
    void attachRelay(std::function<void(const std::string&)> send) {
        dropViewer();
        reader = PCWire::FrameReader();
        viewer.reset();
        gamepadStatusOutput.reset();
        receivedSequence = 0;
        sent = 0;
        relay = std::move(send);
    }

    // A relay delivers whole messages, so they bypass the frame reader and its length prefix. Text
    // that arrives after the relay was dropped is ignored.
    void relayText(const std::string& text) {
        if (relay) receiveMessage(Platform::view(text));
    }

    // One signalling message of the viewer; anything else ends the viewer.
    void receiveMessage(Platform::ByteView bytes) {
        PCWire::Envelope message;
        try {
            message = PCWire::Envelope::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const std::exception&) {
            return end("Invalid signaling message");
        }
        // The else branch dereferences signedSignal without a test, so it relies on decode
        // yielding one of the two or throwing.
        if (message.hello) viewerHello(*message.hello);
        else signedBody(*message.signedSignal);
    }

    // Ends the connection without an event; end() adds one. The hello and the last sent sequence
    // are left in place, so viewerHelloJSON() and lastSentSequence() still answer after the viewer
    // has gone, until the next connection begins.
    void dropViewer() {
        stopPeer();
        held.reset();
        relay = nullptr;
        if (transport) transport->cancel();
        transport.reset();
    }

    void readFrames() {
        // One read may bring several frames or part of one. The transport is tested again on each
        // pass because handling a message can end the viewer, and the frames left behind it must
        // then not be handled.
        while (transport) {
            std::string body;
            auto status = reader.next(body);
            if (status == PCWire::FrameReader::Status::needMore) return;
            if (status == PCWire::FrameReader::Status::invalidLength) return end("Invalid signaling length");
            receiveMessage(Platform::view(body));
        }
    }

    void end(const std::string& text) {
        dropViewer();
        event("ended " + text);
    }

    void viewerHello(const PCWire::Hello& h) {
        // Logged before the duplicate test, so received() shows each repeat of a relayed hello
        // even though the repeats get no answer.
        log.push_back({"hello", 0, 0});
        // A relayed viewer repeats its hello until the PC's arrives: the same one is answered once.
        if (viewer && relay && viewer->sessionID == h.sessionID && viewer->publicKey == h.publicKey && viewer->nonce == h.nonce)
            return;
        // Past the relay exception, a second hello ends the viewer, even an identical one on a
        // direct connection.
        if (viewer) return end("second viewer hello");
        viewer = h;
        std::string mode = h.windowsVideoMode.value_or("standard");
        if (script.modeFromHello) {
            // The viewer's names are turned into the script's: "realtimeHEVC" becomes "testS",
            // which form() then calls "realtime". A name not listed here falls back to "standard".
            script.mode = mode == "sillWebRTC" ? "s2" : mode == "realtimeHEVC" ? "testS" : "standard";
            // A PC offers S2 only to a hello that asks for it; a plain "sillWebRTC" gets the paced backlog.
            if (!givenNoS2) givenNoS2 = script.noS2;
            // This overwrites the script's own field, which is why the first value was saved
            // above. With a given value of false, a "sillWebRTC" hello without version 1 sets noS2
            // to true; a later hello with version 1 sets it back to false, because the saved value
            // is consulted and not the overwritten one.
            script.noS2 = *givenNoS2 || (mode == "sillWebRTC" && h.windowsS2Version != std::optional<std::int64_t>(1));
        }
        std::string tag = h.sessionID.uuidString().substr(0, 8);
        for (auto& c : tag) c = char(std::tolower(static_cast<unsigned char>(c)));
        event("viewer hello session=" + tag + " mode=" + mode);
        if (h.windowsChromaPreference) event("viewer hello chroma=" + *h.windowsChromaPreference);
        // Stopping here also means no peer connection. The viewer stays known, so sendHello() and
        // sendSigned() can still be called by the test.
        if (!script.answerHello) return;
        // The hello has to go out before the peer starts: it carries the public key and nonce, and
        // the peer's signed offers follow on the same route.
        sendHello();
        if (script.helloTwice) sendHello();
        if (script.webrtc) startPeer();
    }

    // Splits the file side in two. The engine is made once and kept, while the pump is made anew
    // for each peer because it writes to that peer's channel. Without a files folder neither
    // exists and file messages are ignored.
    void startFiles() {
        if (!script.filesFolder || !viewer) return;
        std::weak_ptr<State> weak = shared_from_this();
        if (!files) {
            files = std::make_shared<Kaldrevian::FileTransferEngine>(Kaldrevian::SafeFileStore::open(*script.filesFolder), false,
                                                                     script.filesJournals.value_or(std::string()));
            // Permissions reach the engine when it is made, so the script's fileRead and fileWrite
            // must be set before the first peer with a files folder starts.
            files->setPermissions(script.fileRead, script.fileWrite);
            files->onComplete = [weak](const std::filesystem::path& file) {
                auto self = weak.lock();
                if (!self) return;
                std::error_code ec;
                const auto size = std::filesystem::file_size(file, ec);
                self->event("file: received " + file.filename().string() + " (" + std::to_string(ec ? 0 : size) + " bytes)");
            };
            files->onSent = [weak](const std::string& name) {
                if (auto self = weak.lock()) self->event("file: sent " + name);
            };
            files->onFailure = [weak](const std::string& text, bool) {
                if (auto self = weak.lock()) self->event("file: failure: " + text);
            };
        }
        filesPump = std::make_shared<Kaldrevian::FileChannelPump>([weak](Platform::ByteView m) {
            auto self = weak.lock();
            auto ch = self && self->pc ? self->pc->channel("files") : nullptr;
            // Returns false when the message would take the channel's queue past 32,768 bytes.
            // With 16,384 queued, another 16,384 still goes; with 20,000 queued it is refused.
            return ch && ch->bufferedAmount() + m.size() <= 32768 && ch->sendBinary(m);
        });
        std::weak_ptr<Kaldrevian::FileChannelPump> pump = filesPump;
        // The name comes from the viewer's public key, so the same viewer has the same name after
        // a reconnect and the long-lived engine can tell it from another.
        viewerPeer = Platform::hexString(Platform::Crypto::sha256(viewer->publicKey));
        files->attach(viewerPeer, [pump](Platform::ByteView m) {
            if (auto p = pump.lock()) p->enqueue(m);
        });
    }

    // Also runs with no peer up, since startPeer and dropViewer call it without asking. Timers and
    // the file pump go before the connection closes, so no tick sends into a closing peer. The
    // file engine is detached but kept, and so are the epoch and offer identifiers.
    void stopPeer() {
        closingTimer.cancel();
        if (filesPump) filesPump->reset();
        filesPump.reset();
        if (files) files->detach();
        videoTimer.cancel();
        pointerTimer.cancel();
        automaticTimer.cancel();
        pathTimer.cancel();
        pathSaid.clear();
        toneTimer.cancel();
        toneSender.reset();
        toneUntil.reset();
        pointerAt.reset();
        video.reset();
        track.reset();
        if (pc) pc->close();
        pc.reset();
        readySent = fallbackSent = false;
        pingsSent = 0;
        frames = realtimeSequence = s2Sequence = s2End = 0;
    }

    void startPeer() {
        stopPeer();
        pc = WindowsPCPeer::make(script.gatherOn);
        if (!pc) return end("no peer connection");
        std::weak_ptr<State> weak = shared_from_this();
        pc->onSignal = [weak](const std::string& kind, const Bytes& payload) {
            if (auto self = weak.lock()) self->sendSigned(Body{kind, payload});
        };
        pc->onMessage = [weak](const std::string& label, const Bytes& data) {
            if (auto self = weak.lock()) self->channelMessage(label, data);
        };
        pc->onChannelState = [weak](const std::string& label, bool open) {
            if (auto self = weak.lock()) self->channelState(label, open);
        };
        // The track and the tone are added ahead of pc->start, because an SDP offer describes only
        // the media added by the time it is made.
        const auto f = form();
        if (f == "track") {
            track = pc->connection().addVideoTrack("pc-screen", {"desktop"});
            if (!track) return end("no video track");
        }
        if (script.toneHz && !startTone()) return end("no audio track");
        std::string channelMode = f == "track" ? "standard" : f;
        pc->start(script.channels ? *script.channels : WindowsPCPeer::channelsFor(channelMode));
        startFiles();
        event("peer offer sent");
        if (f != "track") {
            // The stream epoch is derived from the offer's identifier, and the encoded messages
            // are built with it. It must be set before pictures start and recomputed whenever
            // offerID changes, or the messages would not belong to the offer the viewer holds.
            epoch = PCStream::epoch(offerID);
            sendSigned(Body{"windows-sill-offer", streamOffer().encode()});
        }
    }

    // Builds both the first offer and the one that follows a display fit. It reads offerID as it
    // stands, so a caller that wants a new stream renews the identifier first.
    WindowsZorvikStreamOffer streamOffer() const {
        const auto f = form();
        WindowsZorvikStreamOffer o;
        o.id = offerID;
        o.trackID = "pc-screen";
        o.fps = script.fps;
        o.presentation = f == "s2" ? "s2" : f == "realtime" ? "realtimeV1" : "pacedBacklog";
        if (f == "s2") o.windowsS2Version = 1;
        if (f == "realtime") {
            o.windowsRealtimeHEVCSettingsVersion = 1;
            o.windowsRealtimeKeyframeDeadlineVersion = 1;
        }
        return o;
    }

    // A fit applied by changing the monitor: the new ready record and offer,
    // and the stream goes on under the new epoch from a key frame.
    void answerFitWithNewDesktop(const WindowsRemoteClient::DisplayFitRequest& f) {
        // The size and both identifiers are replaced before ready() and streamOffer() run, since
        // those read them. The new size changes the geometry announced to the viewer; the encoder
        // is not told of it and keeps its own picture size.
        desktopSize = script.fitGeometry;
        offerID = Platform::UUID::random();
        epochID = Platform::UUID::random();
        epoch = PCStream::epoch(offerID);
        // The S2 frame number and byte total count within one stream epoch, so they start over:
        // the next frame is number 1 again and its end equals its own size.
        s2Sequence = 0;
        s2End = 0;
        WindowsDisplayConfiguration c;
        c.ready = ready();
        c.offer = streamOffer();
        c.result = Kaldrevian::DisplayFitResult::matched;
        c.requestEpoch = f.epoch;
        c.requestID = f.requestID;
        sendControl(ControlMessage{ControlMessage::DisplayConfiguration{c}});
        if (video) video->requestKeyframe();
    }

    void channelState(const std::string& label, bool open) {
        event(std::string(open ? "channel open " : "channel closed ") + label);
        if (!open) return;
        if (label == "control-reliable" && !pathTimer.isActive()) watchPath();
        // Sent once per peer: if the control channel opens again under the same peer, no second
        // ready record goes out.
        if (label == "control-reliable" && !readySent) {
            readySent = true;
            sendControl(ControlMessage{ControlMessage::Ready{ready()}});
        }
        const auto f = form();
        // Pictures wait for the channel that matters to the form: the control channel for "track",
        // whose media needs no data channel, and the video channel itself for the others. The
        // timer test keeps a second opening from starting a second encoder.
        if (script.sendVideo && !videoTimer.isActive() && ((f == "track" && label == "control-reliable") || label == videoLabel()))
            startVideo();
    }

    // "ice pair local=host 10.0.0.2:5000 remote=srflx 192.0.2.1:6000": which of
    // the viewer's candidates reached the PC (a NAT's test reads it).
    void watchPath() {
        std::weak_ptr<State> weak = shared_from_this();
        pathTimer = Platform::MainActor::every(Platform::seconds(1), [weak] {
            auto self = weak.lock();
            if (!self || !self->pc) return;
            std::weak_ptr<WindowsPCPeer> peer = self->pc;
            // The report arrives later and perhaps on another thread, so it is posted to the main
            // actor before State is touched. By then another viewer may have a new peer; comparing
            // with the remembered one drops the old peer's report.
            self->pc->connection().getStatistics([weak, peer](Platform::WebRTC::StatisticsReport report) {
                Platform::MainActor::post([weak, peer, report = std::move(report)] {
                    auto self = weak.lock();
                    if (!self || !self->pc || self->pc != peer.lock()) return;
                    const auto said = selectedPath(report);
                    if (said.empty() || said == self->pathSaid) return;
                    self->pathSaid = said;
                    self->event("ice pair " + said);
                });
            });
        });
    }

    // Follows identifiers through the report: a transport entry names the selected pair, and the
    // pair names its local and remote candidates. Any missing link gives an empty string, which
    // watchPath treats as nothing to say yet. A missing port alone is written as 0.
    static std::string selectedPath(const Platform::WebRTC::StatisticsReport& report) {
        const Platform::WebRTC::StatisticsEntry* pair = nullptr;
        for (const auto& e : report.entries)
            if (e.type == "transport")
                if (auto id = e.text("selectedCandidatePairId"))
                    if ((pair = report.entry(*id))) break;
        if (!pair) return {};
        auto side = [&](const char* key) -> std::string {
            auto id = pair->text(key);
            const auto* c = id ? report.entry(*id) : nullptr;
            if (!c) return {};
            auto type = c->text("candidateType"), address = c->text("address");
            auto port = c->number("port");
            if (!type || !address) return {};
            return *type + " " + *address + ":" + std::to_string(port ? std::int64_t(*port) : 0);
        };
        const auto local = side("localCandidateId"), remote = side("remoteCandidateId");
        if (local.empty() || remote.empty()) return {};
        return "local=" + local + " remote=" + remote;
    }

    // Describes the PC as the script, the current form and the latest permissions make it. It is
    // built anew for each use, so a changed epoch, desktop size or curtain shows in the next
    // record. It must agree with the hello and the stream offer, which announce some of the same
    // versions.
    SessionReady ready() const {
        SessionReady r;
        r.hostTimestampMS = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
        r.videoTrackID = "pc-screen";
        const auto [w, h] = desktopSize.value_or(std::pair<std::int64_t, std::int64_t>{WindowsPCVideo::width, WindowsPCVideo::height});
        r.displays = {Kaldrevian::RemoteDisplay{1, "Monitor", w, h}};
        r.geometry = Kaldrevian::DisplayGeometry{epochID, 1, 0, 0, double(w), double(h), w, h};
        // Without a folder both file permissions are announced as false, whatever fileRead and
        // fileWrite say.
        const bool filesOffered = script.filesFolder.has_value();
        r.capabilities = Kaldrevian::SessionCapabilities{true, true, true, false, filesOffered && script.fileRead,
                                                         filesOffered && script.fileWrite};
        if (filesOffered) {
            r.windowsFileTransferVersion = 1;
            r.windowsFileTransferResumeVersion = 1;
        }
        r.screenLocked = false;
        // The hello's S2 and session-modes contracts hold for the ready too.
        if (form() == "s2") r.windowsS2Version = 1;
        if (script.mode != "standard") r.windowsSessionModesVersion = 1;
        r.desktopInputVersion = 1; // the PC takes pointer and keyboard input
        r.windowsKeyboardVersion = 2;
        r.windowsKeyboardExtensionVersion = 1;
        // Video settings and display fit, answered by configuration results.
        r.windowsConfigurationVersion = 2;
        r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60};
        if (script.mode != "standard") r.windowsDisplayFitVersion = 1;
        r.windowsDesktopScaleVersion = script.desktopScaleVersion;
        // Limited to the S2 form. The "testS" mode announces automatic video further down whether
        // or not the script asks for it, and with a higher bitrate ceiling.
        if (script.automaticVideo && form() == "s2") {
            r.windowsAutomaticVideoVersion = 1;
            r.windowsAutomaticVideoSettingsVersion = 2;
            r.windowsAutomaticVideoMaxLongEdge = 3840;
            r.windowsAutomaticVideoMaxBitrate = 20'000'000;
            r.windowsAutomaticVideoFeedbackVersion = 1;
            r.windowsBitrateAutoOnlyVersion = 1;
        }
        if (script.advancedVideo) {
            r.windowsFixedVideoVersion = 1;
            r.windowsAdvancedVideoVersion = 1;
            r.windowsAdvancedVideo = encoderDescription();
        }
        if (script.curtain) {
            r.windowsCurtainVersion = 1;
            r.supportsCurtain = true;
            r.curtainActive = curtainUp;
        }
        // Every report entry is answered (saved).
        r.s1ReportVersion = 1;
        if (script.clipboard) {
            r.windowsInteractionVersion = 1;
            r.capabilities.clipboard = true;
        }
        // Replaces the capabilities built above as a whole, including the clipboard flag set just
        // before. A ready record sent after a permissions update therefore repeats what was
        // granted and does not fall back to the script's values.
        if (granted) r.capabilities = *granted;
        if (script.chroma) r.windowsChromaVersion = 1;
        if (script.soundOutput) {
            r.windowsAudioOutputVersion = 1;
            r.windowsAudioOutputAvailable = true;
        }
        // The realtime stream's contract, as the hello announced it.
        if (script.mode == "testS") {
            r.windowsRealtimeHEVCSettingsVersion = 1;
            r.windowsRealtimeKeyframeDeadlineVersion = 1;
            r.windowsAutomaticVideoVersion = 1;
            r.windowsAutomaticVideoSettingsVersion = 2;
            r.windowsAutomaticVideoMaxLongEdge = 3840;
            r.windowsAutomaticVideoMaxBitrate = 100'000'000;
            r.windowsAutomaticVideoFeedbackVersion = 1;
        }
        // A game pad of either output: the double records what it is given.
        r.supportsGamepad = true;
        r.windowsNativeGamepadAvailable = true;
        r.windowsKeyboardMouseGamepadAvailable = true;
        return r;
    }

    // Quality is the one adjustable field, from 0 to 100 in steps of 1. The advanced branch of
    // channelMessage relies on this and answers "unsupported" for any other field name.
    WindowsAdvancedVideoFields encoderFields() const {
        WindowsAdvancedVideoFields f;
        f.quality.supported = true;
        f.quality.modifiable = true;
        f.quality.current = encoderQuality;
        f.quality.minimum = 0;
        f.quality.maximum = 100;
        f.quality.step = 1;
        return f;
    }
    WindowsAdvancedVideoCapabilities encoderDescription() const {
        return {"hevc", "nv12", "Zorvik test double", std::string("software"), encoderFields(), videoNow};
    }

    // The PC's own choice under automatic video: the asked long edge and
    // rate, nine tenths of the bitrate.
    void sendAutomaticQuality() {
        if (!viewer || !videoNow.automatic) return;
        WindowsAutomaticQuality q;
        q.sessionID = viewer->sessionID;
        q.epoch = epochID;
        q.longEdge = videoNow.longEdge;
        q.fps = videoNow.fps;
        // The division comes first and drops the part below a whole million: 10,500,000 becomes
        // 10, then 9,000,000. Asked for 1,000,000, it works out 900,000 and is raised to the floor
        // of 1,000,000.
        q.bitrate = std::max<std::int64_t>(1'000'000, videoNow.bitrate / 1'000'000 * 900'000);
        sendControl(ControlMessage{ControlMessage::AutomaticQuality{q}});
    }

    // The sine goes in as a PC's captured sound would: buffers stamped with
    // their capture time, as much as the clock has moved on since the last.
    bool startTone() {
        toneSender = pc->connection().addAudioTrack("system-audio", {"desktop"});
        if (!toneSender) return false;
        toneSender->setTrackEnabled(true);
        Kaldrevian::HostAudioStack::shared()->addSender(toneSender);
        std::weak_ptr<State> weak = shared_from_this();
        toneTimer = Platform::MainActor::every(Platform::milliseconds(10), [weak] {
            if (auto self = weak.lock()) self->captureTone();
        });
        return true;
    }

    void captureTone() {
        const double now = Platform::uptimeSeconds();
        if (!toneUntil) toneUntil = now;
        // 48,000 frames a second, at most 4,800 (100 ms) in one buffer. A tick after 10 ms yields
        // 480 frames. After a stall of 250 ms, 12,000 are due: 4,800 go now, and because toneUntil
        // advances by just those, the rest follow on later ticks. The first call finds no time
        // elapsed and returns.
        const int frames = std::min(4'800, int((now - *toneUntil) * 48'000));
        if (frames <= 0) return;
        auto buffer = std::make_shared<Platform::Audio::SampleBuffer>();
        buffer->frames = frames;
        buffer->presentationTime = *toneUntil;
        buffer->data.resize(std::size_t(frames) * std::size_t(buffer->format.bytesPerFrame()));
        auto* samples = reinterpret_cast<std::int16_t*>(buffer->data.data());
        for (int i = 0; i < frames; ++i) {
            const auto v = std::int16_t(0.4 * 32767 * std::sin(tonePhase));
            // The phase carries over from one buffer to the next, so the sine has no jump at the
            // seam, and fmod keeps it below one full turn. script.toneHz must stay set for as long
            // as the timer runs.
            tonePhase = std::fmod(tonePhase + 2 * M_PI * *script.toneHz / 48'000.0, 2 * M_PI);
            // The same value goes to left and right; the indexing assumes interleaved 16-bit
            // stereo, four bytes a frame.
            samples[2 * i] = samples[2 * i + 1] = v;
        }
        *toneUntil += frames / 48'000.0;
        WindowsRemoteClient::ScreenAudioDevice::shared()->appendCapturedAudio(std::move(buffer));
    }

    bool sendClipboard(const ControlMessage& m) {
        auto ch = pc ? pc->channel("clipboard") : nullptr;
        return ch && ch->sendBinary(m.encode());
    }

    // False when there is no peer, no such channel, or the channel refuses the message. Most
    // replies ignore this; sendPermissions depends on it to decide whether its sequence number was
    // used.
    bool sendControl(const ControlMessage& m) {
        auto ch = pc ? pc->channel("control-reliable") : nullptr;
        return ch && ch->sendBinary(m.encode());
    }

    bool sendRaw(const char* label, const std::string& json) {
        auto ch = pc ? pc->channel(label) : nullptr;
        return ch && ch->sendBinary(Bytes(json.begin(), json.end()));
    }

    // The cases the PC reads and answers with its own codec; true when the
    // message was one of them (answered, or dropped as unreadable).
    bool ownControl(const std::string& label, const PCWire::Control& m) {
        try {
            if (label == "clipboard" && m.key == "clipboardRequest") {
                const auto exchange = PCWire::readUUIDValue(m.value());
                // Without a scripted clipboard the request is still taken as handled, so it goes
                // unanswered and is not offered to the client's codec.
                if (script.clipboard) sendRaw("clipboard", PCWire::clipboardText(exchange, *script.clipboard));
                return true;
            }
            if (label != "control-reliable") return false;
            if (m.key == "inputClockProbe") {
                const auto probe = PCWire::ClockProbe::read(m.value());
                const auto nowMS = std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
                const auto monoUS = std::int64_t(Platform::uptimeSeconds() * 1e6);
                PCWire::ClockSample sample{probe.sessionID, probe.epoch, probe.requestID, nowMS, nowMS, monoUS, monoUS};
                sendRaw("control-reliable", PCWire::clockSample(sample));
                return true;
            }
            if (m.key == "endSession") {
                sendRaw("control-reliable", PCWire::sessionEnded(PCWire::readUUIDValue(m.value())));
                if (script.closeOnEndSession) closeControlAfterSending();
                return true;
            }
            if (m.key == "curtain") {
                const auto request = PCWire::CurtainRequest::read(m.value());
                // Read first and then dropped in silence: a malformed request is reported as
                // unreadable even when the script has no curtain.
                if (!script.curtain) return true;
                curtainUp = request.enabled;
                event(std::string("curtain ") + (curtainUp ? "on" : "off"));
                sendRaw("control-reliable", PCWire::curtainStatus(request.sessionID, curtainUp, std::nullopt));
                return true;
            }
            if (m.key == "screenSharing") {
                // The request is sent back as its own answer with one field changed, so what the
                // viewer uses to match it comes back untouched.
                auto answer = PCWire::ScreenSharing::read(m.value());
                answer.windowsResult = "applied";
                sendRaw("control-reliable", PCWire::screenSharingChanged(answer));
                return true;
            }
        } catch (const PCWire::WireError& e) {
            // Reported as an event, so that a test sees the bad message. Returning true keeps
            // channelMessage from trying the other codec on it.
            event(std::string("unreadable ") + m.key + ": " + e.what());
            return true;
        }
        return false;
    }

    void startVideo() {
        const auto f = form();
        std::weak_ptr<State> weak = shared_from_this();
        if (f != "track") {
            try {
                video = std::make_unique<WindowsPCVideo>(
                    [weak](const WindowsPCVideo::Frame& frame) {
                        if (auto self = weak.lock()) self->sendFrame(frame);
                    },
                    script.fps);
            } catch (const std::exception& e) {
                // A missing or failing encoder ends the viewer with the reason in the event;
                // otherwise the test would just wait for pictures.
                return end(std::string("no video: ") + e.what());
            }
        }
        // One timer drives both kinds of picture at the script's rate, about every 33 ms at 30
        // fps. The rate is read when the timer is made, so changing script.fps later does not
        // alter the interval.
        videoTimer = Platform::MainActor::every(Platform::seconds(1.0 / script.fps), [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->video) self->video->encodeNext();
            else self->pushTrackFrame();
        });
    }

    void pushTrackFrame() {
        if (!track) return;
        const std::uint32_t n = std::uint32_t(frames++);
        Platform::WebRTC::VideoFrameView v;
        v.data = WindowsPCVideo::paint(trackDesktop, n);
        v.width = trackDesktop.width();
        v.height = trackDesktop.height();
        v.stride = trackDesktop.stride();
        // Time comes from the frame number and not from a clock, so late ticks leave the stamps
        // evenly spaced. Frame 45 at 30 fps is stamped 1,500,000,000 ns. Multiplying before
        // dividing keeps rates such as 30, which do not divide a second evenly, from drifting.
        v.timestampNS = std::int64_t(n) * 1'000'000'000 / script.fps;
        track->pushFrame(v);
    }

    void sendVideoMessage(const std::string& label, const Bytes& m) {
        auto ch = pc ? pc->channel(label) : nullptr;
        // The observer is told only of messages the channel accepted, so a closed or full channel
        // leaves no trace there.
        if (!ch || !ch->sendBinary(m)) return;
        if (onVideoMessage && *onVideoMessage) (*onVideoMessage)(label, m);
    }

    void sendFrame(const WindowsPCVideo::Frame& frame) {
        if (!pc) return;
        // The framing is the double's own (PCStream), not the client's.
        const Bytes stream = PCStream::frame(frame.parameterSets, frame.unit, frame.key, frame.timestamp);
        const auto form = this->form();
        if (form == "paced") {
            for (const auto& m : PCStream::pacedMessages(epoch, stream)) sendVideoMessage("sill-hevc", m);
        } else if (form == "realtime") {
            // A probe precedes frames 0, 10, 20 and so on. The realtime sequence below rises once
            // per frame, starting at 1, and all pieces of a frame share it.
            if (frames % 10 == 0) sendVideoMessage("sill-realtime-v1", PCStream::realtimeProbe(epoch));
            for (const auto& m : PCStream::realtimePieces(epoch, stream, frame.key, ++realtimeSequence))
                sendVideoMessage("sill-realtime-v1", m);
        } else if (form == "s2") {
            // The total includes the current frame before its messages are built: frames of 1,000
            // and 400 bytes are sent with ends 1,000 and 1,400.
            s2End += stream.size();
            for (const auto& m : PCStream::s2Messages(epoch, stream, ++s2Sequence, s2End, frame.key))
                sendVideoMessage("sill-hevc-s2-v2", m);
            // frames is raised at the end of this method, so the condition first holds on the
            // sixth frame. The fallback goes out once per peer and gives the current total as both
            // retired and received. Pings go one per frame: with s2Pings at 3, they follow frames
            // six, seven and eight.
            if (frames >= 5) {
                if (script.sendFallback && !fallbackSent) {
                    fallbackSent = true;
                    sendS2Control("fallback", s2End, s2End);
                }
                if (pingsSent < script.s2Pings) {
                    ++pingsSent;
                    sendS2Control("ping", std::nullopt, std::nullopt);
                }
            }
        }
        ++frames;
    }

    void sendS2Control(const std::string& kind, std::optional<std::uint64_t> retired, std::optional<std::uint64_t> received) {
        WindowsS2Control c;
        c.sessionID = viewer ? viewer->sessionID : Platform::UUID();
        c.epoch = epochID;
        c.offerID = offerID;
        c.kind = kind;
        c.sequence = ++controlSequence;
        c.retired = retired;
        c.received = received;
        sendControl(ControlMessage{ControlMessage::S2Control{c}});
    }

    void reportPointer() {
        if (!pc || !pointerAt || !viewer) return;
        PCWire::HostPointer p;
        p.sessionID = viewer->sessionID;
        p.epoch = epochID;
        // A repeated report of an unmoved pointer still gets a new number, so the viewer can order
        // it as a newer report.
        p.sequence = ++pointerSequence;
        p.point = std::pair{pointerAt->x, pointerAt->y};
        sendRaw("pointer-fast", PCWire::hostPointer(p));
    }

    void pointerMoved(const NormalizedPoint& point) {
        pointerAt = point;
        reportPointer();
        // Each move refills the count, and a running timer is left alone, so steady movement does
        // not keep pushing the next tick back. Ten ticks at 100 ms repeat the point for a second;
        // the eleventh finds the count at 0 and cancels the timer.
        pointerRepeats = 10;
        if (pointerTimer.isActive()) return;
        std::weak_ptr<State> weak = shared_from_this();
        pointerTimer = Platform::MainActor::every(Platform::milliseconds(100), [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->pointerRepeats-- <= 0) return self->pointerTimer.cancel();
            self->reportPointer();
        });
    }

    // Starts from the answer that nothing changed, and callers overwrite what differs.
    // requestEpoch is the one the viewer asked under and epoch the host's current one; they differ
    // if the epoch was renewed in between.
    WindowsConfigurationResult resultFor(const Platform::UUID& requestID, const Platform::UUID& requestEpoch, const char* kind) const {
        WindowsConfigurationResult r;
        r.sessionID = viewer ? viewer->sessionID : Platform::UUID();
        r.requestID = requestID;
        r.requestEpoch = requestEpoch;
        r.epoch = epochID;
        r.kind = kind;
        r.status = "unchanged";
        r.result = "matched";
        return r;
    }

    void record(const std::string& label, const Bytes& data) {
        if (!onRecord || !*onRecord) return;
        // The closing brace is added at the very end, so the line can grow by the input's fields
        // or by the failure mark. A message that cannot be decoded therefore still gives a line
        // with its label and size.
        std::string line = "{\"label\":\"" + label + "\",\"case\":\"" + controlCaseKey(Platform::ByteView(data)).value_or("unknown") +
                           "\",\"bytes\":" + std::to_string(data.size());
        try {
            auto m = ControlMessage::decode(Platform::ByteView(data));
            if (auto* in = m.as<ControlMessage::Input>()) {
                // The kind is taken from the JSON, so the record shows the spelling on the wire
                // and not the decoded value. The chained lookups count on the decode above having
                // found an input.
                auto json = parseJson(Platform::ByteView(data));
                const auto* kind = json.find("input")->find("_0")->find("kind");
                line += ",\"kind\":\"" + (kind && kind->isString() ? kind->asString() : std::string("unknown")) +
                        "\",\"sequence\":" + std::to_string(in->_0.sequence);
                if (in->_0.windowsKeyCode) line += ",\"windowsKeyCode\":" + std::to_string(*in->_0.windowsKeyCode);
                // The typed text itself, so a test sees what arrived, not only how much.
                if (in->_0.text)
                    line += ",\"text\":" + Platform::Json::write(Platform::Json::Value(*in->_0.text)) +
                            ",\"textBytes\":" + std::to_string(in->_0.text->size());
            }
        } catch (const std::exception&) {
            line += ",\"decoded\":false";
        }
        (*onRecord)(line + "}");
    }

    void channelMessage(const std::string& label, const Bytes& data) {
        if (label == "files") {
            // File messages go to the engine as raw bytes and skip the recording and both codecs
            // below. One over 16,384 bytes is dropped.
            if (files && data.size() <= 16384) files->receive(data, viewerPeer);
            return;
        }
        if (label != "control-reliable" && label != "pointer-fast" && label != "clipboard") return;
        // Recorded before decoding, so a message neither codec can read still shows up in the
        // test's record.
        record(label, data);
        PCWire::Control own;
        try {
            own = PCWire::Control::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        } catch (const PCWire::WireError&) {
            return;
        }
        // The double's own codec has first refusal. What it handled, or found unreadable, goes no
        // further, so no message is answered twice.
        if (ownControl(label, own)) return;
        ControlMessage m;
        try {
            m = ControlMessage::decode(Platform::ByteView(data));
        } catch (const std::exception&) {
            return;
        }
        if (auto* in = m.as<ControlMessage::Input>()) {
            const auto k = in->_0.kind;
            if (in->_0.point && (k == InputKind::mouseMove || k == InputKind::mouseDown || k == InputKind::mouseUp ||
                                 k == InputKind::leftClick || k == InputKind::rightClick))
                pointerMoved(*in->_0.point);
            if (k == InputKind::gamepad && in->_0.gamepad) gamepadInput(in->_0);
            const auto isolation = in->_0.windowsAudioOutputIsolationRequested;
            // Compared with the last wish acted on, so inputs that repeat the same wish cause no
            // further event or status. The first wish counts either way, since soundIsolated
            // starts out empty.
            if (script.soundOutput && isolation && isolation != soundIsolated) {
                soundIsolated = isolation;
                event(std::string("sound output ") + (*isolation ? "isolated" : "restored"));
                sendControl(ControlMessage{ControlMessage::AudioOutputStatus{
                    WindowsAudioOutputStatus{in->_0.sessionID, epochID, true, *isolation, std::nullopt}}});
            }
        } else if (auto* text = m.as<ControlMessage::ClipboardText>()) {
            // Without a scripted clipboard the text is recorded above but gets no event and no
            // result.
            if (!script.clipboard) return;
            event("clipboard received " + std::to_string(text->_1.size()) + " bytes");
            sendClipboard(ControlMessage{ControlMessage::ClipboardResult{WindowsClipboardResult{text->_0, "ok"}}});
        } else if (auto* configure = m.as<ControlMessage::Configure>(); configure && configure->_0.advancedVideo) {
            // Tested ahead of the plain branch, which matches the same message type and would take
            // its edge, rate and bitrate as a new video configuration.
            const auto& c = configure->_0;
            const auto& change = *c.advancedVideo;
            event("configure advanced " + change.field + "=" + std::to_string(change.value));
            WindowsConfigurationResult answer = resultFor(c.requestID, c.epoch, "video");
            WindowsAdvancedVideoResult result;
            result.field = change.field;
            result.requestedValue = change.value;
            const bool known = change.field == "quality";
            // The script can make the encoder settle on another value than the one asked. Asked
            // for 80 with advancedReadback at 75, the result says requested 80 and read back 75,
            // and 75 is also what later descriptions report.
            if (known) encoderQuality = script.advancedReadback.value_or(change.value);
            result.readbackValue = known ? std::optional<std::int64_t>(encoderQuality) : std::nullopt;
            result.rollback = "notNeeded";
            result.status = known ? "applied" : "unsupported";
            result.fields = encoderFields();
            result.configuration = videoNow;
            answer.advancedVideo = result;
            sendControl(ControlMessage{ControlMessage::ConfigurationResult{answer}});
        } else if (auto* configure = m.as<ControlMessage::Configure>()) {
            const auto& c = configure->_0;
            event("configure " + std::to_string(c.longEdge) + " " + std::to_string(c.fps) + " " + std::to_string(c.bitrate) +
                  (c.fixedVideo ? (*c.fixedVideo ? " fixed" : " restore") : "") + (c.automatic.value_or(false) ? " automatic" : "") +
                  (c.displayID ? " display " + std::to_string(*c.displayID) : ""));
            WindowsConfigurationResult answer = resultFor(c.requestID, c.epoch, "video");
            // A refused request leaves the configuration in force and the automatic timer as they
            // were, and its answer carries "rejected" without any applied values.
            if (!script.refuseVideo) {
                videoNow = {c.displayID, c.longEdge, c.fps, c.bitrate, c.automatic.value_or(false), c.fixedVideo.value_or(false),
                            c.automaticMaxLongEdge};
                answer.windowsAdvancedVideoConfiguration = videoNow;
                std::weak_ptr<State> weak = shared_from_this();
                // Turning automatic off stops the quality reports. A running timer is kept when a
                // new automatic request arrives, because sendAutomaticQuality reads videoNow at
                // each tick and so picks up the new limits.
                if (!videoNow.automatic) automaticTimer.cancel();
                else if (!automaticTimer.isActive())
                    automaticTimer = Platform::MainActor::every(Platform::seconds(2), [weak] {
                        if (auto self = weak.lock()) self->sendAutomaticQuality();
                    });
            }
            if (script.refuseVideo) {
                answer.status = "rejected";
                answer.result = "invalid";
            } else {
                answer.appliedLongEdge = c.longEdge;
                answer.appliedFPS = c.fps;
                answer.appliedBitrate = c.bitrate;
                answer.fixedVideo = c.fixedVideo;
            }
            sendControl(ControlMessage{ControlMessage::ConfigurationResult{answer}});
        } else if (auto* fit = m.as<ControlMessage::DisplayFit>()) {
            const auto& f = fit->_0;
            event("fit " + std::to_string(f.width) + "x" + std::to_string(f.height) + (f.enabled ? "" : " off") +
                  (f.uiScale ? " " + std::string(Kaldrevian::Wire::rawValueText(*f.uiScale)) : ""));
            // A new desktop needs a scripted size and a data-channel stream that can be offered
            // again. Otherwise the scripted fit result is returned. A fit without a request
            // identifier is only reported as an event, as there is nothing to answer to.
            if (f.requestID && script.fitGeometry && form() != "track") {
                answerFitWithNewDesktop(f);
            } else if (f.requestID) {
                WindowsConfigurationResult answer = resultFor(*f.requestID, f.epoch, "displayFit");
                answer.result = script.fitResult;
                sendControl(ControlMessage{ControlMessage::ConfigurationResult{answer}});
            }
        } else if (auto* feedback = m.as<ControlMessage::AutomaticFeedback>()) {
            event("feedback decode=" + std::to_string(feedback->_0.decodeUS) + " period=" + std::to_string(feedback->_0.periodUS));
        } else if (auto* entry = m.as<ControlMessage::ReportEntry>()) {
            Kaldrevian::S1ReportAck ack;
            ack.sessionID = entry->_0.sessionID;
            ack.epoch = entry->_0.epoch;
            ack.reportID = entry->_0.reportID;
            ack.sequence = entry->_0.sequence;
            ack.saved = true;
            sendControl(ControlMessage{ControlMessage::ReportAck{ack}});
        }
        // An S2 "ping" from the viewer needs nothing further.
    }

    // One record line per game-pad event, and the pad's status once per output.
    void gamepadInput(const InputEvent& event) {
        const auto& pad = *event.gamepad;
        const bool native = pad.output == Kaldrevian::PadOutput::native;
        if (onRecord && *onRecord)
            (*onRecord)(fmt::format("gamepad output={} buttons=0x{:04X}", native ? "native" : "keyboard", pad.state.buttons));
        // Only the latest output is remembered, so the status goes out on each change: native,
        // native, keyboard, native gives three. The test also leaves the remembered output alone
        // while there is no viewer.
        if (gamepadStatusOutput == pad.output || !viewer) return;
        gamepadStatusOutput = pad.output;
        Kaldrevian::RemoteGamepadStatus status;
        status.sessionID = viewer->sessionID;
        status.epoch = epochID;
        status.sequence = event.sequence;
        status.output = pad.output;
        status.available = true;
        status.message = native ? "virtual Xbox controller connected" : "game pad mapped to keys";
        sendControl(ControlMessage{ControlMessage::GamepadStatus{status}});
    }

    // The channel closes once the answer has left it: a close with the
    // answer still queued here would overtake it. Bounded at 2 s.
    void closeControlAfterSending() {
        auto ch = pc ? pc->channel("control-reliable") : nullptr;
        if (!ch) return;
        auto polls = std::make_shared<int>(0);
        auto idle = std::make_shared<int>(0);
        // The channel is captured, so it stays alive until closed even if the peer lets go of it.
        // State is captured bare because the timer is its own member; stopPeer cancels it, so it
        // cannot carry over to the next viewer.
        closingTimer = Platform::MainActor::every(Platform::milliseconds(20), [this, ch, polls, idle] {
            // Idle for three polls in a row: taken by the association, not just queued.
            *idle = ch->bufferedAmount() == 0 ? *idle + 1 : 0;
            // The earliest close is on the third tick, after about 60 ms. The second counter
            // advances only while the queue has not yet been idle for three ticks, and at 100 the
            // channel closes with whatever is left in it.
            if (*idle < 3 && ++*polls < 100) return;
            ch->close();
            closingTimer.cancel();
        });
    }

    // The PC's hello as its JSON object text.
    std::string answer() const {
        // The local pc hides the member of the same name; here it is the hello being built.
        // Session, key and mode can each be overridden by the script. The viewer is dereferenced
        // without a test, so the caller must have checked that there is one.
        PCWire::Hello pc;
        pc.sessionID = script.helloSession.value_or(viewer->sessionID);
        pc.publicKey = script.helloKey.value_or(key.publicKey());
        pc.nonce = nonce;
        pc.name = script.name;
        pc.windowsVideoMode = script.videoMode ? *script.videoMode : viewer->windowsVideoMode.value_or("standard");
        pc.supportsLockedSession = true;
        if (script.supportsCurtain) pc.supportsCurtain = true;
        // Same condition as form() returning "s2", so the hello, the ready record and the stream
        // offer announce S2 together or not at all.
        if (script.mode == "s2" && !script.noS2) pc.windowsS2Version = 1;
        if (script.mode == "testS") {
            pc.windowsRealtimeHEVCSettingsVersion = 1;
            pc.windowsRealtimeKeyframeDeadlineVersion = 1;
        }
        if (script.mode != "standard") {
            pc.windowsSessionModesVersion = 1;
            pc.supportsFileSessions = true;
            pc.supportsSessionModes = true;
        }
        // An edited hello goes as edited: the viewer reads what the script wrote.
        return script.editHello ? script.editHello(pc.encode()) : pc.encode();
    }

    // The hello is neither signed nor numbered, so sending it again does not move the signed
    // sequence.
    void sendHello() {
        if (!viewer) return;
        writeText(PCWire::Envelope::ofHello(answer()));
    }

    std::string viewerDigest() const { return Platform::hexString(Platform::Crypto::sha256Bytes(viewer->publicKey)); }

    void signedBody(const PCWire::Signed& s) {
        if (!viewer) return end("signed body before the hello");
        // The signature covers the received bytes and is checked before they are decoded, so a
        // body with a bad signature is not parsed.
        if (!Platform::Crypto::ed25519Verify(viewer->publicKey, s.body, s.signature)) return end("bad signature");
        PCWire::Body body;
        try {
            body = PCWire::Body::decode(Platform::ByteView(s.body));
        } catch (const std::exception&) {
            return end("bad body");
        }
        const std::string mine = Platform::hexString(Platform::Crypto::sha256Bytes(key.publicKey()));
        // The body must name this session, this PC's key digest and this PC's nonce, and its
        // sequence must rise. Gaps are accepted: after 4, a 7 passes, while 4 or 3 ends the
        // viewer.
        if (body.sessionID != viewer->sessionID || body.recipient != mine || body.nonce != nonce ||
            body.sequence <= receivedSequence)
            return end("wrong session");
        receivedSequence = body.sequence;
        log.push_back({body.kind, body.sequence, body.payload.size()});
        event("signed kind=" + body.kind + " sequence=" + std::to_string(body.sequence));
        if (body.kind == "ping" && script.answerPing) sendSigned(Body{"pong", {}});
        // Answers and candidates are logged in any case, but without a peer, as when the script
        // turns WebRTC off, they go no further.
        if (pc && (body.kind == "answer" || body.kind == "ice")) pc->receiveSignal(body.kind, body.payload);
        if (body.kind == "windows-sill-keyframe" && video) video->requestKeyframe();
        if (body.kind == stopPicturesKind) stopPictures();
    }

    void stopPictures() {
        // The event is given only when pictures were running, so repeated requests report one
        // stop. The peer and its channels stay up.
        if (!videoTimer.isActive()) return;
        videoTimer.cancel();
        event("pictures stopped");
    }

    void sendSigned(const Body& b) {
        if (!viewer || !connected()) return;
        PCWire::Body body;
        body.sessionID = viewer->sessionID;
        // Recipient, nonce and sequence default to correct values; a test can override each one to
        // send a body the viewer ought to refuse.
        body.recipient = b.recipient.value_or(viewerDigest());
        body.nonce = b.nonce.value_or(viewer->nonce);
        body.sequence = b.sequence.value_or(sent + 1);
        // Taking the larger value keeps the count from going back. After 5, a forced 3 leaves the
        // next body at 6, while a forced 10 makes it 11.
        sent = std::max(sent, body.sequence);
        body.kind = b.kind;
        body.payload = b.payload;
        std::string text = body.encode();
        Bytes bytes(text.begin(), text.end());
        // Padding goes in before signing, so the signature stays valid, and spaces after a JSON
        // value do not change its meaning. A padTo below the actual size has no effect.
        if (bytes.size() < b.padTo) bytes.resize(b.padTo, ' ');
        PCWire::Signed s{bytes, key.sign(bytes)};
        writeText(PCWire::Envelope::ofSigned(s));
    }

    void writeText(const std::string& text) {
        // The relay gets the bare text, the TCP route the same text behind a length prefix; this
        // mirrors how the two routes are read. With neither, the text is dropped.
        if (relay) return relay(text);
        if (!transport) return;
        transport->send(PCWire::frame(text), {});
    }
};

ScriptedWindowsHost::ScriptedWindowsHost(const std::string& address, std::uint16_t port, Script script,
                                         std::optional<Bytes> deviceKey)
    : state_(std::make_shared<State>()) {
    state_->address = address;
    state_->script = std::move(script);
    if (deviceKey) state_->key = Platform::Crypto::Ed25519PrivateKey::fromRaw(*deviceKey);
    state_->psk = Platform::Crypto::randomBytes(16);
    state_->onEvent = &onEvent;
    state_->onRecord = &onRecord;
    state_->onVideoMessage = &onVideoMessage;
    std::weak_ptr<State> weak = state_;
    // Listening starts last, because an arriving connection uses the key, the script and the
    // callbacks set above. Passing port 0 follows the usual socket convention of letting the
    // system choose; port() gives the result.
    state_->listener = Platform::Net::TcpListener::listen(address, port, [weak](std::shared_ptr<Platform::Net::TcpConnection> c) {
        if (auto self = weak.lock()) self->accepted(std::move(c));
    });
}

// No listener and no pre-shared key are made here, so port() returns 0 and keyText() is empty.
// Nothing arrives until attachRelay is called.
ScriptedWindowsHost::ScriptedWindowsHost(Relay, Script script, std::optional<Bytes> deviceKey)
    : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    if (deviceKey) state_->key = Platform::Crypto::Ed25519PrivateKey::fromRaw(*deviceKey);
    state_->onEvent = &onEvent;
    state_->onRecord = &onRecord;
    state_->onVideoMessage = &onVideoMessage;
}

void ScriptedWindowsHost::attachRelay(std::function<void(const std::string&)> send) { state_->attachRelay(std::move(send)); }
void ScriptedWindowsHost::receiveRelayText(const std::string& text) { state_->relayText(text); }

ScriptedWindowsHost::~ScriptedWindowsHost() {
    // The callbacks are members of the host being destroyed, while a callback in progress may keep
    // State alive a little longer. They are detached before dropViewer, so tearing down reports
    // nothing.
    state_->onEvent = nullptr;
    state_->onRecord = nullptr;
    state_->onVideoMessage = nullptr;
    state_->dropViewer();
    if (state_->listener) state_->listener->close();
}

std::uint16_t ScriptedWindowsHost::port() const { return state_->listener ? state_->listener->port() : 0; }
const std::string& ScriptedWindowsHost::address() const { return state_->address; }
const Bytes& ScriptedWindowsHost::publicKey() const { return state_->key.publicKey(); }
std::string ScriptedWindowsHost::keyText() const { return Platform::hexString(state_->psk); }
// A live reference: a change counts from the next time the field is read. What has already been
// built from it, such as the video timer, stays as it was.
ScriptedWindowsHost::Script& ScriptedWindowsHost::script() { return state_->script; }

std::string ScriptedWindowsHost::pairingLink() const {
    PCWire::Pairing p;
    p.address = state_->address;
    p.port = port();
    p.key = keyText();
    p.publicKey = publicKey();
    return p.link();
}

std::string ScriptedWindowsHost::videoForm() const { return state_->form(); }
std::shared_ptr<WindowsPCPeer> ScriptedWindowsHost::pcPeer() const { return state_->pc; }
// Counts the pictures made for the current peer, including those whose messages a channel refused,
// and returns to 0 when the peer stops.
std::uint64_t ScriptedWindowsHost::framesSent() const { return state_->frames; }
const Platform::UUID& ScriptedWindowsHost::offerID() const { return state_->offerID; }

bool ScriptedWindowsHost::hasViewer() const { return state_->connected(); }
bool ScriptedWindowsHost::holdsConnection() const { return state_->held != nullptr; }
bool ScriptedWindowsHost::viewerHelloReceived() const { return state_->viewer.has_value(); }
// The text goes out as given, without any codec, so a test can send malformed or unknown messages.
bool ScriptedWindowsHost::sendControlJSON(const std::string& json) {
    auto ch = state_->pc ? state_->pc->channel("control-reliable") : nullptr;
    return ch && ch->sendBinary(Bytes(json.begin(), json.end()));
}
Platform::UUID ScriptedWindowsHost::readyEpoch() const { return state_->epochID; }
bool ScriptedWindowsHost::sendPermissions(const Kaldrevian::SessionCapabilities& capabilities) {
    if (!state_->viewer) return false;
    WindowsPermissions p;
    p.sessionID = state_->viewer->sessionID;
    p.sequence = state_->permissionsSequence + 1;
    p.capabilities = capabilities;
    if (state_->script.filesFolder) p.windowsFileTransferResumeVersion = 1;
    if (!state_->sendControl(ControlMessage{ControlMessage::Permissions{p}})) return false;
    // Committed only after the channel took the message, so a failed try leaves the number free
    // for the next one and the ready record does not show permissions the viewer was never sent.
    state_->permissionsSequence = p.sequence;
    state_->granted = capabilities;
    state_->event("permissions sent sequence=" + std::to_string(p.sequence));
    return true;
}
bool ScriptedWindowsHost::sendReadyWithNewEpoch() {
    // Only the session's epoch changes. The stream offer and its epoch stay, unlike after a
    // display fit, and the new epoch is in force even when the send fails.
    state_->epochID = Platform::UUID::random();
    return state_->sendControl(ControlMessage{ControlMessage::Ready{state_->ready()}});
}
std::string ScriptedWindowsHost::viewerHelloJSON() const {
    if (!state_->viewer) return {};
    return state_->viewer->json;
}
std::vector<ScriptedWindowsHost::Received> ScriptedWindowsHost::received() const { return state_->log; }
std::uint64_t ScriptedWindowsHost::lastSentSequence() const { return state_->sent; }

void ScriptedWindowsHost::releaseHandshake() {
    // Moving empties held, so a second call does nothing.
    if (auto c = std::move(state_->held)) state_->begin(std::move(c));
}
void ScriptedWindowsHost::sendSigned(const Body& body) { state_->sendSigned(body); }
void ScriptedWindowsHost::sendPing() { state_->sendSigned(Body{"ping", {}}); }
void ScriptedWindowsHost::sendHello() { state_->sendHello(); }

// The length is written as given and not taken from the body, so the two can disagree: length 10
// with a body of 4 bytes leaves the viewer waiting for 6 more. Neither this nor sendRaw reaches a
// relayed viewer.
void ScriptedWindowsHost::sendFrame(std::uint32_t length, const Bytes& body) {
    Bytes out;
    Platform::appendBE32(out, length);
    out.insert(out.end(), body.begin(), body.end());
    sendRaw(out);
}

void ScriptedWindowsHost::sendRaw(const Bytes& plaintext) {
    if (state_->transport) state_->transport->send(plaintext, {});
}

void ScriptedWindowsHost::sendRawThenClose(const Bytes& plaintext) {
    if (!state_->transport) return;
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<SignalTransport> current = state_->transport;
    // Closed once the bytes are on the wire, so the viewer sees both.
    state_->transport->send(plaintext, [weak, current](const std::optional<std::string>&) {
        auto self = weak.lock();
        // By the time the bytes are out another viewer may have connected; the comparison keeps
        // this from dropping the newcomer.
        if (self && self->transport && self->transport == current.lock()) self->dropViewer();
    });
}

void ScriptedWindowsHost::closeViewer() { state_->dropViewer(); }
void ScriptedWindowsHost::stopPictures() { state_->stopPictures(); }
void ScriptedWindowsHost::closeChannel(const std::string& label) {
    if (auto ch = state_->pc ? state_->pc->channel(label) : nullptr) ch->close();
}
// Closes the peer connection while signalling stays up, so hasViewer() remains true, unlike after
// closeViewer. The video timer stops first, so no picture is made for the closed peer.
void ScriptedWindowsHost::dropPeer() {
    state_->videoTimer.cancel();
    if (state_->pc) state_->pc->close();
}

} // namespace Testing
