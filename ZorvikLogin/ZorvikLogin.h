#pragma once
// The login module's own parts, for its tests: the checks on a handed-in
// credential and the one-shot conversation that answers the password prompt.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ZorvikLogin {

// 1–64 UTF-16 code units of well-formed UTF-8.
bool isAcceptableUsername(std::string_view name);
// 1–1024 bytes.
bool isAcceptablePassword(std::string_view password);

struct Credential {
    std::string username;
    std::string password; // the caller wipes it
};
// A document of at most 8192 bytes that is a JSON object with text "username" and "password".
std::optional<Credential> readCredential(std::string_view document);

} // namespace ZorvikLogin

extern "C" {
// Test hook: called with the wrapper's password buffer after it was wiped,
// just before it is freed.
void zorvik_login_test_observe(void (*observer)(const char* buffer, std::size_t size));
}
