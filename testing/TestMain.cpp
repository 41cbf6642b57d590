#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace {
// Each test starts with an empty main run loop.
class CleanRunLoop : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { Platform::MainActor::loop().discardAll(); }
    void OnTestEnd(const ::testing::TestInfo&) override { Platform::MainActor::loop().discardAll(); }
};
} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ZORVIK_LOG")) Platform::Log::setPrintLevel(Platform::Log::Level::error);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanRunLoop);
    return RUN_ALL_TESTS();
}
