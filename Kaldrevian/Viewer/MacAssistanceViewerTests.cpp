// The viewer's controller, its session wiring and its end, against the
// fixtures over real TLS and peers that exist but never connect.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;

// The sessions are driven by hand: a test starts an attempt or adopts a loose session, moves the
// loop's clock or calls a handler, then checks the viewer's fields. Ends of every kind run through
// finishSession, which explains why so many tests look at the same few fields: presented, status,
// connectionNotice and generation.
class ViewerTest : public ViewerHarness {
protected:
    // Takes fractions of a second, so a test can stop just before or just after a deadline.
    void advance(double s) { loop().advance(seconds(s)); }
};

TEST_F(ViewerTest, AFreshViewerShowsTheDefaults) {
    makeViewer();
    EXPECT_EQ(viewer->name, "다른 Mac");
    EXPECT_EQ(viewer->status, "10자리 코드로 연결을 요청하세요.");
    EXPECT_EQ(viewer->transport->status, "10자리 코드로 연결을 요청하세요.");
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->canControl);
    EXPECT_FALSE(viewer->presented);
    EXPECT_TRUE(viewer->cursor->isArrow());
    // The account route has a storage name of its own; the tests that store a route before
    // creation must write under this one.
    EXPECT_EQ(viewer->accountTransport->storageOverride, "direct-mac-account-viewer-route-v1");
    EXPECT_EQ(viewer->thumbnailStore.root(), tmp / "cache" / "zorvik" / "MacScreenPreviews");
    EXPECT_FALSE(viewer->accountTransport->savedName.get());
    const SessionCapabilities viewOnly{true, false, false, false, false, false};
    // Before a session grants more, only the first capability is set.
    EXPECT_EQ(viewer->fileCapabilities.get(), viewOnly);
}

// What a person reads of a connection failure: the peer's handshake counters stay out of it.
TEST(ViewerFailureNotice, CountersGoToTheDetailAndThePersonReadsOneLine) {
    struct Case {
        const char* name;
        std::string message, notice;
        std::optional<std::string> detail;
    };
    // The counters contain a line break themselves, so the detail must keep everything after the
    // first split and not just one line.
    const std::string counters = "WebRTC 3 / ICE 3 / 주소 탐색 2\n상대 연결 정보 수신 1 · 적용 1 / 내 연결 정보 전송 요청 1";
    // There are two ways to split. A message that starts with the recovery prefix and " · " has
    // its notice replaced and the rest becomes the detail. Otherwise the first line is the notice
    // and what follows the first line break is the detail; with no break there is no detail.
    const Case cases[] = {
        {"a recovery that timed out is a lost peer", "화면 연결 복구 시간 초과 · " + counters,
         "직접 연결이 끊겼어요. 새 코드로 다시 요청해 주세요.", counters},
        {"a first line keeps its sentence",
         "120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.\n" + counters,
         "120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.", counters},
        {"a one-line failure is left alone", "원격 기기가 연결을 종료했습니다.", "원격 기기가 연결을 종료했습니다.", std::nullopt},
        {"the prefix without its separator is no recovery", "화면 연결 복구 시간 초과", "화면 연결 복구 시간 초과", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [notice, detail] = MacAssistanceViewer::failureNotice(c.message);
        EXPECT_EQ(notice, c.notice);
        EXPECT_EQ(detail, c.detail);
    }
}

TEST_F(ViewerTest, AStoredAccountRouteIsReadAtCreation) {
    const SavedRoute stored{validatedServerURL(origin.baseURL("/direct")), std::string(32, 'a'), std::string(64, 'b'),
                            std::nullopt, Bytes(32, 7), "Viewer Mac", true};
    // Written before makeViewer because the route is read while the viewer is being made.
    store.write(stored.storedJSON(), "direct-mac-account-viewer-route-v1");
    makeViewer();
    EXPECT_EQ(viewer->accountTransport->savedName.get(), std::optional<std::string>("Viewer Mac"));
    ASSERT_TRUE(viewer->accountTransport->route);
    EXPECT_EQ(viewer->accountTransport->route->id, std::string(32, 'a'));
}

TEST_F(ViewerTest, AnUnreadableStoredRouteLeavesCodeConnectWorking) {
    store.write(Platform::toBytes("not a route"), "direct-mac-account-viewer-route-v1");
    makeViewer();
    EXPECT_EQ(viewer->accountTransport->status, "저장된 기기 정보를 읽지 못했습니다. 키체인 상태를 확인하세요.");
    // The read error stays on the account transport; the viewer's own line still invites a code,
    // since that way of connecting needs no stored route.
    EXPECT_EQ(viewer->status, "10자리 코드로 연결을 요청하세요.");

    Platform::Json::Value plist = Platform::Json::Value::object();
    plist.set("QuorrelixRendezvousURL", origin.baseURL("/direct"));
    // Points the code service at the local fixture. The override applies to the whole process, so
    // the test puts an empty one back at its end.
    Platform::InfoPlist::overrideMain(plist);
    // Spaces are accepted in a typed code; what counts is that ten digits remain.
    viewer->connectWithCode("123 456 7890");
    // Set within the call itself, before any reply can arrive.
    EXPECT_EQ(viewer->status, "연결 코드 확인 중…");
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->activeTransport, viewer->transport);
    ASSERT_TRUE(viewer->localViewerFlow);
    EXPECT_EQ(viewer->localViewerFlow->route, OperationalDiagnostics::Flow::Route::code);
    // No host has this code: the code service is asked and the attempt ends with the connection's own text.
    ASSERT_TRUE(settle([&] { return !viewer->presented; }));
    bool asked = false;
    for (const auto& r : codes.requests())
        if (r.method == "POST" && r.path.ends_with("/codes/connect")) asked = true;
    EXPECT_TRUE(asked) << viewer->status.get();
    // The final text is the transport's own, passed on to the viewer, and not one the viewer made
    // up.
    EXPECT_EQ(viewer->status, viewer->transport->status.get());
    EXPECT_NE(viewer->status, "연결 코드 확인 중…");
    Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
}

// A transport's text is passed on only if that transport is the active one and no video is shown
// yet; otherwise a late progress line would overwrite the state of a running session.
TEST_F(ViewerTest, OnlyTheActiveTransportsTextReachesTheStatus) {
    makeViewer();
    struct Case {
        const char* what;
        bool accountActive;
        bool video;
        bool fromAccount;
        bool reaches;
    } cases[] = {
        {"active code transport", false, false, false, true},
        {"inactive account transport", false, false, true, false},
        {"active account transport", true, false, true, true},
        {"inactive code transport", true, false, false, false},
        {"video shown", false, true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        viewer->activeTransport = c.accountActive ? viewer->accountTransport : viewer->transport;
        // Both conditions must be in place before the transport's text changes, because it is
        // passed on at that moment.
        viewer->hasVideo = c.video;
        viewer->status = "before";
        // The number makes each text new, so every assignment is a real change.
        const std::string text = "progress " + std::to_string(++n);
        (c.fromAccount ? viewer->accountTransport : viewer->transport)->status = text;
        EXPECT_EQ(viewer->status, c.reaches ? text : "before");
    }
    // Without an active transport nothing is mirrored.
    viewer->activeTransport.reset();
    // The last case left this true, which would block the text by itself and hide whether the
    // missing transport does.
    viewer->hasVideo = false;
    viewer->transport->status = "late";
    EXPECT_EQ(viewer->status, "before");
}

// Builds the viewer from a transport's services alone, without make, and expects the same wiring.
TEST_F(ViewerTest, TheHostModelsFormMirrorsAndOutlivesNothing) {
    auto v = std::make_shared<MacAssistanceViewer>(services().transport);
    v->activeTransport = v->transport;
    v->transport->status = "progress";
    EXPECT_EQ(v->status, "progress");
    EXPECT_EQ(v->accountTransport->storageOverride, "direct-mac-account-viewer-route-v1");
    // A transport kept after its viewer is gone tells nobody.
    auto kept = v->accountTransport;
    // The viewer goes while its transport lives on, so the changes below would reach freed memory
    // if the wiring still pointed to it.
    v.reset();
    kept->status = "after";
    kept->running = true;
    EXPECT_EQ(kept->status, "after");
}

TEST_F(ViewerTest, EitherTransportsChangeIsTheViewersChange) {
    makeViewer();
    int fired = 0;
    auto token = viewer->changes.observe([&] { ++fired; });
    viewer->transport->running = true;
    viewer->accountTransport->savedName = std::string("x");
    // At least two, since one change may notify more than once; what matters is that neither
    // transport is missed.
    EXPECT_GE(fired, 2);
}

TEST_F(ViewerTest, AccountBindingEndsOnlyAnAccountSessionOfAnotherOwner) {
    auto credential = signIn("user-1");
    // An owner is the user and the device joined by a colon, so the same user on another device
    // counts as another owner.
    const std::string owner = "user-1:" + credential.deviceId;
    struct Case {
        const char* what;
        // Empty for a session made by code, which belongs to no account and therefore survives
        // signing out.
        std::optional<std::string> sessionOwner;
        bool signedOut;
        bool ends;
    } cases[] = {
        {"same owner", owner, false, false},
        {"another owner", std::string("user-2:") + credential.deviceId, false, true},
        {"signed out", owner, true, true},
        {"code session", std::nullopt, false, false},
        {"code session, signed out", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeViewer();
        if (c.signedOut) account->credential = std::nullopt;
        else account->adoptCredential(CloudCredential::decode(Platform::view(credential.json)));
        viewer->presented = true;
        viewer->status = "연결됨";
        viewer->accountOwner = c.sessionOwner;
        // The comparison happens in this call: binding an account that no longer matches the
        // session's owner ends the session at once.
        viewer->bindAccount(account);
        EXPECT_EQ(viewer->presented.get(), !c.ends);
        EXPECT_EQ(viewer->status, c.ends ? "로그인 계정이 변경되어 연결을 종료했어요." : "연결됨");
        if (c.ends) {
            EXPECT_FALSE(viewer->accountOwner);
        }
        // Ends the sessions that were rightly kept, so the next case does not begin beside one
        // still running.
        viewer->finishSession(kEnded);
    }
}

// A refused attempt must cost the running session nothing. The checks therefore have to come
// before the viewer touches its generation, texts or active transport, and before a request is
// sent.
TEST_F(ViewerTest, ConnectGuardsChangeNothing) {
    auto credential = signIn("user-1");
    const Bytes hostKey(32, 9);
    Bytes key31(31, 9), key33(33, 9);
    makeViewer();
    // Passes every check; each device case spoils one property of a copy, so the refusal can only
    // come from that property.
    auto good = device(hostKey);
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    auto withDevice = [&](std::function<void(CloudDevice&)> change) {
        // The change is captured by value because the returned function runs long after the
        // parameter is gone; the rest are locals of the test and can be referenced.
        return [&, change] {
            auto d = good;
            change(d);
            viewer->connect(d, account);
        };
    };
    std::vector<Case> cases{
        {"not allowed to connect", [&] {
             viewer->canConnect = [] { return false; };
             viewer->connect(good, account);
             viewer->connectWithCode("1234567890");
             // Restored within the case, as are the credential, base URL and preparing flag in
             // theirs, or the later cases would be refused for this reason instead of their own.
             viewer->canConnect = [] { return true; };
         }},
        {"signed out", [&] {
             account->credential = std::nullopt;
             viewer->connect(good, account);
             account->adoptCredential(CloudCredential::decode(Platform::view(credential.json)));
         }},
        {"platform Linux", withDevice([](CloudDevice& d) { d.platform = "linux"; })},
        {"platform macos", withDevice([](CloudDevice& d) { d.platform = "macos"; })},
        {"this Mac's own device", [&] { viewer->connect(device(viewerIdentity.publicKey()), account); }},
        {"id is not the key's digest", withDevice([&](CloudDevice& d) { d.id = device(Bytes(32, 8)).id; })},
        {"id in upper case", withDevice([](CloudDevice& d) {
             // The digest is compared as text in lower case, so the same digest in capitals is
             // refused.
             for (auto& ch : d.id) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         })},
        {"key of 31 bytes", withDevice([&](CloudDevice& d) { d = device(key31); })},
        {"key of 33 bytes", withDevice([&](CloudDevice& d) { d = device(key33); })},
        {"key not Base64", withDevice([](CloudDevice& d) { d.publicKey = "***"; })},
        {"no base URL", [&] {
             auto saved = account->baseURL;
             account->baseURL.reset();
             viewer->connect(good, account);
             account->baseURL = saved;
         }},
        {"nine-digit code", [&] { viewer->connectWithCode("123456789"); }},
        {"code with a letter", [&] { viewer->connectWithCode("123456789a"); }},
        {"preparing assistance", [&] {
             viewer->transport->preparingAssistance = true;
             viewer->connectWithCode("1234567890");
             viewer->transport->preparingAssistance = false;
         }},
    };
    // A running session that each refused attempt must leave alone.
    viewer->presented = true;
    viewer->status = "연결됨";
    viewer->name = "Running Mac";
    // A new attempt or an end gives the viewer a new generation, so an unchanged value proves that
    // neither took place.
    const UUID generation = viewer->generation;
    // Drops what signing in sent, so that the request lists start empty.
    origin.account().clearRequests();
    codes.clearRequests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // The condition is never true, so this just runs the loop for 0.05 seconds and gives a
        // wrongly sent request time to appear.
        settle([] { return false; }, 0.05);
        EXPECT_EQ(viewer->generation, generation);
        EXPECT_TRUE(viewer->presented);
        EXPECT_EQ(viewer->status, "연결됨");
        EXPECT_EQ(viewer->name, "Running Mac");
        EXPECT_FALSE(viewer->activeTransport);
        EXPECT_TRUE(routeRequests().empty());
        EXPECT_TRUE(codes.requests().empty());
    }
}

TEST_F(ViewerTest, AWindowsPCGoesToTheWindowsRoute) {
    signIn();
    makeViewer();
    viewer->presented = true;
    const UUID generation = viewer->generation;
    auto pc = device(Bytes(32, 3), "PC", "Windows");
    // The digest rule is for Macs; a Windows device leaves this path before it is checked.
    pc.id = "not checked here";
    viewer->connect(pc, account);
    // No new generation and no route request: the Mac session stays as it was.
    EXPECT_EQ(viewer->generation, generation);
    EXPECT_TRUE(routeRequests().empty());
}

TEST_F(ViewerTest, TheAccountRouteRequestCarriesTheBearerAlone) {
    signIn("user-1");
    const Bytes hostKey = DeviceIdentity::load(true).publicKey();
    origin.account().addDevice("user-1", hostKey, "Studio Mac", "macOS");
    makeViewer();
    const auto mac = device(hostKey);
    viewer->connect(mac, account);
    EXPECT_EQ(viewer->status, "Mac에 연결 요청 중…");
    EXPECT_EQ(viewer->name, "Studio Mac");
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->activeTransport, viewer->accountTransport);
    EXPECT_EQ(viewer->accountOwner, "user-1:" + account->credential.get()->deviceId);
    // The wait for a picture starts with the attempt, not with the session, so a connection that
    // stalls on the way is covered too.
    EXPECT_TRUE(viewer->firstFrameDeadline.isValid());
    ASSERT_TRUE(viewer->localViewerFlow);
    EXPECT_EQ(viewer->localViewerFlow->route, OperationalDiagnostics::Flow::Route::account);
    EXPECT_EQ(viewer->localViewerFlow->target, "linux"); // this build's hosts, as the account names them
    // The host published no route: the service's refusal ends the attempt.
    ASSERT_TRUE(settle([&] { return !viewer->presented; }));
    auto sent = routeRequests();
    // Must hold before the first element is read, and also shows that the refusal is not followed
    // by another try.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/direct/hosts/" + mac.id);
    // A SHA-256 digest has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(mac.id.size(), 64u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + account->credential.get()->accessToken);
    // The access token is the only proof sent; the headers of a device signature must be absent.
    for (const char* h : {"X-Device-Time", "X-Device-Nonce", "X-Device-Proof"}) EXPECT_FALSE(sent[0].header(h)) << h;
    EXPECT_EQ(viewer->status, CloudAPIError("host_unavailable").errorDescription());
}

TEST_F(ViewerTest, ABadRouteReplyEndsTheAttempt) {
    signIn("user-1");
    const Bytes hostKey = DeviceIdentity::load(true).publicKey();
    origin.account().addDevice("user-1", hostKey, "Studio Mac", "macOS");
    const auto mac = device(hostKey);
    const std::string room(32, 'a'), token(64, 'b');
    // Puts the JSON together by hand so that a reply can lack its name or carry a key that is not
    // Base64. The key is taken as text for that reason.
    auto reply = [&](const std::string& key, bool withName) {
        std::string body = R"({"room":")" + room + R"(","token":")" + token + R"(","hostKey":")" + key + "\"";
        if (withName) body += R"(,"name":"Studio Mac")";
        return body + "}";
    };
    // The expected notice comes from the decoder's own error, so the test does not repeat its
    // wording.
    std::string decodeText;
    try {
        MacAssistanceViewer::Route::decode(Platform::toBytes(reply(Platform::base64Encode(hostKey), false)));
    } catch (const Wire::DecodingError& e) {
        decodeText = e.localizedDescription();
    }
    // Stops here if the reply without a name was decoded after all, since the first case would
    // then have nothing to compare.
    ASSERT_FALSE(decodeText.empty());
    struct Case {
        const char* what;
        std::string body;
        std::string notice;
    } cases[] = {
        {"no name", reply(Platform::base64Encode(hostKey), false), decodeText},
        {"another host key", reply(Platform::base64Encode(Bytes(32, 1)), true), "연결 정보가 현재 세션과 다릅니다."},
        {"host key not Base64", reply("***", true), "연결 정보가 현재 세션과 다릅니다."},
        {"room refused by the rooms client", R"({"room":"short","token":")" + token + R"(","hostKey":")" +
                                                 Platform::base64Encode(hostKey) + R"(","name":"n"})",
         TransportError::invalidPacket().localizedDescription()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeViewer();
        origin.account().script("GET", "/v1/direct/hosts/" + mac.id, {200, {}, c.body, 1});
        viewer->connect(mac, account);
        ASSERT_TRUE(settle([&] { return !viewer->presented; }));
        EXPECT_EQ(viewer->status, c.notice);
        // Only the beginning is compared because a failure notice may continue with a note on the
        // connection's health.
        EXPECT_EQ(viewer->connectionNotice->substr(0, c.notice.size()), c.notice);
        EXPECT_FALSE(viewer->accountTransport->running);
    }
}

TEST_F(ViewerTest, AReplyAfterANewerAttemptChangesNothing) {
    signIn("user-1");
    const Bytes hostKey = DeviceIdentity::load(true).publicKey();
    origin.account().addDevice("user-1", hostKey, "Studio Mac", "macOS");
    const auto mac = device(hostKey);
    Testing::AccountFixture::Scripted held;
    // Carries a host key that is not the Mac's. If this reply were handled after all, the viewer
    // would show the text about a different session, which the last check excludes.
    held.body = R"({"room":")" + std::string(32, 'a') + R"(","token":")" + std::string(64, 'b') + R"(","hostKey":")" +
                Platform::base64Encode(Bytes(32, 1)) + R"(","name":"n"})";
    held.hold = true;
    held.times = 1;
    origin.account().script("GET", "/v1/direct/hosts/" + mac.id, held);
    makeViewer();
    viewer->connect(mac, account);
    // Waits until the service really holds the request; otherwise the second attempt could start
    // before the first was sent.
    ASSERT_TRUE(settle([&] { return origin.account().heldCount() == 1; }));
    // The user starts another attempt (by a code no host has), then the old reply arrives.
    Platform::Json::Value plist = Platform::Json::Value::object();
    plist.set("QuorrelixRendezvousURL", origin.baseURL("/direct"));
    Platform::InfoPlist::overrideMain(plist);
    viewer->connectWithCode("1234567890");
    ASSERT_TRUE(settle([&] { return !viewer->presented; }));
    Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
    // Taken once the second attempt is over, so any later difference can only come from the old
    // reply.
    const UUID newer = viewer->generation;
    const std::string shown = viewer->status;
    const auto notice = viewer->connectionNotice.get();
    origin.account().releaseHeld();
    // Gives the released reply a full second to arrive and be ignored.
    settle([] { return false; }, 1);
    EXPECT_EQ(viewer->generation, newer);
    EXPECT_EQ(viewer->status, shown);
    EXPECT_EQ(viewer->connectionNotice.get(), notice);
    EXPECT_NE(viewer->status, "연결 정보가 현재 세션과 다릅니다.");
}

TEST_F(ViewerTest, FirstFrameDeadlineEndsTheSessionAfterSixtySeconds) {
    makeViewer();
    auto l = adoptLoose();
    EXPECT_EQ(viewer->status, "승인됨 · 화면 연결 중…");
    EXPECT_EQ(viewer->name, "Studio Mac");
    EXPECT_TRUE(viewer->heartbeat.isActive());
    EXPECT_TRUE(viewer->preferenceHostID);
    // The stored choices of a host are filed under the SHA-256 of its public key, in hex, so they
    // follow the key and not the name.
    EXPECT_EQ(*viewer->preferenceHostID, hexDigest(Platform::Crypto::sha256(l.session->remote()->publicKey)));
    advance(59);
    EXPECT_TRUE(viewer->presented);
    // 59 + 1.5 = 60.5 seconds, just past the limit of 60.
    advance(1.5);
    EXPECT_FALSE(viewer->presented);
    const std::string text = "화면을 받지 못했어요. 두 기기의 네트워크와 상대 Mac의 화면 기록 권한을 확인해 주세요.";
    EXPECT_EQ(viewer->status, text);
    // The peer keeps its own reason for the end, apart from the text a person reads.
    EXPECT_EQ(l.peer->recordedAttempt(), std::optional<std::string>("frame_timeout"));
}

TEST_F(ViewerTest, ADeadlineOfAnEndedSessionDoesNothing) {
    makeViewer();
    adoptLoose();
    // The first session uses 30 of its 60 seconds, so the second one's deadline lies at 90.
    advance(30);
    viewer->finishSession(kEnded);
    auto second = adoptLoose("Second Mac");
    const UUID generation = viewer->generation;
    // The clock now stands at 61. A deadline left over from the first session would have fired at
    // 60 and ended the second one after 31 seconds.
    advance(31); // past the first session's deadline
    EXPECT_EQ(viewer->generation, generation);
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->status, "승인됨 · 화면 연결 중…");
    // At 91 the second session has had 61 seconds, which shows that its own deadline was still
    // running.
    advance(30);
    EXPECT_FALSE(viewer->presented);
}

TEST_F(ViewerTest, ANestedFinishChangesNothing) {
    makeViewer();
    viewer->presented = true;
    // Gives the end a file binding to invalidate, so that the callback below is reached.
    viewer->fileBinding = UUID::random();
    int invalidated = 0;
    // The callback runs in the middle of an end and asks for another. The inner call must return
    // without effect: otherwise it would call back here again and replace the notice with its own.
    viewer->invalidateFiles = [&](bool) {
        ++invalidated;
        viewer->finishSession("nested");
    };
    viewer->finishSession(kEnded);
    EXPECT_EQ(invalidated, 1);
    EXPECT_EQ(viewer->status, kEnded);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(kEnded));
    // The flag that holds off nested calls must be down afterwards, or no later session could be
    // ended.
    EXPECT_FALSE(viewer->stopping);
    EXPECT_FALSE(viewer->fileBinding);
}

TEST_F(ViewerTest, TheOrdinaryEndIsExactlyTheNoticeAndWritesNoFailureLog) {
    makeViewer();
    viewer->presented = true;
    // With a flow present a failure would write a log, so its absence below is due to the ordinary
    // ending text.
    viewer->localViewerFlow = OperationalDiagnostics::Flow{};
    viewer->finishSession(kEnded);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(kEnded));
    EXPECT_FALSE(diagnostics.lastFailureLog.get());
    EXPECT_FALSE(defaults.string(OperationalDiagnostics::failureLogKey));
}

TEST_F(ViewerTest, AFailureBeforeAnyPeerGetsTheHealthNoteAndItsLine) {
    makeViewer();
    // Has to exist before the session ends, because the record is written during that call.
    Platform::LogCapture logs;
    viewer->presented = true;
    OperationalDiagnostics::Flow flow;
    flow.id = "flow-1";
    flow.route = OperationalDiagnostics::Flow::Route::code;
    flow.phase = OperationalDiagnostics::Flow::Phase::approval;
    // Places the start 1.5 seconds back, which the log shows as +1500ms.
    flow.started = Platform::uptimeSeconds() - 1.5;
    viewer->localViewerFlow = flow;
    viewer->finishSession("Mac에 연결하지 못했어요.");
    // The note on the connection's health is added to the notice after a blank line; the status
    // keeps the bare reason.
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("Mac에 연결하지 못했어요.\n\n" + kUndetermined));
    EXPECT_EQ(viewer->status, "Mac에 연결하지 못했어요.");
    auto log = diagnostics.lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("\n+1500ms failure_before_peer phase=approval"), std::string::npos) << *log;
    // The log is stored as well as held in memory, with the same text.
    EXPECT_EQ(defaults.string(OperationalDiagnostics::failureLogKey), log);
    EXPECT_FALSE(viewer->localViewerFlow);
    // Without this flag the checks in the loop would pass when no record was written at all.
    bool ended = false;
    for (const auto& r : logs.records())
        if (r.event == "mac_viewer_end") {
            ended = true;
            EXPECT_NE(r.line.find("had_video=false"), std::string::npos) << r.line;
            EXPECT_NE(r.line.find("zorvikStream=false"), std::string::npos) << r.line;
            EXPECT_EQ(r.line.find("Mac에 연결하지"), std::string::npos) << "the reason is private: " << r.line;
        }
    EXPECT_TRUE(ended);
}

TEST_F(ViewerTest, AFailureWithAPeerThatNeverConnectedSaysSo) {
    makeViewer();
    auto l = adoptLoose();
    viewer->localViewerFlow = OperationalDiagnostics::Flow{};
    viewer->finishSession("실패");
    // Three parts separated by blank lines: the reason, the health note and what the peer can say
    // of its own progress.
    EXPECT_EQ(viewer->connectionNotice.get(),
              std::optional<std::string>("실패\n\n" + kUndetermined +
                                         "\n\n상대 기기의 연결 응답 적용이 끝나지 않았어요. 인터넷 속도 부족인지는 확인되지 않았어요."));
    auto log = diagnostics.lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("failure=session_failure"), std::string::npos) << *log;
    // The test still holds the session and the connection, so it can see that they were closed and
    // not merely let go.
    EXPECT_TRUE(l.session->isClosed());
    EXPECT_TRUE(l.connection->closed());
}

// Without a presented session there is nothing to report: the status changes, but the last notice
// stays readable and neither the end record nor a failure log is written.
TEST_F(ViewerTest, AnEndWhileIdleKeepsTheOldNotice) {
    makeViewer();
    Platform::LogCapture logs;
    viewer->connectionNotice = std::string("old");
    viewer->finishSession("idle failure");
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>("old"));
    EXPECT_EQ(viewer->status, "idle failure");
    for (const auto& r : logs.records()) EXPECT_NE(r.event, "mac_viewer_end");
    EXPECT_FALSE(diagnostics.lastFailureLog.get());
}

TEST_F(ViewerTest, AfterTheEndNothingOfTheSessionRemains) {
    makeViewer();
    auto l = adoptLoose();
    // Everything the end has to reset is first moved away from its resting value, so that a
    // forgotten reset shows.
    viewer->hasVideo = true;
    viewer->canControl = true;
    viewer->cursor = ViewerCursor{std::make_shared<ViewerCursor::Picture>()};
    viewer->activeTransport = viewer->transport;
    viewer->transport->running = true;
    viewer->accountTransport->running = true;
    const UUID generation = viewer->generation;
    viewer->finishSession(kEnded);
    EXPECT_TRUE(viewer->cursor->isArrow());
    EXPECT_FALSE(viewer->heartbeat.isActive());
    EXPECT_FALSE(viewer->firstFrameDeadline.isValid());
    EXPECT_FALSE(viewer->transport->running);
    EXPECT_FALSE(viewer->accountTransport->running);
    EXPECT_FALSE(viewer->presented);
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->canControl);
    EXPECT_FALSE(viewer->session);
    EXPECT_FALSE(viewer->connection);
    EXPECT_FALSE(viewer->activeTransport);
    // Work still under way under the old generation can no longer take itself for current.
    EXPECT_NE(viewer->generation, generation);
    EXPECT_EQ(viewer->status, kEnded);
    EXPECT_EQ(viewer->name, "Studio Mac"); // kept for the next session
    EXPECT_TRUE(l.peer->closed());
}

// A disconnected peer may come back, so the session stays and only control is withdrawn. Failed
// and closed are final, and each ends the session with the same text.
TEST_F(ViewerTest, PeerStatesRecoverOrEnd) {
    makeViewer();
    {
        auto l = adoptLoose();
        viewer->canControl = true;
        viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::disconnected, l.peer);
        EXPECT_EQ(viewer->status, "연결 복구 중…");
        EXPECT_FALSE(viewer->canControl);
        EXPECT_TRUE(viewer->presented);
        viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::connected, l.peer);
        // The peer reports that it is connected, and the viewer marks the connection as
        // established.
        EXPECT_TRUE(l.connection->established());
        viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::connecting, l.peer);
        EXPECT_TRUE(viewer->presented);
    }
    for (auto state : {MacAssistanceViewer::PeerState::failed, MacAssistanceViewer::PeerState::closed}) {
        // The previous state has ended its session, so each one needs a new one.
        auto l = adoptLoose();
        viewer->handlePeerConnectionState(state, l.peer);
        EXPECT_FALSE(viewer->presented);
        EXPECT_EQ(viewer->status, "직접 연결이 끊겼어요. 새 코드로 다시 요청해 주세요.");
    }
}

TEST_F(ViewerTest, AnUnexpectedEndWithoutCauseLogsTheSessionFailure) {
    signIn("user-1");
    // Lets the diagnostics know the account; the record queued at the end of the test appears with
    // this in place.
    diagnostics.account = account;
    makeViewer();
    auto l = adoptLoose();
    ASSERT_TRUE(l.peer->onUnexpectedEnd);
    Platform::Json::Value report = Platform::Json::Value::object();
    report.set("detail", "x");
    // Called directly in place of a real loss, with a report that has a detail but no cause.
    l.peer->onUnexpectedEnd(report);
    auto log = diagnostics.lastFailureLog.get();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("failure=session_failure"), std::string::npos) << *log;
    // Without the sharing opt-in a record without a cause has no reduced form and stays here.
    EXPECT_TRUE(diagnostics.pending.empty());
    EXPECT_TRUE(viewer->presented); // the end follows from the peer or the host
    // The peer's own record carries its cause: queued in the reduced form.
    auto next = adoptLoose();
    next.peer->recordConnectionAttempt("control_channel_closed");
    // The size is checked first because the element is read next. The record without a cause did
    // not enter the queue, so this is the only one.
    ASSERT_EQ(diagnostics.pending.size(), 1u);
    // The reduced form has just four members; a fifth would mean that more is passed on than
    // intended.
    EXPECT_EQ(diagnostics.pending[0].asObject().size(), 4u);
    EXPECT_EQ(diagnostics.pending[0].find("cause")->asString(), "unexpected_end");
}

TEST_F(ViewerTest, ARefusedEndSendEndsAtOnce) {
    makeViewer();
    auto l = adoptLoose();
    // The viewer cannot tell the other side that it is leaving, so it has no answer to wait for
    // and ends within the call.
    viewer->disconnect(); // the peer's channel never opened
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, kEnded);
    EXPECT_EQ(viewer->connectionNotice.get(), std::optional<std::string>(kEnded));
    viewer->disconnect(); // without a session
    EXPECT_EQ(viewer->status, kEnded);
}

TEST_F(ViewerTest, CallbacksOfAReleasedConnectionChangeNothing) {
    makeViewer();
    // Keeps the session, connection and peer alive after the viewer has let them go, so late
    // callbacks can be imitated with real objects.
    auto old = adoptLoose();
    viewer->finishSession(kEnded);
    // Replaces the ending text with a marker; a callback that gets through would overwrite it.
    viewer->status = "idle";
    viewer->adoptSession(old.session, "Old Mac", old.connection);
    viewer->adoptPeer(old.session->peer(), old.connection);
    viewer->handleConnectionFailure("boom", old.connection);
    viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::failed, old.peer);
    EXPECT_FALSE(viewer->session);
    EXPECT_FALSE(viewer->heartbeat.isActive());
    EXPECT_FALSE(viewer->firstFrameDeadline.isValid());
    EXPECT_EQ(viewer->status, "idle");
    EXPECT_EQ(viewer->name, "Studio Mac");
    // A connection that no longer exists against an idle viewer: no match either.
    std::weak_ptr<ManualConnection> gone;
    {
        auto c = ManualConnection::make(false, viewerIdentity, {});
        gone = c;
    }
    viewer->adoptSession(old.session, "Gone Mac", gone);
    viewer->handleConnectionFailure("boom", gone);
    viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::closed, std::weak_ptr<NativePeer>());
    EXPECT_FALSE(viewer->session);
    EXPECT_EQ(viewer->status, "idle");
    // A replaced peer of a running session changes nothing either.
    auto current = adoptLoose("Current Mac");
    // Now a session is running, but the state comes from a peer that is not its own; only the
    // current peer may end it.
    viewer->handlePeerConnectionState(MacAssistanceViewer::PeerState::failed, old.peer);
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->session, current.session);
}

TEST_F(ViewerTest, TheLatencyPolicyIsStandardForStoredProfiles) {
    makeViewer();
    const Bytes key(32, 5);
    const std::string prefix = "viewer.display." + hexDigest(Platform::Crypto::sha256(key));
    EXPECT_EQ(viewer->receiveLatencyPolicy(key), ReceiveLatencyPolicy::standard);
    // The policy stays standard whichever of these names is stored, including the profile that
    // cannot be chosen.
    for (const char* stored : {"s2", "pacedBacklog", "experimentalLatency"}) {
        defaults.set(prefix + ".quality", Platform::Json::Value(stored));
        defaults.set(prefix + ".quality.policyVersion", Platform::Json::Value(std::int64_t(2)));
        EXPECT_EQ(viewer->receiveLatencyPolicy(key), ReceiveLatencyPolicy::standard) << stored;
    }
}

TEST_F(ViewerTest, ForgettingADeviceEndsOnlyItsSession) {
    makeViewer();
    viewer->thumbnails = std::map<std::string, ScreenThumbnail>{{"a", {}}, {"b", {}}};
    viewer->presented = true;
    viewer->connectedMac = device(Bytes(32, 2));
    // A device without the session loses its thumbnail and nothing else.
    viewer->forgetDevice("a");
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->thumbnails->size(), 1u);
    // Forgetting the Mac that is connected ends its session with the ordinary ending text and not
    // as a failure.
    viewer->forgetDevice(viewer->connectedMac->id);
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, kEnded);
}

// A window that stays visible: the close rules alone, without Qt (the
// windows themselves are tested under Xvfb in Kaldrevian/Interface).
struct VisibleWindow : ViewerWindow {
    std::string title() const override { return "2"; }
    // The answer the close rules depend on: a window that is visible keeps the session alive.
    bool isVisible() const override { return true; }
    bool isMinimized() const override { return false; }
    ViewerWindowFrame frame() const override { return {}; }
    void setTopLeft(double, double) override {}
    void show(bool) override {}
    void bringToFront() override {}
    void close() override {}
    void clearContent() override {}
};

TEST_F(ViewerTest, ClosingTheLastWindowEndsTheSession) {
    makeViewer();
    viewer->presented = true;
    viewer->displayWindows.windows[2] = std::make_shared<VisibleWindow>();
    // A number names a monitor window and no value names the main window. As the main window is
    // open, closing number 2 does not end the session.
    viewer->monitorWindowClosed(2); // the main window is still open
    EXPECT_TRUE(viewer->presented);
    viewer->monitorWindowClosed(std::nullopt); // a monitor window is still visible
    EXPECT_TRUE(viewer->presented);
    EXPECT_TRUE(viewer->primaryMonitorClosed);
    // The main window has closed by now. The window still claims to be visible, so the one being
    // closed must not be counted among those left.
    viewer->monitorWindowClosed(2);
    EXPECT_FALSE(viewer->presented);
    viewer->presented = true;
    // With no monitor window left to keep the session, closing the main window is enough to end
    // it.
    viewer->monitorWindowClosed(std::nullopt);
    EXPECT_FALSE(viewer->presented);
}

} // namespace
} // namespace Kaldrevian
