/*
 * Drives the mailbox and the output order with plain ints as pictures and hand-written times, so
 * no session, clock or thread is involved. The mailbox cases follow pictures through offer,
 * handOff, retire and delivered, then through the stall and close paths; the last case checks the
 * release order.
 */
#include "Kaldrevian/Encoding/ZorvikStreamEncoderMailbox.h"

#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::Video::MediaTime;
using Box = ZorvikStreamEncoderMailbox<int>;
using Kind = Box::Offer::Kind;

TEST(EncoderMailbox, AdmitsUpToTheLimitAndParksTheNewest) {
    Box box;
    box.encodingLimit = 2;
    // Ids come from admission and start at 1; that they equal the picture values here is a
    // coincidence of the order.
    EXPECT_EQ(box.offer(1, 0).id, 1);
    EXPECT_EQ(box.offer(2, 0).id, 2);
    auto third = box.offer(3, 0);
    EXPECT_EQ(third.kind, Kind::parked);
    EXPECT_FALSE(third.replacedWaiting);
    auto fourth = box.offer(4, 0);
    EXPECT_EQ(fourth.kind, Kind::parked);
    EXPECT_TRUE(fourth.replacedWaiting);
    auto next = box.retire(1, false, 1);
    ASSERT_TRUE(std::holds_alternative<Box::Next>(next));
    // Picture 4 took the parking place of 3, yet it gets id 3, because an id is given on admission
    // and not on offer.
    EXPECT_EQ(std::get<Box::Next>(next).frame, 4);
    EXPECT_EQ(std::get<Box::Next>(next).id, 3);
    EXPECT_TRUE(std::holds_alternative<Box::Freed>(box.retire(2, false, 1)));
}

TEST(EncoderMailbox, DeliveryLimitHoldsAdmissionUntilDelivered) {
    Box box;
    box.deliveryLimit = 1;
    EXPECT_EQ(box.offer(1, 0).kind, Kind::admitted);
    // The session frees its slot but the frame still awaits delivery.
    EXPECT_TRUE(std::holds_alternative<Box::Freed>(box.retire(1, true, 0)));
    // frames is empty now, but id 1 still fills the delivery limit of 1.
    EXPECT_EQ(box.offer(2, 0).kind, Kind::parked);
    EXPECT_TRUE(std::holds_alternative<Box::Duplicate>(box.delivered(7, 0)));
    auto next = box.delivered(1, 0);
    ASSERT_TRUE(std::holds_alternative<Box::Next>(next));
    EXPECT_EQ(std::get<Box::Next>(next).id, 2);
    // Still in frames: its output has not come back.
    EXPECT_TRUE(std::holds_alternative<Box::Duplicate>(box.delivered(2, 0)));
    // Only id 2 is left: 1 went when it was delivered, and the early report for 2 removed nothing.
    EXPECT_EQ(box.deliveries.size(), 1u);
}

TEST(EncoderMailbox, HandOffMakesTimesStrictlyIncreasingAndTakesTheKeyFrameOnce) {
    Box box;
    box.encodingLimit = 3;
    for (int i = 1; i <= 3; ++i) box.offer(i, 0);
    box.keyframeRequested = true;
    auto a = box.handOff(1, MediaTime::make(5000, 1000), 1);
    auto b = box.handOff(2, MediaTime::make(5000, 1000), 1);
    auto c = box.handOff(3, MediaTime::make(4990, 1000), 1);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->time, MediaTime::make(5000, 1000));
    EXPECT_FALSE(a->movedForward);
    EXPECT_TRUE(a->forceKeyFrame);
    EXPECT_EQ(b->time, MediaTime::make(5001, 1000));
    EXPECT_TRUE(b->movedForward);
    EXPECT_FALSE(b->forceKeyFrame);
    // 4.990 s is compared with the last time handed out, 5.001 s, not with the last time asked
    // for.
    EXPECT_EQ(c->time, MediaTime::make(5002, 1000));
    EXPECT_FALSE(box.handOff(3, MediaTime::make(6000, 1000), 1)) << "already handed";
    EXPECT_FALSE(box.handOff(9, MediaTime::make(6000, 1000), 1)) << "unknown id";
}

TEST(EncoderMailbox, StallClosesStrictlyAfterTheLimitAndReportsTheStuckFrame) {
    Box box;
    box.offer(1, 10);
    box.handOff(1, MediaTime::make(0, 30), 10);
    EXPECT_EQ(box.stallState().kind, Box::Stall::Kind::busy);
    // 11.5 - 10 is exactly the limit of 1.5 s, which does not close yet.
    EXPECT_FALSE(box.closeIfStalled(11.5, 1.5));
    EXPECT_TRUE(box.closeIfStalled(11.5001, 1.5));
    EXPECT_FALSE(box.closeIfStalled(20, 1.5)) << "already closed";
    auto state = box.stallState();
    EXPECT_EQ(state.kind, Box::Stall::Kind::stuck);
    // The time of the hand-off, which close left in place.
    EXPECT_DOUBLE_EQ(state.since, 10);
    EXPECT_EQ(box.offer(2, 12).kind, Kind::refused);
    EXPECT_TRUE(std::holds_alternative<Box::Late>(box.retire(1, false, 12)));
    EXPECT_TRUE(std::holds_alternative<Box::Late>(box.delivered(1, 12)));
}

TEST(EncoderMailbox, CloseReportsWhetherAFrameIsInside) {
    Box idle;
    EXPECT_FALSE(idle.close());
    EXPECT_EQ(idle.stallState().kind, Box::Stall::Kind::idle);
    Box admitted;
    admitted.offer(1, 0);
    EXPECT_FALSE(admitted.close()) << "admitted but not yet handed";
    // The session never saw this picture, so ending it has nothing to wait for.
    EXPECT_EQ(admitted.stallState().kind, Box::Stall::Kind::idle);
    Box handed;
    handed.offer(1, 0);
    handed.offer(2, 0); // parked
    handed.handOff(1, MediaTime::make(0, 30), 0);
    EXPECT_TRUE(handed.close());
    EXPECT_FALSE(handed.waiting);
    EXPECT_TRUE(handed.deliveries.empty());
    // The handed picture keeps its entry, while the parked one and the deliveries are gone.
    EXPECT_EQ(handed.frames.size(), 1u);
}

TEST(EncoderOutputOrder, ReleasesInIdOrderOnce) {
    ZorvikStreamEncoderOutputOrder<int> order;
    EXPECT_TRUE(order.push(2, 20).empty());
    EXPECT_TRUE(order.push(3, 30).empty());
    EXPECT_TRUE(order.push(3, 31).empty()) << "already pending";
    // 10 fills the gap and frees both waiting elements; 30 shows that the second push of id 3 did
    // not replace the first.
    EXPECT_EQ(order.push(1, 10), (std::vector<int>{10, 20, 30}));
    EXPECT_TRUE(order.push(2, 22).empty()) << "already released";
    EXPECT_EQ(order.next, 4);
}
