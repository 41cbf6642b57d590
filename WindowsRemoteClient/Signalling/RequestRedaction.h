#pragma once
// The account route's request credentials kept out of everything the Windows
// client writes down (log lines, support records): the value of an
// Authorization header (its scheme word stays), every X-Device-* header's
// value, and the token after "Bearer" become "<redacted>". Header forms
// "Name: value", "Name=value" and JSON's "Name":"value" are all recognised,
// in any letter case.
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

std::string redactedRequestSecrets(std::string_view text);

} // namespace WindowsRemoteClient
