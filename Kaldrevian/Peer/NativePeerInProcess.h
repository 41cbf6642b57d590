#pragma once
// Two peers of one session inside one process, for demos, benchmarks and
// tests: their signals travel through the main actor as a session would
// carry them.
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/RunLoop.h"

#include <memory>
#include <string>

namespace Kaldrevian {

// `from`'s signals reach `to` on the main actor for as long as `to` lives.
inline void forwardSignals(const std::shared_ptr<NativePeer>& from, const std::shared_ptr<NativePeer>& to) {
    std::weak_ptr<NativePeer> weak = to;
    from->onSignal = [weak](const std::string& kind, const Bytes& payload) {
        Platform::MainActor::post([weak, kind, payload] {
            if (auto p = weak.lock()) p->handleSignal(kind, payload);
        });
    };
}

// Binds both peers to one new session and forwards their signals both ways.
inline void pairInProcess(const std::shared_ptr<NativePeer>& host, const std::shared_ptr<NativePeer>& viewer) {
    const UUID session = UUID::random();
    host->bindSession(session);
    viewer->bindSession(session);
    forwardSignals(host, viewer);
    forwardSignals(viewer, host);
}

} // namespace Kaldrevian
