/*
 * Plays the connection's part with plain fields, no network and no cryptography. A test sets the
 * fields, the client drives the object through the interface, and the test then reads what the
 * calls left behind. No state machine links the members: close() leaves the established flag as it
 * was, and startViewer() opens no session. Two routes lead back out: publish() hands a document to
 * the latest subscriber, and onHandle runs inside handleBody(). Nothing is locked, so calls and
 * field changes belong on one thread.
 */
#pragma once
// The document connection is built with code access; this double stands in
// for it behind the operations the rooms client uses. Every answer is a
// field the test sets; every call is counted or recorded.
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/ManualConnectionInterface.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Testing {

class ManualConnectionDouble : public Kaldrevian::ManualConnectionInterface {
public:
    using Bytes = Platform::Bytes;
    using UUID = Platform::UUID;
    bool isClosed = false, isEstablished = false, session = false, peer = false, control = false;
    // Each flag makes its call throw before anything is recorded, so the counters and lists hold
    // successful calls alone. A flag stays on until the test clears it.
    bool failApproval = false, failStart = false, failBind = false, failHandle = false;
    std::optional<UUID> sid, nonce;
    std::optional<Kaldrevian::SignalHello> remote;
    std::optional<Bytes> pendingKey;
    std::optional<Body> pending;           // used instead of pendingKey when set
    std::optional<std::string> fingerprint; // published after handleBody
    std::string name = "Viewer", currentOutput, summary = "count=0 last=none established=false";
    std::string rejectionPrefix = "ZSM1:refusal-";
    bool automatic = false;
    std::optional<std::string> codeRequest;
    std::optional<Kaldrevian::CodeRegistration> registration;
    std::optional<AccountProof> proof;
    std::optional<Bytes> hostKey;
    std::optional<std::string> started;
    std::vector<Body> handled;
    std::vector<AccountProof> bound;
    int approvals = 0, closes = 0, deadlineChecks = 0;
    bool pendingFrom = false, peerHello = false;
    // The double keeps one reference and the subscriber holds the other; publish() tells from the
    // count whether the subscriber is still there.
    std::shared_ptr<std::function<void(const std::string&)>> observer;
    std::function<void()> onHandle; // runs inside handleBody, as a session's own handlers would

    bool closed() const override { return isClosed; }
    bool established() const override { return isEstablished; }
    bool hasSession() const override { return session; }
    bool sessionHasPeer() const override { return peer; }
    bool controlReady() const override { return control; }
    std::optional<UUID> sessionID() const override { return sid; }
    std::optional<UUID> sessionNonce() const override { return nonce; }
    std::optional<Kaldrevian::SignalHello> remoteHello() const override { return remote; }
    // A whole body in pending wins. Otherwise pendingKey is wrapped in a default body where just
    // the public key is filled in, enough for tests that look at nothing else. With both unset, no
    // one is waiting.
    std::optional<Body> pendingBody() const override {
        if (pending) return pending;
        if (!pendingKey) return std::nullopt;
        Body b;
        b.hello.publicKey = *pendingKey;
        return b;
    }
    std::string pendingName() const override { return name; }
    std::optional<std::string> pendingFingerprint() const override { return fingerprint; }
    std::string output() const override { return currentOutput; }
    std::shared_ptr<void> subscribeOutput(std::function<void(const std::string&)> f) override {
        // A second subscription replaces the first, whose holder then gets no more documents even
        // if it keeps its handle.
        observer = std::make_shared<std::function<void(const std::string&)>>(std::move(f));
        return observer;
    }
    // Publishes a new output while someone still holds the subscription.
    void publish(const std::string& doc) {
        // Stored before the observer runs, so a callback that calls output() reads the new
        // document.
        currentOutput = doc;
        // With the subscriber's handle alive the count is 2 and the callback runs; once the handle
        // is dropped the count is 1, the double's own, and the document is just stored.
        if (observer && observer.use_count() > 1) (*observer)(doc);
    }
    void setAutomaticExchange(bool on) override { automatic = on; }
    void setCodeRequestID(std::optional<std::string> id) override { codeRequest = std::move(id); }
    void setCodeRegistration(std::optional<Kaldrevian::CodeRegistration> r) override { registration = std::move(r); }
    std::optional<AccountProof> accountProof() const override { return proof; }
    void setAccountProof(std::optional<AccountProof> p) override { proof = std::move(p); }
    std::optional<Bytes> accountHostKey() const override { return hostKey; }
    void setAccountHostKey(std::optional<Bytes> k) override { hostKey = std::move(k); }
    std::optional<Bytes> expectedKey;
    void setExpectedPeerKey(std::optional<Bytes> k) override { expectedKey = std::move(k); }
    void startViewer(const std::string& displayName) override {
        // After close() a start is refused even with failStart unset, and started keeps its
        // earlier value.
        if (failStart || isClosed) throw Kaldrevian::TransportError::closed();
        started = displayName;
    }
    void handleBody(const Kaldrevian::ManualPacket::Verified& v, const std::string&) override {
        if (failHandle) throw Kaldrevian::TransportError::invalidPacket();
        // Recorded before onHandle, so the callback already finds this body at the end of handled.
        handled.push_back(v.body());
        if (onHandle) onHandle();
    }
    void approvePending() override {
        if (failApproval) throw Kaldrevian::TransportError::closed();
        ++approvals;
    }
    std::string rejectionDocument(const std::string& reason) override { return rejectionPrefix + reason; }
    void bindAccountChallenge(const AccountProof& p) override {
        if (failBind) throw Kaldrevian::TransportError::invalidPacket();
        // The proof is listed as it came in, while accountProof() from now on returns a copy in
        // the bound phase. A test can thus compare both what was asked and what resulted.
        bound.push_back(p);
        AccountProof b = p;
        b.phase = AccountProof::Phase::bound;
        proof = b;
    }
    void checkBootstrapDeadline() override { ++deadlineChecks; }
    // The argument is not looked at: one flag answers for whatever body is passed, and
    // matchesPeerHello() works the same way.
    bool isPendingFrom(const Body&) const override { return pendingFrom; }
    bool matchesPeerHello(const Kaldrevian::SignalHello&) const override { return peerHello; }
    // Shares its field with pendingFingerprint(), so setting one answer sets both.
    std::optional<std::string> computeFingerprint() const override { return fingerprint; }
    std::string outgoingSummary() const override { return summary; }
    void close() override {
        isClosed = true;
        // Repeated closes count too: two calls leave closes at 2.
        ++closes;
    }
    int establishedMarks = 0;
    std::string candidates = "서명된 연결 정보 생성: 없음 / 검증 후 수신: 없음 / 직접 연결 전용 · 영상 중계 미사용";
    void markEstablished() override {
        isEstablished = true;
        // Tells a call by the client from a test that set isEstablished directly, which leaves
        // this count at 0.
        ++establishedMarks;
    }
    std::string candidateSummary() const override { return candidates; }
};

} // namespace Testing
