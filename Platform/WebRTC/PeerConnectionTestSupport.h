#pragma once
// What tests read of the peer connection's internals.

namespace Platform::WebRTC {

// The reference count the most recently released peer's pipeline had just
// before its owner's last unref (1 when nothing else still held it).
int pipelineReferencesAtLastRelease();

} // namespace Platform::WebRTC
