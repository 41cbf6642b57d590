#pragma once
// A stand-in for the Windows peer's data channels in the senders' tests (the
// real channels need the peer): an open flag and a buffered amount per label
// that the test sets, and the exact bytes each label took, through the same
// limit rule the peer uses.
#include "WindowsRemoteClient/Protocol/ControlChannel.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Testing {

class FakeWindowsControlChannel : public WindowsRemoteClient::WindowsControlChannel {
public:
    bool open = true;                           // every label
    std::map<std::string, bool> labelOpen;      // overrides per label
    std::map<std::string, std::size_t> buffered; // bytes waiting per label
    std::set<std::string, std::less<>> refusedCases; // case keys refused on every label
    std::map<std::string, std::vector<std::string>> sentBytes;
    // Every message taken, in order, with its label.
    std::vector<std::pair<std::string, WindowsRemoteClient::ControlMessage>> sent;

    bool isOpen(const std::string& label) const {
        auto it = labelOpen.find(label);
        return it == labelOpen.end() ? open : it->second;
    }
    bool sendControl(const WindowsRemoteClient::ControlMessage& message, std::string_view label) override {
        const std::string l(label);
        if (!isOpen(l) || refusedCases.contains(message.caseKey())) return false;
        auto bytes = WindowsRemoteClient::controlPayload(message, label, bufferedAt(l));
        if (!bytes) return false;
        sentBytes[l].emplace_back(bytes->begin(), bytes->end());
        sent.emplace_back(l, message);
        return true;
    }
    bool sendClipboard(const WindowsRemoteClient::ControlMessage& message) override {
        const std::string l(WindowsRemoteClient::ChannelLabel::clipboard);
        if (!isOpen(l)) return false;
        auto bytes = WindowsRemoteClient::clipboardPayload(message, bufferedAt(l));
        if (!bytes) return false;
        sentBytes[l].emplace_back(bytes->begin(), bytes->end());
        sent.emplace_back(l, message);
        return true;
    }
    bool isControlChannelOpen() const override { return isOpen(std::string(WindowsRemoteClient::ChannelLabel::controlReliable)); }

    std::size_t bufferedAt(const std::string& label) const {
        auto it = buffered.find(label);
        return it == buffered.end() ? 0 : it->second;
    }
    // The input events taken, in order, with their labels.
    std::vector<std::pair<std::string, WindowsRemoteClient::InputEvent>> inputs() const {
        std::vector<std::pair<std::string, WindowsRemoteClient::InputEvent>> out;
        for (const auto& [label, m] : sent)
            if (auto* i = m.as<WindowsRemoteClient::ControlMessage::Input>()) out.emplace_back(label, i->_0);
        return out;
    }
};

} // namespace Testing
