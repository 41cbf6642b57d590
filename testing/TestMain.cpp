#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Web/HTTPSClient.h"
#include "testing/HelperScratch.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {
// Each test starts with an empty main run loop.
class CleanRunLoop : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { Platform::MainActor::loop().discardAll(); }
    void OnTestEnd(const ::testing::TestInfo&) override { Platform::MainActor::loop().discardAll(); }
};
} // namespace

int main(int argc, char** argv) {
    // Before any thread: a mount namespace is the calling thread's alone.
    Testing::enterTrustedScratchNamespace();
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    if (!std::getenv("ZORVIK_LOG")) Platform::Log::setPrintLevel(Platform::Log::Level::error);
    // The machine's system bus is never a test's: libdbus reads this once per
    // process, so it names a scratch socket where a test may start a bus of
    // its own (Testing::processSystemBus); until then no service answers.
    const std::string systemBus = "unix:path=/tmp/zorvik-system-bus-" + std::to_string(::getpid());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanRunLoop);
    const int result = RUN_ALL_TESTS();
    // Before exit handlers run: an encoder torn down at a test's end may still
    // be inside its library, and a build that finished after the test may have
    // left one in work posted to the main loop, which goes at exit otherwise.
    for (int round = 0; round < 3; ++round) {
        Platform::DetachedJobs::waitForAll(std::chrono::seconds(10));
        Platform::MainActor::loop().discardAll();
    }
    Platform::DetachedJobs::waitForAll(std::chrono::seconds(10));
    // An encoder given up as stalled under a test's virtual clock is only slow.
    Platform::DetachedJobs::waitForAbandoned(std::chrono::seconds(10));
    // A request still in flight when its test ended must not finish amid the
    // exit handlers.
    Platform::Web::HTTPSClient::stopAllBeforeExit(std::chrono::seconds(10));
    Platform::DetachedJobs::endNowIfAbandonedRunning(result);
    return result;
}
