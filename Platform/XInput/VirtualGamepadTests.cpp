#include "Platform/XInput/VirtualGamepad.h"
#include "Platform/XInput/tests/RecordingDeviceChannel.h"
#include <ctime>
#include <thread>
#include "Platform/XInput/UInputDevice.h"
#include <gtest/gtest.h>

#include <cstring>

using namespace Platform::XInput;
using Platform::Bytes;
using Recording = Platform::XInput::Testing::RecordingDeviceChannel;

namespace {

GamepadDeviceProperties properties() {
    Bytes descriptor(106);
    for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = std::uint8_t(i * 7 + 1);
    return {descriptor, "Zorvik Virtual Gamepad", "Zorvik", 1118, 654, 0, 1, 5, "Virtual"};
}

std::uint32_t u32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24; }
std::uint16_t u16(const Bytes& b, size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

// A kernel record of the given type with a request id and payload bytes after it.
Bytes kernelRecord(std::uint32_t type, std::uint32_t id = 0, Bytes after = {}) {
    Bytes r(4380, 0); // struct uhid_event of the kernel headers
    for (int i = 0; i < 4; ++i) r[i] = std::uint8_t(type >> (8 * i));
    for (int i = 0; i < 4; ++i) r[4 + i] = std::uint8_t(id >> (8 * i));
    std::copy(after.begin(), after.end(), r.begin() + 8);
    return r;
}

Bytes report(std::initializer_list<std::pair<size_t, std::uint8_t>> set) {
    Bytes r(20, 0);
    r[1] = 0x14;
    for (auto [at, v] : set) r[at] = v;
    return r;
}

} // namespace

TEST(UHIDRecords, CreateInputAndDestroy) {
    EXPECT_EQ(UHID::eventSize(), 4380u);
    auto create = UHID::createEvent(properties());
    ASSERT_TRUE(create);
    ASSERT_EQ(create->size(), 4380u);
    EXPECT_EQ(u32(*create, 0), 11u); // UHID_CREATE2
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(create->data() + 4)), "Zorvik Virtual Gamepad");
    EXPECT_EQ((*create)[4 + 22], 0); // terminated
    EXPECT_EQ(u16(*create, 260), 106u);   // rd_size
    EXPECT_EQ(u16(*create, 262), 0x06u);  // BUS_VIRTUAL
    EXPECT_EQ(u32(*create, 264), 1118u);  // vendor
    EXPECT_EQ(u32(*create, 268), 654u);   // product
    EXPECT_EQ(u32(*create, 272), 0u);     // version
    EXPECT_EQ(u32(*create, 276), 0u);     // country
    EXPECT_EQ(Bytes(create->begin() + 280, create->begin() + 386), properties().reportDescriptor);
    EXPECT_EQ((*create)[386], 0);

    auto r = report({{2, 0x09}, {3, 0x10}, {4, 0x80}});
    auto input = UHID::inputEvent(r);
    ASSERT_TRUE(input);
    EXPECT_EQ(u32(*input, 0), 12u); // UHID_INPUT2
    EXPECT_EQ(u16(*input, 4), 20u);
    EXPECT_EQ(Bytes(input->begin() + 6, input->begin() + 26), r);
    EXPECT_EQ((*input)[26], 0);

    auto destroy = UHID::destroyEvent();
    EXPECT_EQ(u32(destroy, 0), 1u); // UHID_DESTROY

    auto tooLong = properties();
    tooLong.reportDescriptor.resize(4097);
    EXPECT_FALSE(UHID::createEvent(tooLong));
    auto longName = properties();
    longName.product = std::string(128, 'n');
    EXPECT_FALSE(UHID::createEvent(longName));
    EXPECT_FALSE(UHID::inputEvent(Bytes{}));
    EXPECT_FALSE(UHID::inputEvent(Bytes(4097, 1)));
}

TEST(UHIDRecords, ReportRequestsAreAnsweredWithAnError) {
    auto get = UHID::answer(kernelRecord(9, 0xA1B2C3D4, {1, 3}));
    ASSERT_TRUE(get);
    EXPECT_EQ(u32(*get, 0), 10u);          // UHID_GET_REPORT_REPLY
    EXPECT_EQ(u32(*get, 4), 0xA1B2C3D4u);  // its id
    EXPECT_EQ(u16(*get, 8), 5u);           // EIO
    EXPECT_EQ(u16(*get, 10), 0u);          // no data
    auto set = UHID::answer(kernelRecord(13, 77, {0, 2, 3, 0, 0xAA, 0xBB, 0xCC}));
    ASSERT_TRUE(set);
    EXPECT_EQ(u32(*set, 0), 14u);  // UHID_SET_REPORT_REPLY
    EXPECT_EQ(u32(*set, 4), 77u);
    EXPECT_EQ(u16(*set, 8), 5u);
    for (std::uint32_t type : {2u, 3u, 4u, 5u, 6u, 99u}) EXPECT_FALSE(UHID::answer(kernelRecord(type))) << type;
    EXPECT_FALSE(UHID::answer(Bytes{9, 0}));
}

TEST(VirtualGamepad, OpensWritesAnswersAndDestroysThroughItsChannel) {
    auto shared = std::make_shared<Recording::Shared>();
    auto pad = VirtualGamepad::create(properties(), std::make_unique<Recording>(shared));
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->backend(), VirtualGamepad::Backend::uhid);
    const auto r = report({{3, 0x10}});
    EXPECT_TRUE(pad->send(r));
    shared->kernelSends(kernelRecord(2)); // start
    shared->kernelSends(kernelRecord(4)); // open
    shared->kernelSends(kernelRecord(9, 42, {0, 3}));
    ASSERT_TRUE(shared->waitForWrites([](const std::vector<Bytes>& w) { return w.size() >= 3; }));
    auto w = shared->writes();
    EXPECT_EQ(u32(w[0], 0), 11u);
    EXPECT_EQ(u32(w[1], 0), 12u);
    EXPECT_EQ(Bytes(w[1].begin() + 6, w[1].begin() + 26), r);
    EXPECT_EQ(u32(w[2], 0), 10u);
    EXPECT_EQ(u32(w[2], 4), 42u);
    EXPECT_TRUE(pad->started());
    EXPECT_TRUE(pad->opened());
    shared->kernelSends(kernelRecord(5)); // close
    shared->kernelSends(kernelRecord(3)); // stop
    shared->kernelSends(kernelRecord(13, 43, {0, 3, 1, 0, 9}));
    ASSERT_TRUE(shared->waitForWrites([](const std::vector<Bytes>& w) { return w.size() >= 4; }));
    EXPECT_FALSE(pad->opened());
    EXPECT_FALSE(pad->started());
    pad.reset();
    w = shared->writes();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(u32(w[3], 0), 14u);
    EXPECT_EQ(u32(w.back(), 0), 1u); // destroyed on release

    // A kernel that refuses the device: no pad, and the reason.
    auto refusing = std::make_shared<Recording::Shared>();
    refusing->refuseWrites = true;
    std::string why;
    EXPECT_FALSE(VirtualGamepad::create(properties(), std::make_unique<Recording>(refusing), &why));
    EXPECT_FALSE(why.empty());
}

// A node whose reads end at once (here /dev/null: always readable, at its end)
// stops the reader instead of spinning on it.
TEST(VirtualGamepad, ANodeAtItsEndStopsTheReaderInsteadOfSpinning) {
    VirtualGamepad::Paths paths;
    paths.uhid = "/dev/null";
    paths.uinput = "/nonexistent/uinput";
    auto pad = VirtualGamepad::create(properties(), nullptr, paths);
    ASSERT_TRUE(pad) << "the create record is written to the node";
    EXPECT_EQ(pad->backend(), VirtualGamepad::Backend::uhid);
    auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double used = cpu() - before;
    EXPECT_LT(used, 0.05) << "the reader spun on the node for " << used << " s of 0.4 s";
    EXPECT_FALSE(pad->started());
    pad.reset(); // the end still writes the destroy record and joins the reader
}

TEST(VirtualGamepad, WithoutEitherNodeThereIsNoPadAndTheReasonIsReadable) {
    const GamepadNodes missing{"/nonexistent/uhid", "/nonexistent/uinput"};
    std::string why;
    EXPECT_FALSE(VirtualGamepad::available(&why, missing));
    EXPECT_NE(why.find("/nonexistent/uhid"), std::string::npos);
    why.clear();
    EXPECT_FALSE(VirtualGamepad::create(properties(), &why, missing));
    EXPECT_NE(why.find("/nonexistent/uinput"), std::string::npos);
    // A node that is not uinput: its setup fails, so still no pad.
    EXPECT_FALSE(VirtualGamepad::create(properties(), nullptr, GamepadNodes{"/nonexistent/uhid", "/dev/null"}));
    EXPECT_FALSE(UInputDevice::open(UInputDevice::Kind::gamepad, "/nonexistent/uinput"));
}

TEST(VirtualGamepad, UInputEventsOfAReport) {
    // All buttons down, sticks at their ends, triggers apart, pad up and left.
    auto r = report({{2, 0xF5}, {3, 0xF3}, {4, 0xFF}, {5, 0x01}, {6, 0x01}, {7, 0x80}, {8, 0xFF}, {9, 0x7F},
                     {10, 0x00}, {11, 0x00}, {12, 0x34}, {13, 0x12}});
    auto events = gamepadEvents(r);
    ASSERT_TRUE(events);
    const std::vector<UInputEvent> expected = {
        {1, 0x130, 1}, {1, 0x131, 1}, {1, 0x134, 1}, {1, 0x133, 1}, // a south, b east, x west, y north
        {1, 0x136, 1}, {1, 0x137, 1},                               // shoulders
        {1, 0x13A, 1}, {1, 0x13B, 1}, {1, 0x13D, 1}, {1, 0x13E, 1}, // back (select), start, thumbs
        {3, 0x00, -32767}, {3, 0x01, 32767}, {3, 0x03, 0}, {3, 0x04, 0x1234},
        {3, 0x02, 255}, {3, 0x05, 1},
        {3, 0x10, -1}, {3, 0x11, -1}, // left, up
        {0, 0, 0},
    };
    EXPECT_EQ(*events, expected);
    // Each button alone, and the pad's other directions.
    struct Case {
        size_t byte;
        std::uint8_t bit;
        std::uint16_t code;
    } buttons[] = {{3, 4, 0x130}, {3, 5, 0x131}, {3, 6, 0x134}, {3, 7, 0x133}, {3, 0, 0x136},
                   {3, 1, 0x137}, {2, 5, 0x13A}, {2, 4, 0x13B}, {2, 6, 0x13D}, {2, 7, 0x13E}};
    for (const auto& c : buttons) {
        auto e = *gamepadEvents(report({{c.byte, std::uint8_t(1u << c.bit)}}));
        for (const auto& ev : e) {
            if (ev.type == 1) {
                EXPECT_EQ(ev.value, ev.code == c.code ? 1 : 0) << c.code;
            }
        }
    }
    auto downRight = *gamepadEvents(report({{2, 0x0A}}));
    EXPECT_EQ(downRight[16], (UInputEvent{3, 0x10, 1}));
    EXPECT_EQ(downRight[17], (UInputEvent{3, 0x11, 1}));
    auto neutral = *gamepadEvents(report({}));
    for (const auto& ev : neutral) EXPECT_EQ(ev.value, 0);
    EXPECT_FALSE(gamepadEvents(Bytes(19, 0)));
    EXPECT_FALSE(gamepadEvents(report({{1, 0x15}})));
    EXPECT_FALSE(gamepadEvents(report({{0, 0x01}})));
}
