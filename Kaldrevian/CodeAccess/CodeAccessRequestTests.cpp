// Requests of code access as the code service sees them, and the acceptance
// of replies, against the fixtures over real TLS.
#include "Kaldrevian/CodeAccess/tests/CodeAccessTestSupport.h"
#include "Platform/Core/Bytes.h"

namespace Kaldrevian::CodeAccessTesting {
namespace {

using Platform::Json::Value;

// Takes the member out altogether, so a test can send a reply or record in which the field is
// absent and not merely null or of a wrong type.
void removeKey(Value& v, std::string_view key) {
    std::erase_if(v.asObject(), [&](const Platform::Json::Member& m) { return m.first == key; });
}

// Both length and alphabet must fit exactly; an upper-case digit fails.
bool isLowerHex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class CodeRequestTest : public CodeAccessHarness {
protected:
    const std::string hostID = "ab0123456789abcdef0123456789abcd";
    // Shares the leading ab with hostID, which a reply for windows needs in order to be accepted.
    // Two plus thirty characters make the 32 of a room id.
    const std::string roomID = "ab" + std::string(30, '1');
    const Bytes hostKey = Bytes(32, 5);

    // A connect reply that passes every rule, changed by the case.
    Value goodReply() {
        Value v = Value::object();
        v.set("purpose", "code-session");
        v.set("id", roomID);
        v.set("token", std::string(64, 'c'));
        v.set("hostID", hostID);
        v.set("hostKey", Platform::base64Encode(hostKey));
        // The farthest expiry that is still accepted; the table of replies below shows 181 seconds
        // being refused.
        v.set("expiresAt", CodeAccess::nowSeconds() + 180);
        return v;
    }
    // Replaces any earlier script, so exactly one reply is in force. The scripted reply is
    // returned for whatever code was typed, so tests using it need no registered host.
    void scriptConnect(int status, const std::string& body) {
        codes.clearScripts();
        codes.script("POST", "/direct/codes/connect", {status, body});
    }
    // Matches goodReply and server() in each compared field, so it is accepted as it stands and a
    // test can spoil one value at a time. The server is kept in its validated form.
    CodeMac savedMac() { return CodeMac{validatedServerURL(server()).absoluteString(), hostID, "1234567890", hostKey, "Studio"}; }
};

// The typed text reaches the service normalised: two groups of five with a space or a dash.
TEST_F(CodeRequestTest, TheTypedCodeIsSentNormalised) {
    auto host = registeredHost();
    // The host picks its id itself, so the test reads it from the path of the PUT and then asks
    // the fixture for the code issued to it.
    const std::string id = codeRequests("PUT").at(0).path.substr(std::string("/direct/code-hosts/").size());
    const std::string code = *codes.codeOf(id);
    auto viewer = make(false);
    for (const std::string& typed : {code.substr(0, 5) + " " + code.substr(5), code.substr(0, 5) + "-" + code.substr(5)}) {
        // Cleared in each pass, so the single POST expected below belongs to this spelling of the
        // code.
        codes.clearRequests();
        run(viewer->connect(server(), typed, std::nullopt));
        auto posts = codeRequests("POST");
        ASSERT_EQ(posts.size(), 1u) << typed;
        EXPECT_EQ(Platform::Json::parse(posts[0].body).find("code")->asString(), code) << typed;
    }
}

TEST_F(CodeRequestTest, RequestsAsTheServiceSeesThem) {
    auto host = registeredHost();
    auto puts = codeRequests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    const auto& put = puts[0];
    ASSERT_TRUE(put.path.starts_with("/direct/code-hosts/"));
    const std::string id = put.path.substr(std::string("/direct/code-hosts/").size());
    EXPECT_TRUE(isLowerHex(id, 32)) << id;
    auto auth = put.header("Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("Bearer ") && isLowerHex(auth->substr(7), 64)) << "a 64-hex host token";
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    auto body = Platform::Json::parse(put.body);
    ASSERT_TRUE(body.isObject());
    // Exactly one member: the host sends its public key and nothing else, as the id is in the path
    // and the token in the header.
    EXPECT_EQ(body.asObject().size(), 1u);
    ASSERT_TRUE(body.find("hostKey") && body.find("hostKey")->isString());
    EXPECT_EQ(body.find("hostKey")->asString(), Platform::base64Encode(hostIdentity.publicKey()));

    // The viewer's connect: no token, the normalised code and its key.
    auto viewer = make(false);
    auto session = run(viewer->connect(server(), *codes.codeOf(id), std::nullopt));
    auto posts = codeRequests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/direct/codes/connect");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    auto connect = Platform::Json::parse(posts[0].body);
    // Exactly two members, the code and the viewer's key, so a viewer gives the service no name or
    // other detail in the body.
    EXPECT_EQ(connect.asObject().size(), 2u);
    EXPECT_EQ(connect.find("code")->asString(), *codes.codeOf(id));
    EXPECT_EQ(connect.find("viewerKey")->asString(), Platform::base64Encode(viewerIdentity.publicKey()));
    // HTTP drops a header value's trailing space on the way: the exact text is checked below.
    EXPECT_TRUE(posts[0].header("Authorization") == "Bearer" || posts[0].header("Authorization") == "Bearer ");

    // Releasing: DELETE of the room with the route's token, no body.
    run(viewer->releaseRoom(session.route));
    // Room requests are logged by the origin fixture, apart from the code requests read above.
    auto deletes = roomRequests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].path, "/direct/rooms/" + session.route.id);
    EXPECT_EQ(deletes[0].header("Authorization"), "Bearer " + session.route.token);
    // request() adds the content type only together with a body.
    EXPECT_EQ(deletes[0].header("Content-Type"), std::nullopt);
    EXPECT_TRUE(deletes[0].body.empty());
    // The DELETE took effect: the room from the connect reply no longer exists at the origin.
    EXPECT_FALSE(origin.rooms().room(session.route.id));
}

TEST_F(CodeRequestTest, RequestsAsBuilt) {
    // The owner's request function sees each request exactly as code access made it.
    std::vector<Platform::Web::Request> built;
    auto network = [this, &built](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
        // Copied before forwarding, because the request is moved away below.
        built.push_back(r);
        auto forward = fetching();
        co_return co_await forward(std::move(r));
    };
    auto viewer = make(false, network);
    scriptConnect(200, Platform::Json::write(goodReply()));
    auto session = run(viewer->connect(server(), "1234567890", std::nullopt));
    run(viewer->releaseRoom(session.route));
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].method, "POST");
    EXPECT_EQ(built[0].timeout, seconds(35));
    ASSERT_EQ(built[0].headers.size(), 2u);
    // A connecting viewer has no token yet, but request() adds the header regardless, which leaves
    // the bare prefix with its trailing space.
    EXPECT_EQ(built[0].headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
    EXPECT_EQ(built[0].headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(built[1].method, "DELETE");
    EXPECT_EQ(built[1].timeout, seconds(35));
    EXPECT_FALSE(built[1].body);
    ASSERT_EQ(built[1].headers.size(), 1u);
    // The token comes from the scripted reply, so releasing uses the room's own token and not one
    // of the viewer's.
    EXPECT_EQ(built[1].headers[0].second, "Bearer " + std::string(64, 'c'));
}

TEST_F(CodeRequestTest, ServerWithoutDirectGivesTheBarePaths) {
    auto host = make(true);
    run(host->registerHost(server("")));
    auto viewer = make(false);
    const std::string id = host->record()->id;
    // A lone slash must mean the same as no path at all: /codes/connect, without a doubled slash.
    auto session = run(viewer->connect(server("/"), *codes.codeOf(id), std::nullopt));
    run(viewer->releaseRoom(session.route));
    auto requests = codeRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/code-hosts/" + id);
    EXPECT_EQ(codeRequests("POST").at(0).path, "/codes/connect");
    ASSERT_EQ(roomRequests("DELETE").size(), 1u);
    EXPECT_EQ(roomRequests("DELETE")[0].path, "/rooms/" + session.route.id);
    // The request socket follows the same server path.
    ASSERT_TRUE(settle([&] { return codes.openSocketCount() == 1; }));
    // The socket's address is derived from the server text too, so it must lose the /direct part
    // just as the PUT does.
    EXPECT_EQ(codeRequests("GET").at(0).path, "/code-hosts/" + id + "/requests");
}

TEST_F(CodeRequestTest, UnusableServerTextsAreRefusedBeforeAnyRequest) {
    const std::string base = server("");
    // The address without its scheme, so that a user name or another scheme can be put in front of
    // it.
    const std::string hostPort = base.substr(std::string("https://").size());
    // One fault each: a query, a fragment, a user name, plain http, a path other than /direct, and
    // no text at all. The first two carry the accepted /direct, so the refusal comes from what
    // follows it.
    const std::string texts[] = {
        base + "/direct?x=1", base + "/direct#top", "https://user@" + hostPort, "http://" + hostPort + "/direct",
        base + "/x",          "",
    };
    for (const auto& text : texts) {
        auto host = make(true);
        auto viewer = make(false);
        EXPECT_EQ(failureOf([&] { run(host->registerHost(text)); }), "invalidPacket") << text;
        EXPECT_EQ(failureOf([&] { run(viewer->connect(text, "1234567890", std::nullopt)); }), "invalidPacket") << text;
    }
    // Checked after the loop, so it covers both roles and each text: the refusal happens before
    // anything is sent.
    EXPECT_TRUE(codes.requests().empty());
    EXPECT_TRUE(origin.rooms().requests().empty());
}

TEST_F(CodeRequestTest, ConnectRepliesAreAcceptedOrRefusedInOrder) {
    // Read once for the whole table. The 181 second case depends on the clock still showing this
    // second when the reply is judged; one second later it would be 180 ahead and accepted.
    const std::int64_t now = CodeAccess::nowSeconds();
    auto padded = [](Value v, size_t size) {
        std::string text = Platform::Json::write(v);
        // Blanks go in before the closing brace, so the text stays valid JSON and has exactly the
        // asked size. The size must not be below the unpadded length, as the subtraction is
        // unsigned.
        text.insert(text.size() - 1, size - text.size(), ' ');
        return text;
    };
    struct Case {
        const char* name;
        int status;
        std::function<std::string(Value)> body;
        std::string failure; // "none": accepted
        // True where the reply's id, token and expiry have passed and a later rule refuses it.
        // There is then a room to hand back, and a DELETE must go out. Earlier refusals have
        // nothing they could release.
        bool released;
    };
    auto with = [](const char* key, Value value) {
        // Captures by copy, because the returned function is called long after with() has ended.
        // The key pointer stays valid since the callers pass literals.
        return [key, value](Value v) {
            v.set(key, value);
            return Platform::Json::write(v);
        };
    };
    auto plain = [](Value v) { return Platform::Json::write(v); };
    const Case cases[] = {
        {"16384 bytes", 200, [&](Value v) { return padded(v, 16384); }, "none", false},
        {"16385 bytes", 200, [&](Value v) { return padded(v, 16385); }, "invalidPacket", false},
        {"status 201", 201, plain, "invalidPacket", false},
        {"a number for id", 200, with("id", Value(std::int64_t(7))), "decoding", false},
        {"purpose permanent-code", 200, with("purpose", Value("permanent-code")), "invalidPacket", false},
        {"upper-case id", 200, with("id", Value("AB" + std::string(30, '1'))), "invalidPacket", false},
        {"upper-case token", 200, with("token", Value(std::string(63, 'c') + "C")), "invalidPacket", false},
        {"upper-case host id", 200, with("hostID", Value("AB0123456789abcdef0123456789abcd")), "invalidPacket", false},
        {"31-byte host key", 200, with("hostKey", Value(Platform::base64Encode(Bytes(31, 5)))), "invalidPacket", false},
        {"no expiry", 200, [](Value v) { removeKey(v, "expiresAt"); return Platform::Json::write(v); },
         "invalidPacket", false},
        {"expires now", 200, with("expiresAt", Value(now)), "invalidPacket", false},
        {"expires in 180 s", 200, with("expiresAt", Value(now + 180)), "none", false},
        {"expires in 181 s", 200, with("expiresAt", Value(now + 181)), "invalidPacket", false},
        {"platform Windows", 200, with("platform", Value("Windows")), "invalidPacket", true},
        {"windows with the host's prefix", 200, with("platform", Value("windows")), "none", false},
        {"windows with another prefix", 200,
         [](Value v) {
             // The cd prefix fails only in combination with windows. The next case sends the same
             // id without a platform and is accepted.
             v.set("platform", "windows");
             v.set("id", "cd" + std::string(30, '1'));
             return Platform::Json::write(v);
         },
         "invalidPacket", true},
        {"another prefix without platform", 200, with("id", Value("cd" + std::string(30, '1'))), "none", false},
        {"the viewer's own key", 200, with("hostKey", Value(Platform::base64Encode(viewerIdentity.publicKey()))), "wrongSession",
         true},
    };
    for (const auto& k : cases) {
        origin.rooms().clearRequests();
        scriptConnect(k.status, k.body(goodReply()));
        auto viewer = make(false);
        // Stays empty when connect throws, so the token check below runs for accepted replies
        // only.
        std::optional<CodeAccess::Session> session;
        EXPECT_EQ(failureOf([&] { session = run(viewer->connect(server(), "1234567890", std::nullopt)); }), k.failure)
            << k.name;
        // Counts requests since the clearing at the top of the pass. An accepted room must not be
        // released, as the session still uses it.
        EXPECT_EQ(roomRequests("DELETE").size(), k.released ? 1u : 0u) << k.name;
        if (session) {
            EXPECT_EQ(session->route.token, std::string(64, 'c')) << k.name;
        }
    }
}

TEST_F(CodeRequestTest, AnAcceptedSessionCarriesTheRoomAndBothKeys) {
    Value reply = goodReply();
    reply.set("platform", "windows");
    scriptConnect(200, Platform::Json::write(reply));
    auto viewer = make(false);
    // Blanks around the address and separators inside the code are both tolerated: 123 456-7890
    // becomes 1234567890.
    auto session = run(viewer->connect(" " + server() + "\n", "123 456-7890", std::nullopt));
    EXPECT_EQ(session.route.server, validatedServerURL(server()));
    EXPECT_EQ(session.route.id, roomID);
    EXPECT_EQ(session.route.peerKey, hostKey);
    // The default name, used because no saved host was passed; a saved one brings its own.
    EXPECT_EQ(session.route.name, "다른 Mac");
    EXPECT_FALSE(session.route.viewerToken);
    EXPECT_FALSE(session.route.accountRoute);
    EXPECT_EQ(session.hostID, hostID);
    EXPECT_EQ(session.code, "1234567890");
    EXPECT_EQ(session.platform, "windows");
    EXPECT_EQ(session.viewerKey, viewerIdentity.publicKey());
    // The reply expires 180 seconds after the current time. Comparing for equality needs the test
    // clock to stand still between scripting the reply and this line.
    EXPECT_EQ(session.deadline, clock->wallNow() + std::chrono::seconds(180));
    // The typed code went out as its ten digits.
    EXPECT_EQ(Platform::Json::parse(codeRequests("POST").at(0).body).find("code")->asString(), "1234567890");
}

TEST_F(CodeRequestTest, CodesThatAreNotTenDigitsSendNothing) {
    auto viewer = make(false);
    // One digit short, one too many, ten characters with letters among them, and nothing at all.
    for (const char* typed : {"123456789", "12345678901", "12345abcde", ""})
        EXPECT_EQ(failureOf([&] { run(viewer->connect(server(), typed, std::nullopt)); }), "invalidPacket") << typed;
    // The code is well formed, so here it is the role that is refused: a host does not connect to
    // codes.
    auto host = make(true);
    EXPECT_EQ(failureOf([&] { run(host->connect(server(), "1234567890", std::nullopt)); }), "invalidPacket");
    // Has to come before the next call, whose code is well formed and does reach the service.
    EXPECT_TRUE(codes.requests().empty());
    // An unknown code is the service's 404.
    EXPECT_EQ(failureOf([&] { run(viewer->connect(server(), "0000000000", std::nullopt)); }), "invalidPacket");
}

TEST_F(CodeRequestTest, ASavedHostMustMatchTheReply) {
    struct Case {
        const char* name;
        // Gets both sides, so a case can spoil either what was saved or what the service answers.
        // The windows reply would be accepted without a saved host; it fails here because one was
        // passed.
        std::function<void(CodeMac&, Value&)> change;
        std::string failure;
    } cases[] = {
        {"the same host", [](CodeMac&, Value&) {}, "none"},
        {"another code", [](CodeMac& m, Value&) { m.code = "1234567891"; }, "wrongSession"},
        {"another host id", [](CodeMac& m, Value&) { m.hostID = "ab" + std::string(30, 'f'); }, "wrongSession"},
        {"another key", [](CodeMac& m, Value&) { m.key = Bytes(32, 6); }, "wrongSession"},
        {"another server", [this](CodeMac& m, Value&) { m.server = validatedServerURL(server("")).absoluteString(); },
         "wrongSession"},
        {"answered windows", [](CodeMac&, Value& v) { v.set("platform", "windows"); }, "invalidPacket"},
    };
    for (const auto& k : cases) {
        origin.rooms().clearRequests();
        // Saved host and reply are built anew in each pass, so a change made by one case cannot
        // reach the next.
        CodeMac mac = savedMac();
        Value reply = goodReply();
        k.change(mac, reply);
        scriptConnect(200, Platform::Json::write(reply));
        auto viewer = make(false);
        std::optional<CodeAccess::Session> session;
        EXPECT_EQ(failureOf([&] { session = run(viewer->connect(server(), "1234567890", mac)); }), k.failure) << k.name;
        // The replies are acceptable in themselves and only fail to fit the saved host. A room has
        // been opened by then, so each mismatch must release it.
        EXPECT_EQ(roomRequests("DELETE").size(), k.failure == "none" ? 0u : 1u) << k.name;
        if (session) {
            EXPECT_EQ(session->route.name, "Studio");
        }
    }
}

TEST_F(CodeRequestTest, ReleasingChecksTheRouteAgain) {
    auto viewer = make(false);
    // A route that passes the checks. Each case below spoils the id or the token in a copy.
    SavedRoute route{validatedServerURL(server()), roomID, std::string(64, 'c'), std::nullopt, hostKey, "Mac", std::nullopt};
    struct Case {
        const char* name;
        std::function<void(SavedRoute&)> change;
    } cases[] = {
        {"upper-case id", [](SavedRoute& r) { r.id = "AB" + std::string(30, '1'); }},
        {"a path in the id", [](SavedRoute& r) { r.id = "../code-hosts/" + std::string(18, 'a'); }},
        {"a short token", [](SavedRoute& r) { r.token = std::string(63, 'c'); }},
        {"a header in the token", [](SavedRoute& r) { r.token = std::string(62, 'c') + "\r\n"; }},
    };
    // The path case has 14 + 18 = 32 characters and the header case 62 + 2 = 64, both the right
    // length. Only a check of the characters can stop them.
    for (const auto& k : cases) {
        SavedRoute r = route;
        k.change(r);
        // releaseRoom throws nothing for an unusable route; it just sends no request, as the empty
        // log after the loop shows.
        EXPECT_EQ(failureOf([&] { run(viewer->releaseRoom(r)); }), "none") << k.name;
    }
    EXPECT_TRUE(origin.rooms().requests().empty());
    // A refused or failed release is not reported either.
    EXPECT_EQ(failureOf([&] { run(viewer->releaseRoom(route)); }), "none");
    // The valid route does go out, so the silence above came from the checks and not from
    // releasing doing nothing.
    EXPECT_EQ(roomRequests("DELETE").size(), 1u);
}

TEST(CodeRecordsTest, ReplyDecodingIsAllOrNothing) {
    auto reply = CodeAccess::Reply::decode(Platform::view("{}"));
    // Absent fields are left unset and are no decoding error. Which fields a reply must have is
    // decided later, by the code that uses it.
    EXPECT_FALSE(reply.purpose || reply.id || reply.token || reply.code || reply.hostID || reply.hostKey ||
                 reply.expiresAt || reply.requests || reply.platform);
    const char* wrongTypes[] = {
        R"({"purpose":1})",          R"({"code":1234567890})",     R"({"hostKey":"not base64!"})",
        R"({"expiresAt":"1"})",      R"({"expiresAt":1.5})",       R"({"requests":{}})",
        R"({"platform":true})",      R"({"hostID":["a"]})",
        R"({"requests":[{"id":"a","token":"b","viewerKey":"AAAA"}]})", // an entry without expiresAt
    };
    // A field that is present with a wrong type spoils the whole reply; it is not treated as
    // absent. The same goes for one incomplete entry inside requests.
    for (const char* text : wrongTypes)
        EXPECT_THROW(CodeAccess::Reply::decode(Platform::view(text)), Wire::DecodingError) << text;
    auto full = CodeAccess::Reply::decode(Platform::view(
        R"({"purpose":"code-session","id":"i","token":"t","code":"c","hostID":"h","hostKey":"BQU=","expiresAt":9,)"
        R"("requests":[{"id":"r","token":"k","viewerKey":"BwcH","expiresAt":10}],"platform":"windows"})"));
    // BQU= is base64 for the bytes 5, 5, and BwcH for 7, 7, 7. Ids such as i and r would never
    // pass as room ids: decoding checks types, not the acceptance rules.
    EXPECT_EQ(full.hostKey, (Bytes{5, 5}));
    ASSERT_TRUE(full.requests);
    EXPECT_EQ(full.requests->at(0).viewerKey, (Bytes{7, 7, 7}));
    EXPECT_EQ(full.requests->at(0).expiresAt, 10);
    EXPECT_EQ(full.platform, "windows");
}

TEST(CodeRecordsTest, StoredRecordsUseTheirKeys) {
    CodeMac mac{"https://codes.example/direct", std::string(32, 'a'), "123-456-7890", Bytes(32, 1), "Studio"};
    // The whole text is compared, which fixes both the names and the order of the keys. Records
    // already saved use these names, so renaming one would leave them undecodable.
    EXPECT_EQ(Platform::toString(mac.encode()),
              R"({"server":"https://codes.example/direct","hostID":")" + std::string(32, 'a') +
                  R"(","code":"123-456-7890","key":")" + Platform::base64Encode(Bytes(32, 1)) + R"(","name":"Studio"})");
    // Server and host id together identify a saved host, so the same id on two servers gives two
    // entries.
    EXPECT_EQ(mac.id(), "https://codes.example/direct/" + std::string(32, 'a'));
    CodeTrustedDevice device{Bytes(32, 2), "iPad"};
    EXPECT_EQ(Platform::toString(device.encode()), R"({"key":")" + Platform::base64Encode(Bytes(32, 2)) + R"(","name":"iPad"})");
    EXPECT_EQ(device.id(), Platform::base64Encode(Bytes(32, 2)));
    CodeRegistration registration{std::string(32, 'a'), "123-456-7890", Bytes(32, 3)};
    EXPECT_EQ(Platform::toString(registration.encode()), R"({"hostID":")" + std::string(32, 'a') +
                                                             R"(","code":"123-456-7890","viewerKey":")" +
                                                             Platform::base64Encode(Bytes(32, 3)) + R"("})");
    EXPECT_TRUE(registration.isValid()); // the dashes stay in the record; only the check ignores them
    // Unlike in a Reply, each key is required here: taking out any one of the three makes decoding
    // throw.
    for (const char* key : {"hostID", "code", "viewerKey"}) {
        auto v = Platform::Json::parse(registration.encode());
        removeKey(v, key);
        EXPECT_THROW(CodeRegistration::decode(Platform::Json::writeBytes(v)), Wire::DecodingError) << key;
    }
}

} // namespace
} // namespace Kaldrevian::CodeAccessTesting
