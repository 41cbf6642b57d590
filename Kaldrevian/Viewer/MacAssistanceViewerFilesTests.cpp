// Files with a Mac host: the viewer as the transfer engine's connection, and
// the gate of file messages a scripted host sends on loopback.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

class ViewerFilesTest : public HostSessionHarness {
protected:
    ViewerFilesTest() : HostSessionHarness(true) {}
    void ready(bool clipboard, bool read, bool write) {
        auto r = readyRecord(UUID::random());
        r.capabilities = SessionCapabilities{true, true, false, clipboard, read, write};
        ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
        ASSERT_TRUE(settle([&] { return viewer->fileCapabilities->clipboard == clipboard &&
                                        viewer->fileCapabilities->fileRead == read &&
                                        viewer->fileCapabilities->fileWrite == write && viewer->geometry; }, 10));
    }
    void filePaste(bool on) { defaults.set("viewer.labs.filePaste", Platform::Json::Value(on)); }
    // Sends from the host on "file-transfer" and waits for what reaches the engine.
    std::size_t deliveredAfter(const std::string& text) {
        const auto before = received.size();
        EXPECT_TRUE(host->peer()->sendFileData(Platform::toBytes(text)));
        settle([&] { return received.size() > before; }, 1);
        return received.size() - before;
    }
    std::vector<Bytes> received;
};

TEST_F(ViewerFilesTest, WithoutASessionNothingTransfers) {
    makeViewer();
    EXPECT_FALSE(viewer->canTransferFiles());
    EXPECT_EQ(viewer->transferStateKey(), ":false:false:false");
    EXPECT_FALSE(viewer->remotePublicKey());
    EXPECT_FALSE(viewer->sendFileMessage(Platform::toBytes("x")));
    EXPECT_FALSE(viewer->supportsFileResume());
    EXPECT_FALSE(viewer->fileStorageKey());
}

TEST_F(ViewerFilesTest, TheGateOfFileMessages) {
    reachByAccount();
    ASSERT_TRUE(settle([&] { return open(viewer->currentPeer(), "file-transfer") && open(host->peer(), "file-transfer"); }, 20));
    ready(false, true, true); // files but no clipboard
    EXPECT_FALSE(viewer->canTransferFiles());
    ready(true, false, true);
    EXPECT_TRUE(viewer->canTransferFiles());
    EXPECT_EQ(viewer->transferStateKey(), viewer->session->sessionID.uuidString() + ":true:false:true");
    for (char c : viewer->transferStateKey().substr(0, 36)) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
    EXPECT_EQ(viewer->remotePublicKey(), std::optional<Bytes>(host->identity().publicKey()));

    bool invalidatedWith = true;
    int invalidations = 0;
    const UUID first = viewer->bindFileReceiver([this](const Bytes& m) { received.push_back(m); },
                                                [&](bool v) { invalidatedWith = v, ++invalidations; });
    EXPECT_EQ(viewer->fileBinding, std::optional<UUID>(first));

    // The labs switch is off: nothing reaches the engine, nothing is sent.
    EXPECT_EQ(deliveredAfter("a"), 0u);
    EXPECT_FALSE(viewer->sendFileMessage(Platform::toBytes("out")));
    filePaste(true);
    EXPECT_EQ(deliveredAfter("b"), 1u);
    EXPECT_EQ(received.back(), Platform::toBytes("b"));
    EXPECT_TRUE(viewer->sendFileMessage(Platform::toBytes("out")));

    // A locked screen drops them.
    viewer->screenLocked = true;
    EXPECT_EQ(deliveredAfter("c"), 0u);
    viewer->screenLocked = false;

    // A callback of an older binding drops what reaches it.
    auto oldCallback = viewer->currentPeer()->onFile;
    const UUID second = viewer->bindFileReceiver([this](const Bytes& m) { received.push_back(m); }, nullptr);
    const auto before = received.size();
    oldCallback(Platform::toBytes("stale"));
    EXPECT_EQ(received.size(), before);
    EXPECT_EQ(deliveredAfter("d"), 1u);

    // Unbinding a stale binding leaves the current one.
    viewer->unbindFileReceiver(first);
    EXPECT_EQ(viewer->fileBinding, std::optional<UUID>(second));
    EXPECT_TRUE(viewer->currentPeer()->onFile);
    viewer->unbindFileReceiver(second);
    EXPECT_FALSE(viewer->fileBinding);
    EXPECT_FALSE(viewer->currentPeer()->onFile);
    EXPECT_EQ(invalidations, 0); // not called by an unbind

    // The end of the session invalidates a binding with false.
    viewer->bindFileReceiver([](const Bytes&) {}, [&](bool v) { invalidatedWith = v, ++invalidations; });
    viewer->finishSession(kEnded);
    EXPECT_EQ(invalidations, 1);
    EXPECT_FALSE(invalidatedWith);
}

} // namespace
} // namespace Kaldrevian
