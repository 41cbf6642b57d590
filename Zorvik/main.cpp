#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include <cstdio>
#include <exception>

using namespace Kaldrevian;

int main() {
    try {
        auto identity = DeviceIdentity::load();
        auto fingerprint = Platform::hexString(Platform::Crypto::sha256(identity.publicKey()));
        std::printf("device fingerprint: %s\n", fingerprint.c_str());
        std::printf("keychain: %s\n", Platform::Keychain::Store::standard().directory().c_str());
        return 0;
    } catch (const Platform::Error& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.localizedDescription().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.what());
    }
    return 1;
}
