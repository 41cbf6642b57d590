#pragma once
// A host model built from a temporary HOME: the file keychain, a defaults
// file and a property list of its own, with counters on the keychain.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian::Testing {

// The captured log lines, one a line, for a failure message.
inline std::string joined(const Platform::LogCapture& logs) {
    std::string out;
    for (const auto& l : logs.lines()) out += l + "\n";
    return out;
}

class AgentHome : public ::testing::Test, public AgentTestHome {
protected:
    void SetUp() override { open(home.path()); }
    void TearDown() override {
        // The model the test made is gone by now and cancelled its sleeping
        // retries; the tasks it started without a handle (the viewer-end
        // confirmation, the wallpaper publisher's wait) hold it weakly and are
        // cancelled here. Each ends at its next turn of the loop, which must
        // come before the loop's work is dropped, or its frame is left behind.
        endCase();
    }
    // Also a table case's end, once its model is gone.
    static void endCase() {
        Platform::cancelDetachedTasks();
        Platform::MainActor::loop().drain();
        Platform::MainActor::loop().discardAll();
    }
    // Items seeded before the model exists go straight to the file store.
    void seed(const std::string& account, const std::string& text) {
        Platform::Keychain::Item item{KeychainSessionStore::service, account, account, "ak", Platform::toBytes(text)};
        ASSERT_EQ(files->add(item), Platform::Keychain::errSecSuccess);
    }
    std::optional<std::string> stored(const std::string& account) {
        Platform::Keychain::Item item;
        if (files->copyMatching(KeychainSessionStore::service, account, item) != Platform::Keychain::errSecSuccess)
            return std::nullopt;
        return std::string(item.data.begin(), item.data.end());
    }

};

} // namespace Kaldrevian::Testing
