#pragma once
// A test seam of zorvik host: with ZORVIK_TEST_ENCODER_STALL_SECONDS=N set,
// the first picture handed to any HEVC compression session of the process
// sits in the "library" for N seconds, and completing or ending that session
// waits for it, as a libx265 call that does not return would. The host's stop
// is tested against it; nothing sets it outside tests.
namespace Zorvik {

// Installs the stalling sessions when the variable asks for them (says so on
// stderr); otherwise does nothing.
void installEncoderStallSeam();

} // namespace Zorvik
