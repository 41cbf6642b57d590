#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;

TEST(MacRebootRecoveryTest, TheSwitchIsThePropertyListBoolean) {
    const std::pair<std::optional<Value>, bool> cases[] = {
        {std::nullopt, false}, {Value(true), true}, {Value(false), false},
        {Value(std::string("true")), false}, {Value(std::int64_t(1)), false}};
    for (const auto& [value, expected] : cases) {
        Value plist = Value::object();
        if (value) plist.set("ZorvikRebootRecoveryEnabled", *value);
        Platform::InfoPlist info(plist);
        EXPECT_EQ(isRebootRecoveryEnabled(&info), expected);
    }
}

TEST(MacRebootRecoveryTest, ARefreshAsksNothing) {
    MacRebootRecovery recovery;
    Platform::runBlocking(recovery.refreshStatus());
    EXPECT_EQ(recovery.refreshes, 1);
}

} // namespace
} // namespace Kaldrevian
