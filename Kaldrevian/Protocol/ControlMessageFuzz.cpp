// libFuzzer target: decoding a control message or a signalling envelope must
// never crash, hang or leak, whatever the bytes. Built by scripts/fuzz.sh.
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Kaldrevian::ByteView bytes(data, size);
    try {
        auto m = Kaldrevian::ControlMessage::decode(bytes);
        (void)m.sendChannel();
        (void)m.encode();
        if (auto* input = m.get<Kaldrevian::ControlMessage::Input>()) (void)input->_0.isValid();
        if (auto* pointer = m.get<Kaldrevian::ControlMessage::HostPointer>())
            if (pointer->_0.cursor) (void)pointer->_0.cursor->picture();
        if (auto* ready = m.get<Kaldrevian::ControlMessage::Ready>()) (void)ready->_0.isValid();
    } catch (const Platform::Error&) {
    }
    try {
        auto s = Kaldrevian::SignalMessage::decode(bytes);
        (void)s.encode();
    } catch (const Platform::Error&) {
    }
    return 0;
}
