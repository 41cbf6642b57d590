#include "Kaldrevian/Interface/MonitorContinuityView.h"
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Platform/Core/RunLoop.h"
#include "testing/QtDisplay.h"
#include "testing/RequireServer.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

QQuickItem* named(QQuickItem* root, const char* name) { return root->findChild<QQuickItem*>(QString::fromUtf8(name)); }

// Dark pixels in a row band of the grab: where text or a control was drawn.
int darkPixels(const QImage& image, QRect band) {
    int n = 0;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x)
            if (qGray(image.pixel(x, y)) < 160) ++n;
    return n;
}

TEST(MonitorContinuityViewTest, SwitchMessageAndARetryOnlyAfterAFailure) {
    ZORVIK_REQUIRE_QT(app);
    (void)app;
    auto controller = std::make_shared<MonitorContinuityController>("/nonexistent", MonitorContinuityController::Sources{});
    bool preference = true;
    std::vector<bool> written;
    QQuickWindow window;
    window.setTitle("standby view test");
    window.resize(480, 160);
    window.setColor(Qt::white);
    auto* view = Interface::makeMonitorContinuityView(
        window.contentItem(), controller,
        {[&] { return preference; }, [&](bool on) {
             written.push_back(on);
             preference = on;
         }});
    ASSERT_TRUE(view);
    view->setWidth(460);
    view->setX(10);
    view->setY(10);
    window.show();
    auto& loop = Platform::MainActor::loop();
    ASSERT_TRUE(loop.runUntil([&] { return window.isExposed(); }, Platform::seconds(10)));

    auto* toggle = named(view, "agent.monitorContinuity");
    auto* message = named(view, "agent.monitorContinuity.message");
    auto* retry = named(view, "agent.monitorContinuity.retry");
    ASSERT_TRUE(toggle && message && retry);
    EXPECT_EQ(toggle->property("text").toString().toStdString(), "모니터 없이 사용");
    EXPECT_TRUE(toggle->property("checked").toBool());
    EXPECT_EQ(message->property("text").toString().toStdString(),
              "충전 중 외부 모니터가 없을 때만 원격 대기 화면을 준비합니다.");
    EXPECT_FALSE(retry->isVisible());
    // The message is drawn in caption size: smaller than the switch's label.
    EXPECT_LT(message->property("font").value<QFont>().pointSizeF(), toggle->property("font").value<QFont>().pointSizeF());

    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    QImage calm = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) calm.save(QString(dir) + "/standby-view.png");
    // Nothing under the message while no attempt failed.
    const QRect below(0, int(view->y() + message->y() + message->height() + 4), 480, 40);
    EXPECT_GT(darkPixels(calm, QRect(0, int(view->y() + message->y()), 480, int(message->height()))), 20);
    EXPECT_EQ(darkPixels(calm, below), 0);

    controller->failed = true;
    controller->message = std::string("가상 대기 화면을 준비하지 못했습니다.");
    ASSERT_TRUE(loop.runUntil([&] { return retry->isVisible(); }, Platform::seconds(5)));
    EXPECT_EQ(retry->property("text").toString().toStdString(), "대기 화면 다시 준비");
    EXPECT_EQ(message->property("text").toString().toStdString(), "가상 대기 화면을 준비하지 못했습니다.");
    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    QImage failed = window.grabWindow().convertToFormat(QImage::Format_RGB32);
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) failed.save(QString(dir) + "/standby-view-failed.png");
    EXPECT_GT(darkPixels(failed, below), 20);

    // The button is the controller's retry: the back-off starts afresh.
    controller->attempts = 4;
    controller->lastAttempt = 100;
    QMetaObject::invokeMethod(retry, "clicked");
    EXPECT_EQ(controller->attempts, 0);
    EXPECT_EQ(controller->lastAttempt, -std::numeric_limits<double>::infinity());
    ASSERT_TRUE(loop.runUntil([&] { return !controller->operation; }, Platform::seconds(5)));

    // The switch writes the preference, and follows it when it changes elsewhere.
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_EQ(written, std::vector<bool>{false});
    preference = true;
    controller->failed = false;
    ASSERT_TRUE(loop.runUntil([&] { return toggle->property("checked").toBool() && !retry->isVisible(); },
                              Platform::seconds(5)));
    EXPECT_EQ(written, std::vector<bool>{false});
    delete view;
}

} // namespace
} // namespace Kaldrevian
