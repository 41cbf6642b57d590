// The request core, token refresh, authorised requests and the health probe,
// against the account fixture over real TLS, every proof verified there.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Kaldrevian/Account/tests/AccountTestSupport.h"
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

using namespace Kaldrevian;
using Platform::Json::Value;
using Testing::AccountFixture;

namespace {

// These texts are compared character by character, so rewording one in the client needs the same
// edit here. notConfigured serves twice: path refusals throw it as the error's code, and the text
// table expects it back unchanged as its own description.
const char* deviceRevokedText = "기기 승인이 취소되었습니다. 다시 로그인하고 Mac에서 승인받으세요.";
const char* notConfigured = "인터넷 서버 설정이 필요합니다.";
const char* unreachableText = "인터넷 연결 서버에 닿지 못했습니다. 네트워크 연결을 확인하고 다시 시도하세요.";
const char* notReadyText = "인터넷 연결 서버의 로그인 준비가 끝나지 않았습니다. 잠시 후 ‘로그인 다시 준비’를 눌러 주세요.";

// Turns the outcome of a call into one string, so a test can compare success, a service code,
// cancellation and a transport failure with a single EXPECT_EQ. Handlers are tried in order, which
// is why std::exception stands last. Its "other: " prefix keeps an unexpected type from matching a
// bare code: a throwing keychain writer gives "other: keychain locked".
std::string codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CloudAPIError& e) {
        return e.code();
    } catch (const Platform::CancellationError&) {
        return "cancelled";
    } catch (const Platform::Web::URLError& e) {
        return "URLError " + std::to_string(e.code());
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "ok";
}

// Checks the shape of the nonce: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex
// elsewhere. It doesn't look at the UUID's version or variant digits.
bool isLowerUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both mistakes: a dash missing from its place, and a dash where a
        // hex digit belongs.
        if (dash != (s[i] == '-')) return false;
        // The cast matters because std::isdigit is undefined for a negative value, which a plain
        // char can hold for bytes above 0x7F.
        if (!dash && !std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'a' && s[i] <= 'f')) return false;
    }
    return true;
}

class CloudAccountRequestsTest : public Testing::AccountTestBase {};

} // namespace

// Sends four requests of different shape: no body, an empty object, a nested object, and a path
// with a query. It then checks the proof headers twice, through the fixture's verdict and through
// a signature check made here.
TEST_F(CloudAccountRequestsTest, EveryProofVerifiesAtTheService) {
    signIn();
    run(account->request("/v1/devices", "GET"));
    run(account->request("/v1/x", "POST", Value::object()));
    Value nested = Value::object();
    // The members go in out of order on purpose, b before a and z before a, so the body check
    // below shows that serialising sorts the keys at both levels.
    nested.set("b", Value(Platform::Json::Object{{"z", 1}, {"a", "x/y"}}));
    nested.set("a", 2);
    run(account->request("/v1/nested", "POST", nested));
    // The two trailing flags choose the headers. With true, false the request carries the bearer
    // token and is signed as well, as the "valid" proof below shows; with false, true it is signed
    // without a bearer. makeRequest builds and perform sends, so a test can inspect a request that
    // never leaves.
    auto signal = account->makeRequest("/v1/signal?sessionId=abc", "GET", std::nullopt, true, false);
    run(account->perform(signal));

    auto r = sent();
    ASSERT_EQ(r.size(), 4u);
    for (const auto& q : r) {
        EXPECT_EQ(q.proof, "valid") << q.path;
        EXPECT_TRUE(q.header("Authorization"));
        auto time = q.header("X-Device-Time");
        ASSERT_TRUE(time);
        EXPECT_TRUE(std::all_of(time->begin(), time->end(), [](char c) { return c >= '0' && c <= '9'; }));
        // Equality with now() needs a clock that stands still between sending and checking, which
        // is why no advance may be slipped in between.
        EXPECT_EQ(*time, std::to_string(now()));
        EXPECT_TRUE(isLowerUUID(q.header("X-Device-Nonce").value_or("")));
        auto proof = Platform::base64Decode(q.header("X-Device-Proof").value_or(""));
        ASSERT_TRUE(proof);
        // An Ed25519 signature is 64 bytes, so a hex-encoded or otherwise wrapped value would fail
        // here even if it decoded as Base64.
        EXPECT_EQ(proof->size(), 64u);
    }
    // No body: no Content-Type, and line 3 is the digest of nothing.
    EXPECT_FALSE(r[0].header("Content-Type"));
    // The signed text is five lines joined by a newline, with none at the end: method, path, hex
    // SHA-256 of the body, time, nonce. Building it by hand pins the format itself, so client and
    // fixture can't change it together without this test noticing.
    const std::string text = "GET\n/v1/devices\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n" +
                             *r[0].header("X-Device-Time") + "\n" + *r[0].header("X-Device-Nonce");
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(identity.publicKey(), Platform::view(text),
                                                *Platform::base64Decode(*r[0].header("X-Device-Proof"))));
    // An empty object isn't the same as no body: it goes out as two bytes and brings a
    // Content-Type, while the GET above has neither.
    EXPECT_EQ(r[1].body, "{}");
    EXPECT_EQ(r[1].header("Content-Type"), "application/json");
    // Keys come out sorted and the slash in "x/y" stays unescaped. The body's digest is part of
    // the signed text, so the bytes signed must be the bytes sent.
    EXPECT_EQ(r[2].body, R"({"a":2,"b":{"a":"x/y","z":1}})");
    // The fixture reports path and query apart, so the question mark belongs to neither.
    EXPECT_EQ(r[3].path, "/v1/signal");
    EXPECT_EQ(r[3].query, "sessionId=abc");

    // Signed alone still carries all three proof headers and no bearer.
    auto onlySigned = account->makeRequest("/v1/login/browser/status", "POST", Value::object(), false, true);
    bool bearer = false;
    // Counted rather than looked up, so a repeated proof header next to the full set would show as
    // 4 instead of passing unseen.
    int proofHeaders = 0;
    for (const auto& [k, v] : onlySigned.headers) {
        bearer |= k == "Authorization";
        proofHeaders += k == "X-Device-Time" || k == "X-Device-Nonce" || k == "X-Device-Proof";
    }
    EXPECT_FALSE(bearer);
    EXPECT_EQ(proofHeaders, 3);
    // The usual timeout is 20 seconds and the refresh path gets 10. The body limit of 1,048,576
    // bytes is put to use in ReplyBodyLimit.
    EXPECT_EQ(onlySigned.timeout, Platform::seconds(20));
    EXPECT_EQ(onlySigned.maxBodyBytes, 1'048'576u);
    EXPECT_EQ(account->makeRequest("/v1/refresh", "POST", Value::object(), true, false).timeout, Platform::seconds(10));
}

// The client checks the path before anything is sent. Being signed in rules out a missing
// credential as the reason for the refusal.
TEST_F(CloudAccountRequestsTest, RefusesPathsThatNameAnotherEndpoint) {
    signIn();
    // The forms refused here include a missing or doubled leading slash, another version, dot
    // segments both plain and percent-encoded, an empty segment, a fragment, a backslash, and
    // spaces, control or non-ASCII bytes. The CR LF entry would otherwise end the request line and
    // begin a header. The last two entries show that the query is checked too.
    const char* paths[] = {"/v1", "//127.0.0.1/v1/x", "/v2/x", "/v1/a/../devices/x", "/v1/%2E%2e/x", "/v1/./x",
                           "/v1/a//b", "/v1/x#f", "/v1/a\\b", "/v1/x\r\nX: y", "/v1/a b", "/v1/caf\xC3\xA9",
                           "v1/x", "/v1/x?a=#b", "/v1/x?a=\x01"};
    for (const char* p : paths) {
        // Both ways in are tried: makeRequest throws while building, and request must hand the
        // same refusal to its caller.
        EXPECT_EQ(codeOf([&] { account->makeRequest(p, "GET", std::nullopt, true, false); }), notConfigured) << p;
        EXPECT_EQ(codeOf([&] { run(account->request(p, "GET")); }), notConfigured) << p;
    }
    EXPECT_TRUE(sent().empty());
    // The counterpart of the refusals: an ordinary path with a query still builds, so a check that
    // refused everything would fail here. It is built but not sent.
    EXPECT_EQ(codeOf([&] { account->makeRequest("/v1/devices/abc?x=1", "GET", std::nullopt, true, false); }), "ok");
}

// With access 0 the token expires exactly now, and that boundary already counts as expired. The
// refresh token has 600 seconds left, so renewal is still possible.
TEST_F(CloudAccountRequestsTest, AnExpiredAccessTokenIsPresentedOnlyToRefresh) {
    auto c = signIn({.access = 0, .refresh = 600});
    EXPECT_EQ(account->credential.get()->expiresAt, now());
    EXPECT_EQ(codeOf([&] { account->makeRequest("/v1/devices", "GET", std::nullopt, true, false); }),
              "로그인이 만료되었습니다. 다시 로그인하세요.");
    // Same flags and same expired token as the refused call above; the path alone makes the
    // difference. Without this exception the renewal couldn't authorise itself.
    auto refresh = account->makeRequest("/v1/refresh", "POST", Value::object(), true, false);
    // Indexing pins Authorization as the second header, so a change in the order in which
    // makeRequest adds headers breaks this line.
    EXPECT_EQ(refresh.headers[1], (std::pair<std::string, std::string>{"Authorization", "Bearer " + c.accessToken}));

    // A request after expiry renews first, then goes out with the new token.
    run(account->request("/v1/devices", "GET"));
    auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/v1/refresh");
    EXPECT_EQ(r[0].body, R"({"deviceId":")" + c.deviceId + R"(","refreshToken":")" + c.refreshToken + R"("})");
    EXPECT_EQ(r[1].path, "/v1/devices");
    EXPECT_EQ(r[1].header("Authorization"), "Bearer " + account->credential.get()->accessToken);
    // Needed beside the line above, which would also hold if the credential had never been
    // replaced.
    EXPECT_NE(account->credential.get()->accessToken, c.accessToken);
}

// Runs a table of failed replies through request and checks what each does to the account: the
// code thrown, whether the sign-in ends, and whether later refreshes are put off.
TEST_F(CloudAccountRequestsTest, ErrorRepliesAndTheirReactions) {
    signIn();
    struct Case {
        const char* name;
        int status;
        std::string body;
        Platform::Web::Headers headers;
        // The service's code is used when the body is an object whose members are strings;
        // otherwise the code falls back to "HTTP " and the status. The "number member" row shows
        // the effect: one numeric member hides device_revoked, so that 403 doesn't end the
        // sign-in.
        std::string code;
        // Stands for a whole set of effects that must come together or not at all: the
        // reauthentication flag, a moved authEpoch and a moved directoryRevision. A reset row also
        // expects the notice and a signed-out account.
        bool reset;
        // Seconds from now until refreshing may resume, or empty when nothing is put off. The
        // header is held between 30 and 86,400: 5 becomes 30, 100000 becomes 86,400 and 120.5
        // stays. It counts with status 503, so the same code and header under 429 defer nothing.
        std::optional<double> deferral;
    } cases[] = {
        {"401 other", 401, R"({"error":"nope"})", {}, "nope", false, {}},
        {"403 revoked", 403, R"({"error":"device_revoked"})", {}, "device_revoked", true, {}},
        {"403 wrong owner", 403, R"({"error":"device_revoked_or_wrong_owner"})", {}, "device_revoked_or_wrong_owner", true, {}},
        {"403 account deleted", 403, R"({"error":"account_deleted"})", {}, "account_deleted", true, {}},
        {"401 revoked code", 401, R"({"error":"device_revoked"})", {}, "device_revoked", false, {}},
        {"number member", 403, R"({"error":"device_revoked","n":1})", {}, "HTTP 403", false, {}},
        {"not JSON", 500, "oops", {}, "HTTP 500", false, {}},
        {"redirect", 302, "", {{"Location", "https://elsewhere.example/"}}, "HTTP 302", false, {}},
        {"capacity 5", 503, R"({"error":"service_capacity_exhausted"})", {{"Retry-After", "5"}}, "service_capacity_exhausted", false, 30},
        {"capacity 100000", 503, R"({"error":"service_capacity_exhausted"})", {{"Retry-After", "100000"}}, "service_capacity_exhausted", false, 86'400},
        {"capacity 120.5", 503, R"({"error":"service_capacity_exhausted"})", {{"Retry-After", "120.5"}}, "service_capacity_exhausted", false, 120.5},
        {"capacity date", 503, R"({"error":"service_capacity_exhausted"})", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "service_capacity_exhausted", false, {}},
        {"capacity none", 503, R"({"error":"service_capacity_exhausted"})", {}, "service_capacity_exhausted", false, {}},
        {"capacity 429", 429, R"({"error":"service_capacity_exhausted"})", {{"Retry-After", "5"}}, "service_capacity_exhausted", false, {}},
    };
    for (const auto& c : cases) {
        // A fresh sign-in for every case.
        account->requiresReauthentication = false;
        // A reset row leaves its notice and its flag behind, and a capacity row its deferral. They
        // are cleared by hand so that the next row shows its own effects alone.
        account->notice = std::nullopt;
        account->refreshDeferredUntil = CloudAccount::distantPast();
        signIn();
        origin.account().clearRequests();
        origin.account().script("GET", "/v1/case", {.status = c.status, .headers = c.headers, .body = c.body, .times = 1});
        // Both markers are read after signIn, so the comparison below covers the request and not
        // the sign-in before it.
        const auto epoch = account->authEpoch;
        const auto revision = account->directoryRevision.get();
        EXPECT_EQ(codeOf([&] { run(account->request("/v1/case", "GET")); }), c.code) << c.name;
        // One request per row shows that a failed call isn't repeated and that the 302 isn't
        // followed to its Location.
        EXPECT_EQ(sent().size(), 1u) << c.name;
        EXPECT_EQ(account->requiresReauthentication.get(), c.reset) << c.name;
        EXPECT_EQ(account->authEpoch != epoch, c.reset) << c.name;
        EXPECT_EQ(account->directoryRevision.get() != revision, c.reset) << c.name;
        if (c.reset) {
            EXPECT_EQ(account->notice.get(), CloudAPIError(c.code).errorDescription()) << c.name;
            // The revocation codes share one text, while account_deleted has its own, which the
            // check above covers through errorDescription.
            if (c.code != "account_deleted") {
                EXPECT_EQ(account->notice.get(), deviceRevokedText) << c.name;
            }
            EXPECT_FALSE(account->isSignedIn()) << c.name;
        }
        if (c.deferral) {
            // The expected moment is computed as the client would, from the current wall clock,
            // and cast to the account's own time unit so that the half second of 120.5 compares
            // exactly. This again relies on the clock standing still.
            const auto expected = Platform::Clock::current().wallNow() +
                                  std::chrono::duration_cast<CloudAccount::Time::duration>(Platform::seconds(*c.deferral));
            EXPECT_EQ(account->refreshDeferredUntil, expected) << c.name;
        } else {
            EXPECT_EQ(account->refreshDeferredUntil, CloudAccount::distantPast()) << c.name;
        }
    }
}

// HTTP trims the spaces around a header value, so these are read directly.
TEST(CapacityRetryAfterTest, ReadsAWholeFiniteNumber) {
    struct Case {
        std::optional<std::string> header;
        // Empty means the header gives no deferral. The lower bound also catches negative numbers,
        // so "-5" gives 30 as "5" does, while "inf" and "nan" are refused instead of being pulled
        // to a bound.
        std::optional<double> seconds;
    } cases[] = {
        {"5", 30}, {"100000", 86'400}, {"120.5", 120.5}, {" 5", {}}, {"5 ", {}}, {"", {}}, {std::nullopt, {}},
        {"inf", {}}, {"nan", {}}, {"Sun, 06 Nov 1994 08:49:37 GMT", {}}, {"-5", 30},
    };
    for (const auto& c : cases) EXPECT_EQ(CloudAccount::capacityRetryAfter(c.header), c.seconds) << c.header.value_or("none");
}

// A refusal may end the sign-in it was sent with and no other. Two cases are checked: a request
// that carried no bearer token, and one whose token has been replaced by the time the answer
// arrives.
TEST_F(CloudAccountRequestsTest, RevocationsOnlyResetTheSignInTheyAnswer) {
    signIn();
    // Without Authorization (a signed request), a refresh refusal resets nothing.
    origin.account().script("POST", "/v1/login/browser/status", {.status = 401, .body = R"({"error":"refresh_expired_or_reused"})"});
    auto onlySigned = account->makeRequest("/v1/login/browser/status", "POST", Value::object(), false, true);
    EXPECT_EQ(codeOf([&] { run(account->perform(onlySigned)); }), "refresh_expired_or_reused");
    EXPECT_FALSE(account->requiresReauthentication.get());

    // A revocation that arrives after the token was renewed resets nothing.
    origin.account().script("GET", "/v1/held", {.status = 403, .body = R"({"error":"device_revoked"})", .hold = true});
    bool done = false;
    std::string code;
    // The lambda captures nothing and takes its state as parameters, because a coroutine's
    // captures live in the lambda object while its parameters live in the coroutine frame. done
    // and code are references to locals, so the test has to wait for the task before it returns.
    auto task = [](std::shared_ptr<CloudAccount> a, bool& done, std::string& code) -> Platform::Task<void> {
        try {
            co_await a->request("/v1/held", "GET");
        } catch (const CloudAPIError& e) {
            code = e.code();
        }
        done = true;
    };
    Platform::spawn(task(account, done, code));
    // Waiting until the fixture holds the request proves that it left with the old token. Signing
    // in again before that point would send the new one and test nothing.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(10)));
    signIn(); // renewed meanwhile
    origin.account().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done; }, Platform::seconds(10)));
    // The caller still gets the error of its own request; what is held back is the effect on the
    // account.
    EXPECT_EQ(code, "device_revoked");
    EXPECT_FALSE(account->requiresReauthentication.get());
}

TEST_F(CloudAccountRequestsTest, ReplyBodyLimit) {
    signIn();
    // Two replies are queued for one path and each is used once, in this order: the first is
    // exactly at the limit and passes, the second is one byte longer and is refused.
    origin.account().script("GET", "/v1/big", {.body = std::string(1'048'576, 'x'), .times = 1});
    origin.account().script("GET", "/v1/big", {.body = std::string(1'048'577, 'x'), .times = 1});
    auto request = account->makeRequest("/v1/big", "GET", std::nullopt, true, false);
    EXPECT_EQ(run(account->perform(request)).size(), 1'048'576u);
    request = account->makeRequest("/v1/big", "GET", std::nullopt, true, false);
    EXPECT_EQ(codeOf([&] { run(account->perform(request)); }), "서버 응답 오류");
}

// Pins the mapping from code to shown text. sill_direct_only has its own text, and other codes
// with that prefix share another whatever their letter case, as "SiLl_x" shows. A code built by
// the client without a mapping is shown as it is.
TEST_F(CloudAccountRequestsTest, ErrorTexts) {
    struct Case {
        const char* code;
        const char* text;
    } cases[] = {
        {"sill_direct_only", "추천 모드는 직접 연결만 지원해요. 두 기기의 앱을 업데이트해 주세요."},
        {"SiLl_x", "영상 연결을 준비하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요."},
        {"host_approval_required", "Mac에서 이 기기의 연결을 먼저 승인하세요."},
        {"pairing_not_authorized", "Mac에서 이 기기의 연결을 먼저 승인하세요."},
        {"device_revoked", deviceRevokedText},
        {"device_revoked_or_wrong_owner", deviceRevokedText},
        {"apple_token_vault_not_configured", notReadyText},
        {"nonce_mismatch", "Apple 로그인 확인 시간이 만료됐거나 인증이 일치하지 않습니다. 다시 로그인해 주세요."},
        {"something_else", "something_else"},
        {"HTTP 404", "HTTP 404"},
        {notConfigured, notConfigured},
    };
    for (const auto& c : cases) EXPECT_EQ(CloudAPIError(c.code).errorDescription(), c.text) << c.code;
    // The wording for account_deleted isn't fixed here, just that the raw code isn't what the user
    // sees.
    EXPECT_NE(CloudAPIError("account_deleted").errorDescription(), "account_deleted");
}

// Which failed replies end the stored sign-in, and which refresh failures are tried again.
TEST_F(CloudAccountRequestsTest, SignInRequiredAndRefreshRetryClassifications) {
    struct Case {
        int status;
        const char* code;
        bool requiresSignIn;
    };
    const Case cases[] = {
        {401, "refresh_expired_or_reused", true},
        {401, "device_revoked", false},
        {401, "device_revoked_or_wrong_owner", false},
        {401, "account_deleted", false},
        {401, "invalid_token", false},
        {403, "device_revoked", true},
        {403, "device_revoked_or_wrong_owner", true},
        {403, "account_deleted", true},
        {403, "refresh_expired_or_reused", false},
        {403, "forbidden", false},
        {500, "refresh_expired_or_reused", false},
        {500, "account_deleted", false},
        {400, "device_revoked", false},
    };
    // Code and status must agree. refresh_expired_or_reused counts with 401, the two revocation
    // codes and account_deleted count with 403, and swapping the statuses makes them harmless to
    // the sign-in.
    for (const auto& c : cases)
        EXPECT_EQ(cloudErrorRequiresSignIn(c.code, c.status), c.requiresSignIn) << c.status << " " << c.code;

    using E = Platform::Web::URLError;
    // A lost connection and a timeout are worth a second try. A host that can't be connected to,
    // an error reply and a null pointer are not; null needs its own check, since rethrowing an
    // empty exception_ptr is undefined.
    EXPECT_TRUE(isRefreshRetryError(std::make_exception_ptr(E(E::networkConnectionLost, ""))));
    EXPECT_TRUE(isRefreshRetryError(std::make_exception_ptr(E(E::timedOut, ""))));
    EXPECT_FALSE(isRefreshRetryError(std::make_exception_ptr(E(E::cannotConnectToHost, ""))));
    EXPECT_FALSE(isRefreshRetryError(std::make_exception_ptr(CloudAPIError("x"))));
    EXPECT_FALSE(isRefreshRetryError(nullptr));
    // A real TLS failure: the fixture's certificate under another CA.
    Testing::TestCA other;
    // The client trusts a different CA than the one behind the fixture's certificate, so the
    // handshake itself fails and yields a genuine URLError instead of one built by hand.
    Platform::Web::HTTPSClient untrusting(Platform::Web::TLSTrust::customCA(other.certificatePEM()));
    Platform::Web::Request request;
    request.url = *Platform::Web::URL::parse(origin.baseURL() + "/health");
    request.timeout = Platform::seconds(20);
    std::exception_ptr failure;
    try {
        run(untrusting.fetch(request));
    } catch (const Platform::Web::URLError&) {
        failure = std::current_exception();
    }
    // Has to be an ASSERT: isRefreshRetryError is false for a null pointer too, so without a
    // captured failure the last check would pass for the wrong reason.
    ASSERT_TRUE(failure) << "the untrusted fixture answered";
    EXPECT_FALSE(isRefreshRetryError(failure));
}

// The service's `error` is outside input: shown as it is only when it is
// shaped like a code; anything else shows the generic reply failure and is
// logged as a private value, cut to 64 characters.
TEST_F(CloudAccountRequestsTest, ServiceCodesAreShownOnlyWhenShapedLikeCodes) {
    // The two lengths sit on either side of the limit: 64 characters are shown as they are, while
    // 200 are replaced on screen and cut to the first 64 in the log.
    const std::string longCode(200, 'a');
    const std::string sixtyFour(64, 'z');
    struct Case {
        const char* name;
        std::string error; // as it stands in the JSON reply
        std::string shown;
        std::string logged; // "" when nothing is logged
    } cases[] = {
        {"short known shape", "new_code_7", "new_code_7", ""},
        {"64 characters", sixtyFour, sixtyFour, ""},
        {"200 characters", longCode, "서버 응답 오류", std::string(64, 'a')},
        {"new line", "bad\\nline", "서버 응답 오류", "bad\nline"},
        {"capital letters", "Host_Gone", "서버 응답 오류", "Host_Gone"},
        {"a client text sent by the service", "인터넷 서버 설정이 필요합니다. ", "서버 응답 오류",
         "인터넷 서버 설정이 필요합니다. "},
        {"known code", "device_revoked", deviceRevokedText, ""},
    };
    signIn();
    for (const auto& c : cases) {
        // Made inside the loop so that each row sees its own records and a log line from an
        // earlier row can't satisfy a later one.
        Platform::LogCapture log;
        // The error is pasted into the JSON unescaped, so the row with a backslash and n is
        // decoded by the parser to a real line feed, which is what its logged value expects.
        origin.account().script("GET", "/v1/case", {.status = 400, .body = "{\"error\":\"" + c.error + "\"}", .times = 1});
        // Stays empty if the request doesn't throw, which then fails the comparison with the
        // expected text.
        std::string shown;
        try {
            run(account->request("/v1/case", "GET"));
        } catch (const CloudAPIError& e) {
            EXPECT_EQ(e.source(), CloudAPIError::Source::service) << c.name;
            shown = e.localizedDescription();
        }
        EXPECT_EQ(shown, c.shown) << c.name;
        bool found = false;
        for (const auto& r : log.records()) {
            if (r.event != "account_error_code_not_shown") continue;
            found = true;
            ASSERT_EQ(r.fields.size(), 1u);
            EXPECT_FALSE(r.fields[0].isPublic) << c.name;
            // The record keeps the value beside its private mark, while the formatted line checked
            // next prints <private> in its place.
            EXPECT_EQ(r.fields[0].value, c.logged) << c.name;
            EXPECT_EQ(r.line, "account_error_code_not_shown code=<private>");
        }
        // Works in both directions: a replaced code must be logged, and a code that was shown must
        // leave no such record.
        EXPECT_EQ(found, !c.logged.empty()) << c.name;
    }
    // The client's own codes pass unchanged.
    EXPECT_EQ(CloudAPIError("HTTP 502").errorDescription(), "HTTP 502");
    EXPECT_EQ(CloudAPIError(notConfigured).errorDescription(), notConfigured);
    // Same string as above but marked as coming from the service. Its capitals and space don't fit
    // the shape of a code, so the source alone decides between showing it and the generic text.
    EXPECT_EQ(CloudAPIError("HTTP 502", CloudAPIError::Source::service).errorDescription(), "서버 응답 오류");
}

// Renewal starts below 120 seconds of remaining life: at exactly 120 nothing is sent, at 119 one
// refresh goes out.
TEST_F(CloudAccountRequestsTest, RefreshThreshold) {
    signIn({.access = 120});
    run(account->refreshIfNeeded());
    EXPECT_TRUE(sent().empty());
    signIn({.access = 119});
    // A copy, because the refresh replaces the stored credential and the checks below need the old
    // tokens.
    const auto old = *account->credential.get();
    run(account->refreshIfNeeded());
    auto r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].path, "/v1/refresh");
    EXPECT_EQ(r[0].proof, "valid");
    EXPECT_EQ(r[0].body, R"({"deviceId":")" + old.deviceId + R"(","refreshToken":")" + *old.refreshToken + R"("})");
    EXPECT_NE(account->credential.get()->accessToken, old.accessToken);
    EXPECT_FALSE(account->renewingAccess);
}

// Five requests start with 30 seconds of access left, below the threshold of 120, so each of them
// needs a renewal. They must wait for one shared exchange and then all go out with its token.
TEST_F(CloudAccountRequestsTest, ConcurrentRequestsShareOneRenewal) {
    signIn({.access = 30});
    // The held answer is a credential the fixture knows.
    auto next = origin.account().issueCredential(identity.publicKey(), "user-1");
    origin.account().script("POST", "/v1/refresh", {.body = next.json, .times = 1, .hold = true});
    int done = 0;
    std::vector<std::string> codes;
    auto one = [](std::shared_ptr<CloudAccount> a, int& done, std::vector<std::string>& codes) -> Platform::Task<void> {
        try {
            co_await a->request("/v1/devices", "GET");
            codes.push_back("ok");
        } catch (const std::exception& e) {
            codes.push_back(e.what());
        }
        ++done;
    };
    for (int i = 0; i < 5; ++i) Platform::spawn(one(account, done, codes));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(10)));
    // One held refresh says just that the first caller got there. Draining the loop lets the
    // others reach the renewal before the answer is released; otherwise they might find a fresh
    // token and never share anything.
    Platform::MainActor::loop().drain();
    origin.account().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done == 5; }, Platform::seconds(10)));
    EXPECT_EQ(codes, std::vector<std::string>(5, "ok"));
    EXPECT_EQ(origin.account().requests("POST", "/v1/refresh").size(), 1u);
    auto devices = origin.account().requests("GET", "/v1/devices");
    ASSERT_EQ(devices.size(), 5u);
    for (const auto& d : devices) EXPECT_EQ(d.header("Authorization"), "Bearer " + next.accessToken);
}

// The drop is scripted once, so the second attempt reaches the fixture's normal answer: two
// refresh requests and a token with more than 120 seconds left. A 500 is an answer, not a lost
// connection, and ends the renewal after one request.
TEST_F(CloudAccountRequestsTest, RenewalRetriesOnceOnlyOnATransientFailure) {
    signIn({.access = 10});
    origin.account().script("POST", "/v1/refresh", {.times = 1, .drop = true});
    run(account->refreshIfNeeded());
    EXPECT_EQ(origin.account().requests("POST", "/v1/refresh").size(), 2u);
    EXPECT_GT(account->credential.get()->expiresAt - now(), 120);

    origin.account().clearRequests();
    signIn({.access = 10});
    origin.account().script("POST", "/v1/refresh", {.status = 500, .times = 1});
    EXPECT_EQ(codeOf([&] { run(account->refreshIfNeeded()); }), "HTTP 500");
    EXPECT_EQ(origin.account().requests("POST", "/v1/refresh").size(), 1u);
}

TEST_F(CloudAccountRequestsTest, ARefusedRefreshTokenEndsTheSignIn) {
    signIn({.access = 10});
    auto c = *account->credential.get();
    // Changed on a copy and written back, so the account presents a token that differs from the
    // issued one. No reply is scripted, so the refusal comes from the fixture's own check.
    c.refreshToken = std::string(64, '0');
    account->credential = c;
    EXPECT_EQ(codeOf([&] { run(account->refreshIfNeeded()); }), "refresh_expired_or_reused");
    EXPECT_TRUE(account->requiresReauthentication.get());
    EXPECT_EQ(account->notice.get(),
              "이 기기의 로그인 연결을 복구해야 해요. 같은 Apple 계정으로 다시 로그인하세요. Mac의 권한과 설정은 그대로 유지됩니다.");
    origin.account().clearRequests();
    // The second call gives the same code without a request: once the refresh token has been
    // refused, the account answers from its own state.
    EXPECT_EQ(codeOf([&] { run(account->refreshIfNeeded()); }), "refresh_expired_or_reused");
    EXPECT_TRUE(sent().empty());
}

// Every way a renewal or a sign-out can fail leaves the tokens and the
// credential out of the log (the base's tear-down searches every line for
// each issued token and credential; each case is searched here as well).
TEST_F(CloudAccountRequestsTest, RenewalAndSignOutFailuresLogNoSecret) {
    // The value is 64 characters long, lower case and digits, so as an error code it still fits
    // the accepted shape. That row therefore takes the path where the code is kept as it is, not
    // the one that logs a private value.
    const std::string echoed = "e" + std::string(63, '7'); // a token-like value the service echoes
    extraSecrets.push_back(echoed);
    struct Case {
        const char* name;
        std::vector<Testing::AccountFixture::Scripted> replies; // to POST /v1/refresh, in order
        bool signOutWhileHeld;
    } cases[] = {
        {"dropped once, then answered", {{.times = 1, .drop = true}}, false},
        {"dropped twice", {{.times = 2, .drop = true}}, false},
        {"server error naming the token", {{.status = 500, .body = R"({"error":")" + echoed + R"("})", .times = 1}}, false},
        {"refused refresh token", {{.status = 401, .body = R"({"error":"refresh_expired_or_reused"})", .times = 1}}, false},
        {"a reply that is no credential", {{.body = R"({"accessToken":")" + echoed + R"("})", .times = 1}}, false},
        {"a reply that is not JSON", {{.body = "accessToken=" + echoed, .times = 1}}, false},
        {"too large a reply", {{.body = std::string(1'048'577, 'x') + echoed, .times = 1}}, false},
        {"signed out while renewing", {{.times = 1, .hold = true}}, true},
    };
    for (const auto& c : cases) {
        Platform::LogCapture log;
        // The refused row sets this flag, and a later row would then fail before sending its
        // refresh.
        account->requiresReauthentication = false;
        const auto issued = signIn({.access = 10});
        origin.account().clearRequests();
        for (const auto& r : c.replies) origin.account().script("POST", "/v1/refresh", r);
        if (c.signOutWhileHeld) {
            auto renewing = Platform::spawn(account->refreshIfNeeded());
            ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; },
                                                               Platform::seconds(10)))
                << c.name;
            // Signing out while the answer is held makes the renewal finish into an account that
            // no longer wants it. The late reply must not put a credential back.
            account->signOut();
            origin.account().releaseHeld();
            Platform::MainActor::loop().runUntil([&] { return renewing.isDone(); }, Platform::seconds(10));
            EXPECT_FALSE(account->credential.get()) << c.name;
        } else {
            // The outcome is dropped on purpose: the first row succeeds and the others fail in
            // different ways, and what matters here is what they log.
            codeOf([&] { run(account->refreshIfNeeded()); });
        }
        // Without this a row that never tried to renew would pass, since an empty log holds no
        // secret.
        EXPECT_GE(origin.account().requests("POST", "/v1/refresh").size(), 1u) << c.name;
        const auto lines = log.lines();
        for (const auto& secret : {issued.accessToken, issued.refreshToken, issued.json, echoed})
            for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << line;
    }
}

TEST_F(CloudAccountRequestsTest, RenewalFailuresWithoutARequest) {
    // No refresh token.
    signIn({.access = 10});
    auto c = *account->credential.get();
    // An access token near its end with nothing to renew it asks for a new sign-in and sends no
    // request.
    c.refreshToken.reset();
    account->credential = c;
    EXPECT_EQ(codeOf([&] { run(account->refreshIfNeeded()); }), "다시 로그인하세요.");
    // A writer that refuses the pending save fails even a fresh token.
    auto refusing = make([](const Bytes&, const std::string&) { throw Platform::Error("keychain locked"); });
    auto fresh = origin.account().issueCredential(identity.publicKey(), "user-1");
    // adoptCredential returns normally although the writer throws, and the save stays pending. The
    // next refreshIfNeeded or request tries it again first and passes the writer's error on, so no
    // request goes out until the credential has been stored.
    refusing->adoptCredential(CloudCredential::decode(Platform::view(fresh.json)));
    EXPECT_EQ(codeOf([&] { run(refusing->refreshIfNeeded()); }), "other: keychain locked");
    EXPECT_EQ(codeOf([&] { run(refusing->request("/v1/devices", "GET")); }), "other: keychain locked");
    EXPECT_TRUE(sent().empty());
}

// The epoch of the sign-in changes while a renewal is out. The exchange still gets a valid answer,
// but that answer belongs to the old state, so it is dropped and the waiting request ends as
// cancelled.
TEST_F(CloudAccountRequestsTest, AResetDuringTheExchangeDropsTheNewCredential) {
    signIn({.access = 10});
    auto next = origin.account().issueCredential(identity.publicKey(), "user-1");
    origin.account().script("POST", "/v1/refresh", {.body = next.json, .times = 1, .hold = true});
    std::string code;
    bool done = false;
    auto one = [](std::shared_ptr<CloudAccount> a, std::string& code, bool& done) -> Platform::Task<void> {
        try {
            co_await a->request("/v1/devices", "GET");
            code = "ok";
        } catch (const Platform::CancellationError&) {
            code = "cancelled";
        } catch (const std::exception& e) {
            code = e.what();
        }
        done = true;
    };
    Platform::spawn(one(account, code, done));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(10)));
    account->resetAuthorization(); // as sign-out does
    origin.account().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done; }, Platform::seconds(10)));
    EXPECT_EQ(code, "cancelled");
    // Reading through the credential works because resetAuthorization leaves it in place, unlike
    // signOut, after which it is empty.
    EXPECT_NE(account->credential.get()->accessToken, next.accessToken);
    EXPECT_TRUE(origin.account().requests("GET", "/v1/devices").empty());
}

// An account counts as signed in while the access token or the refresh token still has life left,
// unless reauthentication is required. In row one the access token ended 10 seconds ago but the
// refresh has 600 left, so it counts. An expiry of exactly now does not.
TEST_F(CloudAccountRequestsTest, SignedInTable) {
    struct Case {
        std::int64_t access, refresh;
        bool hasRefresh, reauth, signedIn;
    } cases[] = {
        {-10, 600, true, false, true},
        {-10, -5, true, false, false},
        {600, 600, true, true, false},
        {0, 0, false, false, false},
        {1, 0, false, false, true},
    };
    for (const auto& c : cases) {
        CloudCredential cred{"a", "d", "u", now() + c.access, "r", std::nullopt};
        // Without hasRefresh the refresh expiry stays unset, and the access token decides alone.
        if (c.hasRefresh) cred.refreshExpiresAt = now() + c.refresh;
        account->credential = cred;
        account->requiresReauthentication = c.reauth;
        EXPECT_EQ(account->isSignedIn(), c.signedIn) << c.access << " " << c.refresh;
    }
    account->credential = std::nullopt;
    account->requiresReauthentication = false;
    EXPECT_FALSE(account->isSignedIn());
}

// Separates a keychain that can't be read yet from one that holds nothing. The first keeps the
// restore pending and shows a notice, the second ends it quietly.
TEST_F(CloudAccountRequestsTest, RestoreCredentialRetriesAfterAFailedRead) {
    int reads = 0;
    bool locked = true;
    std::map<std::string, Bytes> items;
    auto c = origin.account().issueCredential(identity.publicKey(), "user-1");
    // The item's name includes the server's base URL, so a credential is looked up for the server
    // it was issued by.
    items["cloud-credential-" + origin.baseURL()] = Platform::toBytes(c.json);
    // The lambdas hold reads, locked and items by reference, so flipping locked later changes what
    // an existing store does.
    auto store = [&] {
        return std::make_unique<KeychainSessionStore>(
            [&](const std::string& a) -> std::optional<Bytes> {
                // Counted before the throw, so failed reads are part of the total checked at the
                // end.
                ++reads;
                if (locked) throw Platform::Error("locked");
                auto it = items.find(a);
                // An absent item is returned as an empty optional and a locked keychain throws;
                // restoreCredential depends on that difference.
                return it == items.end() ? std::nullopt : std::optional<Bytes>(it->second);
            },
            [&](const Bytes& d, const std::string& a) { items[a] = d; }, [&](const std::string& a) { items.erase(a); });
    };
    auto flaky = store();
    CloudAccount::Services s;
    // Services takes a plain pointer, so the store must outlive the account. Declaring flaky
    // before restored ensures it, as locals are destroyed in reverse order.
    s.keychain = flaky.get();
    s.defaults = &defaults;
    s.infoPlist = &info;
    s.http = http;
    s.loadIdentity = [this] { return identity; };
    auto restored = std::make_shared<CloudAccount>(false, s);
    EXPECT_TRUE(restored->credentialRestorePending);
    restored->restoreCredential();
    EXPECT_EQ(restored->credentialStorageNotice.get(), "기기 잠금 해제 후 저장된 로그인을 자동으로 다시 확인합니다.");
    EXPECT_TRUE(restored->credentialRestorePending);
    locked = false;
    restored->restoreCredential();
    ASSERT_TRUE(restored->credential.get());
    EXPECT_EQ(restored->credential.get()->accessToken, c.accessToken);
    EXPECT_FALSE(restored->credentialRestorePending);
    EXPECT_FALSE(restored->credentialStorageNotice.get());

    // Nothing stored: the flag clears, no credential.
    items.clear();
    // Locked again so that the read during construction fails and the restore is pending;
    // unlocking afterwards lets the explicit call find nothing.
    locked = true;
    auto fresh = store();
    s.keychain = fresh.get();
    auto empty = std::make_shared<CloudAccount>(false, s);
    locked = false;
    empty->restoreCredential();
    EXPECT_FALSE(empty->credentialRestorePending);
    EXPECT_FALSE(empty->credential.get());
    EXPECT_FALSE(empty->credentialStorageNotice.get());
    // Three reads for the first account, at construction, while locked and once unlocked, and two
    // for the second, at construction and after unlocking.
    EXPECT_EQ(reads, 5);
}

namespace {
struct Route {
    std::string room, token, hostKey;
    static auto wireFields() {
        return std::tuple{Wire::field("room", &Route::room), Wire::field("token", &Route::token),
                          Wire::field("hostKey", &Route::hostKey)};
    }
    ZORVIK_WIRE_RECORD(Route)
};
} // namespace

// A reply's host_key fills the field declared as hostKey. A body of null decodes to an empty
// optional, but an empty body is an error even for an optional type. That last reply is scripted
// without a count, so it serves both calls.
TEST_F(CloudAccountRequestsTest, DecodedReplies) {
    signIn();
    origin.account().script("GET", "/v1/snake", {.body = R"({"room":"r","token":"t","host_key":"k"})"});
    auto route = run(account->requestDecoded<Route>("/v1/snake", "GET"));
    EXPECT_EQ(route.hostKey, "k");
    origin.account().script("DELETE", "/v1/nothing", {.body = "null"});
    EXPECT_FALSE(run(account->requestDecoded<std::optional<Route>>("/v1/nothing", "DELETE")));
    origin.account().script("GET", "/v1/empty", {.body = ""});
    EXPECT_NE(codeOf([&] { run(account->requestDecoded<Route>("/v1/empty", "GET")); }), "ok");
    EXPECT_NE(codeOf([&] { run(account->requestDecoded<std::optional<Route>>("/v1/empty", "GET")); }), "ok");
}

TEST_F(CloudAccountRequestsTest, CancelledCallersSendNothing) {
    signIn();
    origin.account().clearRequests();
    bool done = false;
    std::string code;
    auto one = [](std::shared_ptr<CloudAccount> a, std::string& code, bool& done) -> Platform::Task<void> {
        try {
            co_await a->request("/v1/devices", "GET");
            code = "ok";
        } catch (const Platform::CancellationError&) {
            code = "cancelled";
        }
        done = true;
    };
    auto handle = Platform::spawn(one(account, code, done));
    // The loop doesn't run between spawn and cancel, so the request is cancelled before it can
    // reach the network. The task must still finish and report it, or the wait below times out.
    handle.cancel();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done; }, Platform::seconds(10)));
    EXPECT_EQ(code, "cancelled");
    EXPECT_TRUE(sent().empty());
}

// Each row gives one health reply and the notice it must lead to. The service name must match in
// value and key, configured must be true, and the body may hold at most 65,536 bytes. No notice
// means healthy, which also decides the challenge and the number of requests.
TEST_F(CloudAccountRequestsTest, HealthProbe) {
    // A healthy reply padded to a whole size.
    auto sized = [](size_t size) {
        const std::string head = R"({"service":"Kaldrevian","configured":true,"x":")";
        // The 2 stands for the closing quote and brace. The size must be at least the head plus
        // those two, because the subtraction is unsigned and would wrap below that.
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    struct Case {
        const char* name;
        std::optional<AccountFixture::Scripted> reply;
        std::optional<std::string> notice;
    } cases[] = {
        {"healthy without browserLogin", AccountFixture::Scripted{.body = R"({"service":"Kaldrevian","configured":true})"}, std::nullopt},
        {"204", AccountFixture::Scripted{.status = 204, .body = ""}, notReadyText},
        {"not configured", AccountFixture::Scripted{.body = R"({"service":"Kaldrevian","configured":false})"}, notReadyText},
        {"other name", AccountFixture::Scripted{.body = R"({"service":"kaldrevian","configured":true})"}, notReadyText},
        {"snake case", AccountFixture::Scripted{.body = R"({"Service":"Kaldrevian","configured":true})"}, notReadyText},
        {"65,537 bytes", AccountFixture::Scripted{.body = sized(65'537)}, notReadyText},
        {"65,536 bytes", AccountFixture::Scripted{.body = sized(65'536)}, std::nullopt},
        {"redirect", AccountFixture::Scripted{.status = 302, .headers = {{"Location", "https://elsewhere.example/health"}}, .body = ""}, notReadyText},
    };
    for (const auto& c : cases) {
        origin.account().clearRequests();
        auto reply = *c.reply;
        reply.times = 1;
        origin.account().script("GET", "/health", reply);
        account->notice = std::nullopt;
        // A failed probe must also drop the challenge of an earlier one: the first row obtains
        // one, and the 204 row right after it expects none.
        run(account->checkServer());
        EXPECT_EQ(account->notice.get(), c.notice) << c.name;
        EXPECT_FALSE(account->preparingLogin) << c.name;
        // A healthy service is asked for a login challenge next.
        EXPECT_EQ(bool(account->challenge.get()), !c.notice) << c.name;
        EXPECT_FALSE(account->browserLoginAvailable.get()) << c.name;
        auto r = sent();
        // An unhealthy service is asked once and then left alone; the redirect row shows that its
        // Location isn't followed either.
        ASSERT_EQ(r.size(), c.notice ? 1u : 2u) << c.name;
        if (!c.notice) {
            EXPECT_EQ(r[1].path, "/v1/login/challenge") << c.name;
        }
        // The probe has to work before anyone is signed in, so it carries neither a token nor a
        // proof.
        EXPECT_FALSE(r[0].header("Authorization")) << c.name;
        EXPECT_FALSE(r[0].header("X-Device-Proof")) << c.name;
        EXPECT_FALSE(r[0].header("Content-Type")) << c.name;
    }
}

// The window's sign-in task is cancelled and asked again while its preparation
// is under way (the window's activation flips as a window manager takes it):
// the cancelled one drops its challenge, and the new one, which found the
// preparation running, waits for its end and prepares again.
TEST_F(CloudAccountRequestsTest, APreparationLeftByACancelledAskerIsMadeAgainByTheNext) {
    // Used once, so the held reply belongs to the first asker and the second one's own probe gets
    // the fixture's normal answer.
    origin.account().script("GET", "/health", {.status = 200, .body = "", .times = 1, .hold = true});
    auto first = Platform::spawn(account->prepareBrowserLogin());
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(10)));
    bool done = false;
    auto again = [](std::shared_ptr<CloudAccount> a, bool& done) -> Platform::Task<void> {
        co_await a->prepareBrowserLogin();
        done = true;
    };
    // The new asker comes while the first one's request is still out; then the first is cancelled.
    Platform::spawn(again(account, done));
    // The condition is never true, so this simply runs the loop for 300 milliseconds of real time,
    // enough for the second asker to start and find the preparation under way.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
    first.cancel();
    origin.account().releaseHeld();
    // The waiting asker looks again on the virtual clock: step it while the requests run on real sockets.
    for (int i = 0; i < 200 && !done; ++i) {
        // Each turn moves the virtual clock by 100 milliseconds and gives the sockets up to as
        // much real time. At most 200 turns, or 20 virtual seconds, keep a stuck asker from
        // hanging the test.
        clock->advance(Platform::milliseconds(100));
        Platform::MainActor::loop().runUntil([&] { return done; }, Platform::milliseconds(100));
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(account->challenge.get()) << account->notice.get().value_or("");
    EXPECT_TRUE(account->browserLoginAvailable.get());
    EXPECT_FALSE(account->preparingLogin);
}

TEST_F(CloudAccountRequestsTest, HealthProbeTransportFailuresAndSingleFlight) {
    // Two calls at once: one request.
    origin.account().script("GET", "/health", {.status = 500, .body = "", .times = 1, .hold = true});
    int done = 0;
    auto probe = [](std::shared_ptr<CloudAccount> a, int& done) -> Platform::Task<void> {
        co_await a->checkServer();
        ++done;
    };
    Platform::spawn(probe(account, done));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(10)));
    Platform::spawn(probe(account, done));
    // The second call returns while the first is still held, so it neither waits for the running
    // probe nor sends its own. The flag checked next still belongs to the first.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done == 1; }, Platform::seconds(10)));
    EXPECT_TRUE(account->preparingLogin);
    // A sign-out meanwhile: no notice, the guard cleared.
    account->resetAuthorization();
    origin.account().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return done == 2; }, Platform::seconds(10)));
    EXPECT_FALSE(account->preparingLogin);
    // The held reply is a 500, yet it leaves no notice, because the authorisation was reset before
    // it arrived and its result no longer applies.
    EXPECT_FALSE(account->notice.get());
    EXPECT_EQ(origin.account().requests("GET", "/health").size(), 1u);

    // Another CA: unreachable.
    Testing::TestCA other;
    auto untrusting = make();
    // The session is swapped before the first probe so that its handshake meets the wrong CA.
    // Failing to connect must give the unreachable text, not the one for a service that answered
    // but isn't ready.
    untrusting->httpSession = std::make_shared<Platform::Web::HTTPSClient>(
        Platform::Web::TLSTrust::customCA(other.certificatePEM()));
    run(untrusting->checkServer());
    EXPECT_EQ(untrusting->notice.get(), unreachableText);
    // The service gone: unreachable.
    origin.stop();
    run(account->checkServer());
    EXPECT_EQ(account->notice.get(), unreachableText);
    EXPECT_FALSE(account->preparingLogin);
}

// Two accounts that must not probe: one whose settings name no server, and one built with true as
// its first argument although a server is configured.
TEST_F(CloudAccountRequestsTest, HealthProbeNeedsAConfiguredAccount) {
    info = Platform::InfoPlist(Value::object());
    auto unconfigured = make();
    run(unconfigured->checkServer());
    EXPECT_FALSE(unconfigured->preparingLogin);
    CloudAccount::Services s;
    s.keychain = &keychain;
    s.defaults = &defaults;
    s.infoPlist = &info;
    s.http = http;
    // s holds the address of info, so assigning to it after the pointer was taken still reaches
    // the account. It has to happen before construction, so that the missing server can't be the
    // reason for the silence.
    info = Platform::InfoPlist(plist(origin.baseURL()));
    auto deferred = std::make_shared<CloudAccount>(true, s);
    run(deferred->checkServer());
    // Covers both accounts, as nothing clears the recorded requests in between.
    EXPECT_TRUE(sent().empty());
}
