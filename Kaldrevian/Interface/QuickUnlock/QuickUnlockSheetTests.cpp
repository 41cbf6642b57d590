// The quick-unlock sheet's window under Xvfb (Qt Quick), its model over a
// real Secret Service (gnome-keyring on a private bus): items found by
// objectName, the password typed through XTEST.
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/QtDisplay.h"
#include "testing/SecretService.h"
#include "testing/TempDir.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace Kaldrevian {
namespace {

const std::string kMac = "mac-sheet-1";

// Each test gets its own keyring, file keychain and defaults below a temporary folder. stores
// holds plain pointers to the three, so startKeyring() has to run before open() or any use of
// stores.
class QuickUnlockSheetWindowTest : public ::testing::Test {
protected:
    Testing::TempDir tmp{"zorvik-quick-unlock"};
    std::unique_ptr<Testing::SecretService> keyring;
    std::unique_ptr<Platform::Secrets::Store> secrets;
    std::unique_ptr<Platform::Keychain::Store> fileKeychain;
    std::unique_ptr<Platform::UserDefaults> defaults;
    QuickUnlockStores stores;
    std::unique_ptr<Interface::QuickUnlockSheet> sheet;
    int unlocks = 0;

    // False, with the reason in why, when no Secret Service can be started; the tests then skip
    // instead of failing.
    bool startKeyring(std::string& why) {
        keyring = Testing::SecretService::start(&why);
        if (!keyring) return false;
        secrets = std::make_unique<Platform::Secrets::Store>(keyring->address());
        fileKeychain = std::make_unique<Platform::Keychain::Store>(tmp / "keychain");
        defaults = std::make_unique<Platform::UserDefaults>(tmp / "defaults.json");
        stores = {secrets.get(), fileKeychain.get(), defaults.get()};
        return true;
    }
    // The sheet goes first, while the stores its model was given still exist.
    void TearDown() override { sheet.reset(); }
    // Runs the main loop until the condition holds or s seconds pass, and returns false on the
    // timeout. Sleeping instead would stall the sheet, whose closing is itself queued on that
    // loop.
    static bool waitFor(const std::function<bool()>& done, double s = 10) {
        return Platform::MainActor::loop().runUntil(done, Platform::seconds(s));
    }
    // An empty function stands for a sheet opened without a live session, which changes the save
    // button's text. A sheet from an earlier call is replaced. Waiting for exposure means the
    // window is on screen before a test looks at its items.
    bool open(bool withUnlock) {
        auto model = std::make_shared<QuickUnlockSettings>(
            kMac, "Studio Mac", withUnlock ? std::function<void()>([this] { ++unlocks; }) : std::function<void()>(), stores);
        sheet = Interface::QuickUnlockSheet::show(model);
        return sheet && waitFor([&] { return sheet->window()->isExposed(); });
    }
    QQuickItem* find(const char* name) const { return sheet->window()->contentItem()->findChild<QQuickItem*>(name); }
    // isVisible() is the effective state: an item inside a hidden parent counts as hidden too. A
    // missing item also gives false, so an EXPECT_FALSE on it passes for a misspelt name.
    bool shown(const char* name) const {
        auto* i = find(name);
        return i && i->isVisible();
    }
    // A missing item gives "<missing>", so the comparison fails with a readable value instead of a
    // null dereference.
    std::string property(const char* name, const char* what) const {
        auto* i = find(name);
        return i ? i->property(what).toString().toStdString() : std::string("<missing>");
    }
    // Saved under ZORVIK_GRAB_DIR when set; something besides the ground was drawn.
    void grab(const std::string& name) {
        QImage image;
        waitFor([&] {
            image = sheet->window()->grabWindow();
            return !image.isNull() && image.width() > 0;
        });
        ASSERT_FALSE(image.isNull());
        // The grabbed image is in device pixels: at a ratio of 2 it has to be 880 wide.
        EXPECT_EQ(image.width(), 440 * int(image.devicePixelRatio()));
        bool drawn = false;
        // Looks at every second pixel in both directions and stops at the first dark one. At ratio
        // 1 that is at most 220 × 180 samples, and an evenly light window finds none and fails.
        for (int y = 0; y < image.height() && !drawn; y += 2)
            for (int x = 0; x < image.width() && !drawn; x += 2) drawn = image.pixelColor(x, y).lightness() < 128;
        EXPECT_TRUE(drawn) << name;
        if (const char* d = std::getenv("ZORVIK_GRAB_DIR"))
            image.save(QString(d) + "/quick-unlock-" + QString::fromStdString(name) + ".png");
    }
};

TEST_F(QuickUnlockSheetWindowTest, AFirstPasswordTypedAndSavedWithReturn) {
    ZORVIK_REQUIRE_QT(app);
    std::string why;
    if (!startKeyring(why)) GTEST_SKIP() << "no Secret Service to test against: " << why;
    ASSERT_TRUE(open(false));
    EXPECT_EQ(sheet->window()->title().toStdString(), "Mac 잠금 해제");
    EXPECT_EQ(sheet->window()->width(), 440);
    EXPECT_EQ(sheet->window()->height(), 360);
    for (const char* name : {"quickUnlock.password", "quickUnlock.cancel", "quickUnlock.done", "quickUnlock.save"})
        EXPECT_TRUE(shown(name)) << name;
    EXPECT_EQ(property("quickUnlock.title", "text"), "Mac 잠금 해제");
    EXPECT_EQ(property("quickUnlock.macName", "text"), "Studio Mac");
    EXPECT_EQ(property("quickUnlock.cancel", "text"), "취소");
    EXPECT_EQ(property("quickUnlock.done", "text"), "완료");
    EXPECT_EQ(property("quickUnlock.save", "text"), "저장");
    EXPECT_EQ(property("quickUnlock.automatic", "text"), "연결하면 자동 잠금 해제");
    EXPECT_TRUE(find("quickUnlock.automatic")->property("checked").toBool());
    EXPECT_EQ(property("quickUnlock.password", "placeholderText"), "Mac 로그인 암호");
    EXPECT_EQ(find("quickUnlock.password")->property("echoMode").toInt(), 2); // TextInput.Password
    EXPECT_FALSE(shown("quickUnlock.savedLabel"));
    EXPECT_FALSE(shown("quickUnlock.delete"));
    EXPECT_FALSE(shown("quickUnlock.message"));
    // With nothing typed and nothing stored there is nothing to save, so both confirming buttons
    // are off.
    EXPECT_FALSE(find("quickUnlock.save")->isEnabled());
    EXPECT_FALSE(find("quickUnlock.done")->isEnabled());
    grab("empty");

    // A user clicks into the field, types and presses Return.
    Display* x = XOpenDisplay(app->displayName().c_str());
    ASSERT_TRUE(x);
    // Synthetic keys go to whichever window has the keyboard, so the sheet must be active before
    // any are sent.
    ASSERT_TRUE(waitFor([&] { return sheet->window()->isActive(); }));
    auto* field = find("quickUnlock.password");
    // XTEST moves the pointer in screen coordinates, hence the mapping out of the item's own.
    const QPointF centre = field->mapToGlobal(QPointF(field->width() / 2, field->height() / 2));
    XTestFakeMotionEvent(x, DefaultScreen(x), int(centre.x()), int(centre.y()), CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); }));
    // Each key is pressed and released. All four characters are typed without Shift on a usual
    // layout, so no modifier has to be held.
    for (KeySym k : {XK_p, XK_w, XK_4, XK_2}) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), False, CurrentTime);
    }
    // Xlib buffers requests, and this connection is separate from Qt's: without the flush the wait
    // below could run out with the keys still unsent.
    XFlush(x);
    ASSERT_TRUE(waitFor([&] { return sheet->model()->password.get() == "pw42"; })) << sheet->model()->password.get();
    EXPECT_TRUE(find("quickUnlock.save")->isEnabled());
    grab("typed");
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), False, CurrentTime);
    XFlush(x);
    XCloseDisplay(x);
    // The dismissal is queued for a later turn of the loop, so the sheet is not yet closed when
    // the key arrives.
    ASSERT_TRUE(waitFor([&] { return !sheet->isOpen(); }));
    EXPECT_FALSE(sheet->window()->isVisible());
    // Read back from the stores rather than the model, which shows that the save really reached
    // them.
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::optional<std::string>("pw42"));
    EXPECT_EQ(defaults->boolean("quickUnlockAuto." + kMac), std::optional<bool>(true));
    EXPECT_EQ(sheet->model()->message.get(), std::optional<std::string>("이 기기에 저장했어요."));
}

TEST_F(QuickUnlockSheetWindowTest, AStoredPasswordFromALiveSessionSavesAndUnlocks) {
    ZORVIK_REQUIRE_QT(app);
    std::string why;
    if (!startKeyring(why)) GTEST_SKIP() << "no Secret Service to test against: " << why;
    // The false is the automatic choice; it comes back below as the unchecked switch.
    QuickUnlockSettings::savePassword("stored", kMac, false, stores);
    ASSERT_TRUE(open(true));
    EXPECT_EQ(property("quickUnlock.save", "text"), "저장하고 잠금 해제");
    EXPECT_TRUE(shown("quickUnlock.savedLabel"));
    EXPECT_TRUE(shown("quickUnlock.delete"));
    EXPECT_EQ(property("quickUnlock.delete", "text"), "저장된 암호 삭제");
    EXPECT_EQ(property("quickUnlock.password", "placeholderText"), "새 암호로 변경");
    EXPECT_FALSE(find("quickUnlock.automatic")->property("checked").toBool());
    // The field is empty, yet a stored password is enough to save, unlike in the first test.
    EXPECT_TRUE(find("quickUnlock.save")->isEnabled());
    grab("stored");
    // Delete, then the message shows; the field and switch follow the model.
    QMetaObject::invokeMethod(find("quickUnlock.delete"), "clicked");
    ASSERT_TRUE(waitFor([&] { return shown("quickUnlock.message"); }));
    EXPECT_EQ(property("quickUnlock.message", "text"), "저장된 암호를 삭제했어요.");
    EXPECT_FALSE(shown("quickUnlock.delete"));
    EXPECT_FALSE(find("quickUnlock.save")->isEnabled());
    grab("deleted");
    // Cancel writes nothing and closes.
    sheet->model()->password = std::string("typed");
    QMetaObject::invokeMethod(find("quickUnlock.cancel"), "clicked");
    ASSERT_TRUE(waitFor([&] { return !sheet->isOpen(); }));
    // Proves two things: the deletion reached the store, and the text set before the cancel was
    // not written.
    EXPECT_EQ(QuickUnlockSettings::storedPassword(kMac, stores), std::nullopt);
    EXPECT_EQ(unlocks, 0);

    // Saved again with the bottom button: the unlock action runs.
    QuickUnlockSettings::savePassword("stored", kMac, false, stores);
    // Saving with an empty field uses the stored password and runs the unlock action exactly once,
    // taking the count from 0 to 1.
    ASSERT_TRUE(open(true));
    QMetaObject::invokeMethod(find("quickUnlock.save"), "clicked");
    ASSERT_TRUE(waitFor([&] { return !sheet->isOpen(); }));
    EXPECT_EQ(unlocks, 1);
    // Closing the window is a cancel.
    ASSERT_TRUE(open(true));
    // Goes through the window's visibleChanged handler, not the cancel button. closed shows that
    // the model was told, and the count staying at 1 shows that no unlock ran.
    sheet->window()->close();
    ASSERT_TRUE(waitFor([&] { return !sheet->isOpen(); }));
    EXPECT_TRUE(sheet->model()->closed);
    EXPECT_EQ(unlocks, 1);
}

} // namespace
} // namespace Kaldrevian
