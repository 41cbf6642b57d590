#include "Kaldrevian/Transport/ZorvikStreamS2Pacer.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

TEST(ZorvikStreamS2Pacer, Configure) {
    struct Case { std::optional<std::int64_t> bits; double rate; double burst; };
    const Case cases[] = {
        {100000, 71875, 16384},        // raised to 500 kbit/s
        {500000, 71875, 16384},
        {50000000, 4312500, 86250},    // lowered to 30 Mbit/s
        {30000000, 4312500, 86250},
        {8000000, 1150000, 23000},
        {std::nullopt, 0, 16384},
    };
    for (auto c : cases) {
        ZorvikStreamS2Pacer p;
        p.configure(c.bits, 5);
        EXPECT_DOUBLE_EQ(p.rate, c.rate) << c.bits.value_or(-1);
        EXPECT_DOUBLE_EQ(p.burst(), c.burst) << c.bits.value_or(-1);
        EXPECT_DOUBLE_EQ(p.tokens, c.burst) << "a newly enabled pacer starts full";
        EXPECT_EQ(p.at, 5.0);
    }
}

TEST(ZorvikStreamS2Pacer, LoweringNeverAddsTokensAndOffFromOnKeepsThem) {
    ZorvikStreamS2Pacer p;
    p.configure(50000000, 0);
    ASSERT_DOUBLE_EQ(p.tokens, 86250);
    p.configure(100000, 1);
    EXPECT_DOUBLE_EQ(p.tokens, 16384);
    p.spend(10000);
    p.configure(50000000, 2); // raising from on keeps what is there
    EXPECT_DOUBLE_EQ(p.tokens, 6384);
    p.configure(std::nullopt, 3);
    EXPECT_DOUBLE_EQ(p.rate, 0);
    EXPECT_DOUBLE_EQ(p.tokens, 6384);
}

TEST(ZorvikStreamS2Pacer, RefillAndSpend) {
    ZorvikStreamS2Pacer p;
    p.configure(8000000, 0); // 1,150,000 B/s, burst 23,000
    p.spend(30000);
    EXPECT_DOUBLE_EQ(p.tokens, 0) << "never negative";
    EXPECT_DOUBLE_EQ(p.refill(0, 10), -23000.0 / 1150000) << "ten idle seconds refill only to the burst";
    EXPECT_DOUBLE_EQ(p.tokens, 23000);
    p.spend(23000);
    EXPECT_NEAR(p.refill(11500, 10.005), 0.005, 1e-12);
    EXPECT_NEAR(p.tokens, 5750, 1e-6);
    EXPECT_NEAR(p.refill(5750, 9), 0, 1e-12) << "a clock that steps back refills nothing";
    EXPECT_EQ(p.at, 9.0);

    ZorvikStreamS2Pacer q;
    q.rate = 1000000;
    q.tokens = 1091.95;
    q.at = 1;
    double wait = q.refill(1092, 1);
    EXPECT_NEAR(wait, 0.00000005, 1e-12);
    EXPECT_LE(wait, ZorvikStreamS2Pacer::shortestWait);
    q.spend(1092);
    EXPECT_DOUBLE_EQ(q.tokens, 0);
}
