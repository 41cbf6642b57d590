#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsRequestRedaction, CredentialsOfTheAccountRouteNeverStayInAText) {
    const struct {
        const char* text;
        const char* redacted;
    } rows[] = {
        {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"authorization=Token t0k3n next", "authorization=Token <redacted> next"},
        {"Authorization: rawsecret", "Authorization: <redacted>"},
        {R"({"Authorization":"Bearer abc","Accept":"json"})", R"({"Authorization":"Bearer <redacted>","Accept":"json"})"},
        {"X-Device-Proof: QUJD+/==\r\nX-Device-Time: 1700000000", "X-Device-Proof: <redacted>\r\nX-Device-Time: <redacted>"},
        {"x-device-nonce=n0nce; x-device-id=abc", "x-device-nonce=<redacted>; x-device-id=<redacted>"},
        {R"({"X-Device-Proof":"sig","X-Other":"kept"})", R"({"X-Device-Proof":"<redacted>","X-Other":"kept"})"},
        {"upgrade refused: bearer tok.en", "upgrade refused: bearer <redacted>"},
        {"Accept: application/json, X-Request: 7", "Accept: application/json, X-Request: 7"},
        {"signal category=3 stage=open code=-1005 http=403", "signal category=3 stage=open code=-1005 http=403"},
    };
    for (const auto& row : rows) EXPECT_EQ(WindowsRemoteClient::redactedRequestSecrets(row.text), row.redacted) << row.text;
}

} // namespace
