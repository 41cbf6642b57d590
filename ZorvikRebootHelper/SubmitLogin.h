#pragma once

namespace ZorvikRebootHelper {
// zorvik-reboot-helper --submit-login: the credential document on standard
// input handed to the reboot helper; "accepted" (0) or "failed" (4), and
// without output 2 (no or too much input), 3 (no helper) or 5 (no answer).
int runSubmitLogin();
} // namespace ZorvikRebootHelper
