#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include <regex>

namespace WindowsRemoteClient {

std::string redactedRequestSecrets(std::string_view text) {
    using std::regex;
    static const regex authorization(R"((authorization"?\s*[:=]\s*"?(?:[A-Za-z][A-Za-z0-9_-]*\s+)?)[^"\r\n,;\s]+)", regex::icase);
    static const regex device(R"((x-device-[A-Za-z0-9-]*"?\s*[:=]\s*"?)[^"\r\n,;\s]+)", regex::icase);
    static const regex bearer(R"((bearer)\s+[^\s,;"']+)", regex::icase);
    std::string out = std::regex_replace(std::string(text), authorization, "$1<redacted>");
    out = std::regex_replace(out, device, "$1<redacted>");
    return std::regex_replace(out, bearer, "$1 <redacted>");
}

} // namespace WindowsRemoteClient
