#include "testing/ScriptedWindowsHost.h"

#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Net/Tcp.h"

#include <cctype>
#include <stdexcept>

namespace Testing {

using namespace WindowsRemoteClient;
using Platform::Bytes;

struct ScriptedWindowsHost::State : std::enable_shared_from_this<ScriptedWindowsHost::State> {
    std::string address;
    Script script;
    Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    Bytes psk;
    std::shared_ptr<Platform::Net::TcpListener> listener;
    std::shared_ptr<Platform::Net::TcpConnection> held; // accepted, handshake held back
    std::shared_ptr<SignalTransport> transport;
    SignalFrameReader reader;
    std::function<void(const std::string&)>* onEvent = nullptr;
    std::optional<SignalHello> viewer;
    Platform::UUID nonce = Platform::UUID::random();
    std::uint64_t sent = 0, receivedSequence = 0;
    std::vector<Received> log;

    void event(const std::string& line) {
        if (onEvent && *onEvent) (*onEvent)(line);
    }

    void accepted(std::shared_ptr<Platform::Net::TcpConnection> c) {
        // One viewer at a time: a newer connection replaces the older one.
        dropViewer();
        if (script.silentBeforeHandshake) {
            held = std::move(c);
            return;
        }
        begin(std::move(c));
    }

    void begin(std::shared_ptr<Platform::Net::TcpConnection> c) {
        reader = SignalFrameReader();
        viewer.reset();
        receivedSequence = 0;
        sent = 0;
        transport = makeLANSignalServerTransport(std::move(c), psk);
        std::weak_ptr<State> weak = shared_from_this();
        std::weak_ptr<SignalTransport> current = transport;
        auto isCurrent = [weak, current](const std::shared_ptr<State>& self) {
            return self && self->transport && self->transport == current.lock();
        };
        SignalTransport::Events e;
        e.onFailed = [weak, isCurrent](const std::string& error) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            self->transport.reset();
            self->event("ended " + error);
        };
        e.onData = [weak, isCurrent](Bytes plaintext) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            self->reader.push(plaintext);
            self->readFrames();
        };
        e.onStreamEnd = [weak, isCurrent](const std::optional<std::string>&) {
            auto self = weak.lock();
            if (!isCurrent(self)) return;
            self->transport.reset();
            self->event("ended Disconnected");
        };
        transport->start(std::move(e));
    }

    void dropViewer() {
        held.reset();
        if (transport) transport->cancel();
        transport.reset();
    }

    void readFrames() {
        while (transport) {
            Bytes body;
            auto status = reader.next(body);
            if (status == SignalFrameReader::Status::needMore) return;
            if (status == SignalFrameReader::Status::invalidLength) return end("Invalid signaling length");
            SignalMessage message;
            try {
                message = SignalMessage::decode(Platform::ByteView(body));
            } catch (const std::exception&) {
                return end("Invalid signaling message");
            }
            if (auto* h = message.asHello()) viewerHello(*h);
            else if (auto* s = message.asSigned()) signedBody(*s);
        }
    }

    void end(const std::string& text) {
        dropViewer();
        event("ended " + text);
    }

    void viewerHello(const SignalHello& h) {
        log.push_back({"hello", 0, 0});
        if (viewer) return end("second viewer hello");
        viewer = h;
        std::string mode = h.windowsVideoMode.value_or("standard");
        std::string tag = h.sessionID.uuidString().substr(0, 8);
        for (auto& c : tag) c = char(std::tolower(static_cast<unsigned char>(c)));
        event("viewer hello session=" + tag + " mode=" + mode);
        if (!script.answerHello) return;
        sendHello();
        if (script.helloTwice) sendHello();
    }

    SignalHello answer() const {
        SignalHello pc;
        pc.sessionID = script.helloSession.value_or(viewer->sessionID);
        pc.publicKey = script.helloKey.value_or(key.publicKey());
        pc.nonce = nonce;
        pc.name = script.name;
        pc.windowsVideoMode = script.videoMode ? *script.videoMode : viewer->windowsVideoMode.value_or("standard");
        pc.supportsLockedSession = true;
        if (script.supportsCurtain) pc.supportsCurtain = true;
        if (script.mode == "s2") pc.windowsS2Version = 1;
        if (script.mode == "testS") {
            pc.windowsRealtimeHEVCSettingsVersion = 1;
            pc.windowsRealtimeKeyframeDeadlineVersion = 1;
        }
        if (script.mode != "standard") {
            pc.windowsSessionModesVersion = 1;
            pc.supportsFileSessions = true;
            pc.supportsSessionModes = true;
        }
        return pc;
    }

    void sendHello() {
        if (!viewer) return;
        writeMessage(SignalMessage::hello(answer()));
    }

    std::string viewerDigest() const { return Platform::hexString(Platform::Crypto::sha256Bytes(viewer->publicKey)); }

    void signedBody(const SignedSignal& s) {
        if (!viewer) return end("signed body before the hello");
        if (!Platform::Crypto::ed25519Verify(viewer->publicKey, s.body, s.signature)) return end("bad signature");
        SignalBody body;
        try {
            body = SignalBody::decode(Platform::ByteView(s.body));
        } catch (const std::exception&) {
            return end("bad body");
        }
        const std::string mine = Platform::hexString(Platform::Crypto::sha256Bytes(key.publicKey()));
        if (body.sessionID != viewer->sessionID || body.recipient != mine || body.nonce != nonce ||
            body.sequence <= receivedSequence)
            return end("wrong session");
        receivedSequence = body.sequence;
        log.push_back({body.kind, body.sequence, body.payload.size()});
        event("signed kind=" + body.kind + " sequence=" + std::to_string(body.sequence));
        if (body.kind == "ping" && script.answerPing) sendSigned(Body{"pong", {}});
    }

    void sendSigned(const Body& b) {
        if (!viewer || !transport) return;
        SignalBody body;
        body.sessionID = viewer->sessionID;
        body.recipient = b.recipient.value_or(viewerDigest());
        body.nonce = b.nonce.value_or(viewer->nonce);
        body.sequence = b.sequence.value_or(sent + 1);
        sent = std::max(sent, body.sequence);
        body.kind = b.kind;
        body.payload = b.payload;
        Bytes bytes = body.encode();
        if (bytes.size() < b.padTo) bytes.resize(b.padTo, ' ');
        SignedSignal s{bytes, key.sign(bytes)};
        writeMessage(SignalMessage::signedSignal(std::move(s)));
    }

    void writeMessage(const SignalMessage& m) {
        if (!transport) return;
        transport->send(signalFrame(m.encode()), {});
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
    std::weak_ptr<State> weak = state_;
    state_->listener = Platform::Net::TcpListener::listen(address, port, [weak](std::shared_ptr<Platform::Net::TcpConnection> c) {
        if (auto self = weak.lock()) self->accepted(std::move(c));
    });
}

ScriptedWindowsHost::~ScriptedWindowsHost() {
    state_->onEvent = nullptr;
    state_->dropViewer();
    if (state_->listener) state_->listener->close();
}

std::uint16_t ScriptedWindowsHost::port() const { return state_->listener->port(); }
const std::string& ScriptedWindowsHost::address() const { return state_->address; }
const Bytes& ScriptedWindowsHost::publicKey() const { return state_->key.publicKey(); }
std::string ScriptedWindowsHost::keyText() const { return Platform::hexString(state_->psk); }
ScriptedWindowsHost::Script& ScriptedWindowsHost::script() { return state_->script; }

std::string ScriptedWindowsHost::pairingLink() const {
    WindowsPairing p;
    p.version = 1;
    p.platform = "windows";
    p.address = state_->address;
    p.port = port();
    p.key = keyText();
    p.publicKey = publicKey();
    return WindowsRemoteClient::pairingLink(p);
}

bool ScriptedWindowsHost::hasViewer() const { return state_->transport != nullptr; }
bool ScriptedWindowsHost::holdsConnection() const { return state_->held != nullptr; }
bool ScriptedWindowsHost::viewerHelloReceived() const { return state_->viewer.has_value(); }
std::vector<ScriptedWindowsHost::Received> ScriptedWindowsHost::received() const { return state_->log; }
std::uint64_t ScriptedWindowsHost::lastSentSequence() const { return state_->sent; }

void ScriptedWindowsHost::releaseHandshake() {
    if (auto c = std::move(state_->held)) state_->begin(std::move(c));
}
void ScriptedWindowsHost::sendSigned(const Body& body) { state_->sendSigned(body); }
void ScriptedWindowsHost::sendPing() { state_->sendSigned(Body{"ping", {}}); }
void ScriptedWindowsHost::sendHello() { state_->sendHello(); }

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
        if (self && self->transport && self->transport == current.lock()) self->dropViewer();
    });
}

void ScriptedWindowsHost::closeViewer() { state_->dropViewer(); }

} // namespace Testing
