#pragma once
#include "Platform/Helpers/Secret.h"

#include <optional>
#include <string_view>

namespace ZorvikRebootHelper {
// zorvik-reboot-helper --submit-login: the credential document on standard
// input handed to the reboot helper; "accepted" (0) or "failed" (4), and
// without output 2 (no or too much input), 3 (no helper) or 5 (no answer).
int runSubmitLogin();
// The credential document read from fd to its end: none when empty or over
// 8,192 bytes.
std::optional<Platform::Helpers::SecretBytes> readLoginDocument(int fd);
// The "submit" request line (with its line feed) that hands the document in.
Platform::Helpers::SecretBytes submitRequestLine(std::string_view document);
} // namespace ZorvikRebootHelper
