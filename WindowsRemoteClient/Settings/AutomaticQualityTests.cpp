/*
 * Checks which automatic qualities count as valid, how decode reports are numbered and how the
 * status text is formatted. The numbering test sends one state through successive calls, so its
 * expectations depend on their order. The text test changes the process's numeric locale and has
 * to put it back.
 */
#include "WindowsRemoteClient/Settings/AutomaticQuality.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace WindowsRemoteClient;

TEST(WindowsAutomaticQuality, Validity) {
    struct Row { std::int64_t edge, bitrate, fps; bool valid; };
    // Bitrate and frame rate are probed on both sides of their bounds: 1,000,000 passes and
    // 999,999 fails, 120 passes and 121 fails. The edge is no plain range, as 3200 fails between
    // 2560 and 3840.
    const Row rows[] = {
        {3200, 10'000'000, 60, false},   {1920, 999'999, 60, false},      {1920, 400'000'001, 60, false},
        {1920, 10'000'000, 121, false},  {1920, 10'000'000, 14, false},   {4096, 10'000'000, 60, false},
        {960, 1'000'000, 15, true},      {3840, 400'000'000, 120, true},  {2560, 12'345'678, 25, true},
    };
    for (const auto& r : rows) {
        WindowsAutomaticQuality q;
        q.longEdge = r.edge;
        q.bitrate = r.bitrate;
        q.fps = r.fps;
        EXPECT_EQ(q.isValid(), r.valid) << r.edge << "/" << r.bitrate << "/" << r.fps;
    }
}

TEST(WindowsAutomaticQuality, FeedbackNumbering) {
    WindowsAutomaticFeedbackState s;
    EXPECT_EQ(s.next(0.0), 1u);
    // Too early by 0.2 seconds. A refused call uses up no number, so the next one gets 2.
    EXPECT_EQ(s.next(0.3), std::nullopt);
    EXPECT_EQ(s.next(0.5), 2u);
    EXPECT_EQ(s.next(std::nan("")), std::nullopt);
    // If infinity were stored as lastSent, no later report could ever be due.
    EXPECT_EQ(s.next(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(s.lastSent, 0.5);
    EXPECT_EQ(s.next(1.1), 3u);

    WindowsAutomaticFeedbackState last;
    // One below the signed 64-bit maximum: one more number is given out, then the counter stays
    // where it is.
    last.sequence = 9'223'372'036'854'775'806u;
    EXPECT_EQ(last.next(10.0), 9'223'372'036'854'775'807u);
    EXPECT_EQ(last.next(20.0), std::nullopt);
    EXPECT_EQ(last.sequence, 9'223'372'036'854'775'807u);
}

TEST(WindowsAutomaticQuality, StatusText) {
    WindowsAutomaticQuality q;
    q.longEdge = 2560;
    q.fps = 60;
    q.bitrate = 12'500'000;
    EXPECT_EQ(automaticQualityText(q), "긴 변 2560px · 60 FPS · 12.5 Mbps");
    q.bitrate = 12'345'678;
    // A comma-decimal locale must not change the text.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the next setlocale call may overwrite the string behind the pointer.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(automaticQualityText(q), "긴 변 2560px · 60 FPS · 12.3 Mbps");
    std::setlocale(LC_NUMERIC, saved.c_str());
}
