// A PAM application for the login module's tests: runs one authentication of
// SERVICE for USER ("-": none, as a display manager's greeter may start),
// answers a visible prompt with NAME and no hidden one (a password typed by
// hand), and prints what happened: each prompt, the result, PAM_USER, and
// after pam_end whether the module's password buffer was wiped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <security/pam_appl.h>
#include <string>

namespace {
const char* visibleAnswer = "";

int converse(int count, const pam_message** messages, pam_response** responses, void*) {
    auto* out = static_cast<pam_response*>(std::calloc(std::size_t(count), sizeof(pam_response)));
    for (int i = 0; i < count; ++i) {
        const auto* m = messages[i];
        if (m->msg_style == PAM_PROMPT_ECHO_ON) {
            std::printf("prompt on: %s\n", m->msg);
            out[i].resp = strdup(visibleAnswer);
        } else if (m->msg_style == PAM_PROMPT_ECHO_OFF) {
            std::printf("prompt off: %s\n", m->msg);
            std::free(out);
            return PAM_CONV_ERR;
        } else {
            std::printf("message: %s\n", m->msg);
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

void observe(const char* buffer, std::size_t size) {
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && buffer[i] == 0;
    std::printf("%s\n", zero ? "buffer wiped" : "buffer NOT wiped");
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    visibleAnswer = argv[3];
    const pam_conv conversation{converse, nullptr};
    pam_handle_t* handle = nullptr;
    const char* user = std::string(argv[2]) == "-" ? nullptr : argv[2];
    if (pam_start(argv[1], user, &conversation, &handle) != PAM_SUCCESS) return 3;
    if (argc > 4)
        if (void* module = dlopen(argv[4], RTLD_NOW | RTLD_NOLOAD))
            if (auto hook = reinterpret_cast<void (*)(void (*)(const char*, std::size_t))>(dlsym(module, "zorvik_login_test_observe")))
                hook(observe);
    const int result = pam_authenticate(handle, 0);
    std::printf("authenticate %s\n", result == PAM_SUCCESS ? "ok" : pam_strerror(handle, result));
    const void* item = nullptr;
    if (pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item) std::printf("user %s\n", static_cast<const char*>(item));
    pam_end(handle, result);
    std::printf("ended\n");
    std::fflush(stdout);
    return result == PAM_SUCCESS ? 0 : 1;
}
