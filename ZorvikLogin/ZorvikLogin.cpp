// pam_zorvik_login.so: supplies, once, the login that the owner handed to
// the reboot helper after a restart. It never decides a login itself: it
// returns PAM_IGNORE and leaves the check to the modules after it, which get
// the password through the display manager's own conversation.
#include "ZorvikLogin/ZorvikLogin.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/Secret.h"
#include "ZorvikRebootHelper/RebootClient.h"

#include <security/pam_modules.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace Helpers = Platform::Helpers;

namespace ZorvikLogin {

namespace {
constexpr std::size_t maximumDocument = 8192;
constexpr std::size_t maximumPassword = 1024;
constexpr const char* dataName = "zorvik_login_conversation";
void (*testObserver)(const char*, std::size_t) = nullptr;

// Counts UTF-16 code units; none for ill-formed UTF-8.
std::optional<std::size_t> utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

// The display manager's conversation, answered once for the password.
struct Wrapper {
    pam_conv original{};
    pam_conv own{};
    char* password = nullptr; // a locked page
    std::size_t capacity = 0;
    bool answered = false;
};

// The password's page is wiped once answered and freed at pam_end.
void forget(Wrapper* w) {
    if (w->password) Helpers::wipe(w->password, w->capacity);
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* w = static_cast<Wrapper*>(data);
    if (!w->answered && w->password && w->password[0] && count == 1 && messages[0]->msg_style == PAM_PROMPT_ECHO_OFF) {
        w->answered = true;
        auto* response = static_cast<pam_response*>(std::calloc(1, sizeof(pam_response)));
        char* answer = response ? strdup(w->password) : nullptr; // PAM frees (and wipes) the answer it is given
        forget(w);
        if (!answer) {
            std::free(response);
            return PAM_BUF_ERR;
        }
        response->resp = answer;
        *responses = response;
        return PAM_SUCCESS;
    }
    if (!w->original.conv) return PAM_CONV_ERR;
    return w->original.conv(count, messages, responses, w->original.appdata_ptr);
}

void cleanup(pam_handle_t*, void* data, int) {
    auto* w = static_cast<Wrapper*>(data);
    forget(w);
    if (w->password) {
        if (testObserver) testObserver(w->password, w->capacity);
        ::munlock(w->password, w->capacity);
        ::munmap(w->password, w->capacity);
    }
    delete w;
}

// The parked login from the reboot helper, asked once within 1 s.
std::optional<Helpers::SecretBytes> take() {
    auto client = ZorvikRebootHelper::RebootClient::connect(Helpers::rooted(ZorvikRebootHelper::rebootSocket));
    if (!client) return std::nullopt;
    auto document = client->take(std::chrono::milliseconds(1000));
    if (!document) return std::nullopt;
    Helpers::SecretBytes out(document->begin(), document->end());
    Helpers::wipe(*document);
    return out;
}

int supply(pam_handle_t* pamh, const Credential& credential) {
    if (!isAcceptableUsername(credential.username) || !isAcceptablePassword(credential.password)) return PAM_IGNORE;
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item && *static_cast<const char*>(item) &&
        credential.username != static_cast<const char*>(item))
        return PAM_IGNORE; // the display manager asks for someone else
    const void* conversation = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &conversation) != PAM_SUCCESS || !conversation) return PAM_AUTH_ERR;
    auto* w = new (std::nothrow) Wrapper;
    if (!w) return PAM_AUTH_ERR;
    w->original = *static_cast<const pam_conv*>(conversation);
    w->own = {converse, w};
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    w->capacity = (credential.password.size() + 1 + page - 1) / page * page;
    void* p = ::mmap(nullptr, w->capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        delete w;
        return PAM_AUTH_ERR;
    }
    w->password = static_cast<char*>(p);
    ::mlock(w->password, w->capacity);
    std::memcpy(w->password, credential.password.data(), credential.password.size());
    // The wrapper lives as long as the handle: pam_end's cleanup wipes and frees it.
    if (pam_set_data(pamh, dataName, w, cleanup) != PAM_SUCCESS) {
        cleanup(pamh, w, 0);
        return PAM_AUTH_ERR;
    }
    if (pam_set_item(pamh, PAM_USER, credential.username.c_str()) != PAM_SUCCESS ||
        pam_set_item(pamh, PAM_AUTHTOK, credential.password.c_str()) != PAM_SUCCESS ||
        pam_set_item(pamh, PAM_CONV, &w->own) != PAM_SUCCESS) {
        forget(w);
        return PAM_AUTH_ERR;
    }
    return PAM_IGNORE;
}

} // namespace

bool isAcceptableUsername(std::string_view name) {
    const auto units = utf16Units(name);
    return units && *units >= 1 && *units <= 64 && name.find('\0') == std::string_view::npos;
}

bool isAcceptablePassword(std::string_view password) {
    return !password.empty() && password.size() <= maximumPassword && password.find('\0') == std::string_view::npos;
}

std::optional<Credential> readCredential(std::string_view document) {
    if (document.size() > maximumDocument) return std::nullopt;
    auto members = Helpers::parseFlatObject(document);
    if (!members) return std::nullopt;
    const auto username = members->find("username"), password = members->find("password");
    if (username == members->end() || password == members->end() || !username->second.isString ||
        !password->second.isString)
        return std::nullopt;
    Credential c;
    c.username.assign(username->second.text.data(), username->second.text.size());
    c.password.reserve(std::max<std::size_t>(password->second.text.size() + 1, 32)); // on the heap, so moves leave no copy
    c.password.assign(password->second.text.data(), password->second.text.size());
    return c;
}

} // namespace ZorvikLogin

// Only PAM's entry points (and the test hook) leave the module.
#define ZORVIK_EXPORT __attribute__((visibility("default")))

extern "C" {

ZORVIK_EXPORT void zorvik_login_test_observe(void (*observer)(const char*, std::size_t)) { ZorvikLogin::testObserver = observer; }

ZORVIK_EXPORT PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int, const char**) {
    try {
        auto document = ZorvikLogin::take();
        if (!document || document->empty()) return PAM_IGNORE;
        auto credential = ZorvikLogin::readCredential(Helpers::view(*document));
        if (!credential) return PAM_IGNORE;
        const int result = ZorvikLogin::supply(pamh, *credential);
        Helpers::wipe(credential->password);
        return result;
    } catch (const std::exception&) {
        return PAM_AUTH_ERR; // under "optional" a login by hand still goes on
    } catch (...) {
        return PAM_AUTH_ERR; // nothing may unwind into the display manager
    }
}

ZORVIK_EXPORT PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

} // extern "C"
