#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

namespace WindowsRemoteClient {

Json parseJson(ByteView bytes) {
    // A repeated key keeps only its last member, so a map key reads as a
    // record key does.
    Platform::Json::ParseOptions options;
    options.fractionsStayDoubles = true;
    options.lastMemberOnly = true;
    try {
        return Platform::Json::parse(bytes, options);
    } catch (const Platform::Json::ParseError& e) {
        throw DecodingError("dataCorrupted: The given data was not valid JSON. " + e.reason());
    }
}

} // namespace WindowsRemoteClient
