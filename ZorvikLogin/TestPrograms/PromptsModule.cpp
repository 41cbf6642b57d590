// A PAM module for the login module's tests that asks as a two-step login
// does: a visible name, then the hidden password, which must equal its
// argument expect=TEXT.
#include <cstdlib>
#include <cstring>
#include <security/pam_modules.h>
#include <string>

extern "C" int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
    std::string expected;
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "expect=", 7) == 0) expected = argv[i] + 7;
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || !item) return PAM_AUTH_ERR;
    const auto* conversation = static_cast<const pam_conv*>(item);
    std::string answers[2];
    const int styles[2] = {PAM_PROMPT_ECHO_ON, PAM_PROMPT_ECHO_OFF};
    const char* texts[2] = {"name: ", "password: "};
    for (int i = 0; i < 2; ++i) {
        pam_message message{styles[i], texts[i]};
        const pam_message* messages[1] = {&message};
        pam_response* response = nullptr;
        if (conversation->conv(1, messages, &response, conversation->appdata_ptr) != PAM_SUCCESS || !response) return PAM_AUTH_ERR;
        if (response->resp) {
            answers[i] = response->resp;
            std::free(response->resp);
        }
        std::free(response);
    }
    return answers[1] == expected ? PAM_SUCCESS : PAM_AUTH_ERR;
}

extern "C" int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
