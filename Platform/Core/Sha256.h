#pragma once
#include "Platform/Core/Crypto.h"
#include <memory>

namespace Platform::Crypto {

// SHA-256 over data fed in pieces (files read block by block).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    // The digest of everything fed so far; the hasher is then spent.
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Platform::Crypto
