#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/WebRTC/PeerConnectionTestSupport.h"
#include "Platform/WebRTC/DataChannelMessageKind.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/TimerQueue.h"
#include "Platform/WebRTC/VideoCodecSettings.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <agent.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <interfaces.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace Platform::WebRTC {

namespace {

const Log& log() {
    static const Log l("com.telvorani.kaldrevian", "DirectICE");
    return l;
}

std::atomic<int> lastPipelineReferences{0};

void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

struct SentStreamReports; // the received RTCP's report blocks on the sent streams

// The channels of one peer and the time of their last send: what a close
// waits for, so that a message sent just before it still leaves.
struct SendActivity {
    std::atomic<std::int64_t> lastSendNanoseconds{0};
    // The first send since anything was last received; 0 when none is waiting.
    std::atomic<std::int64_t> unansweredSinceNanoseconds{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<DataChannel>> channels;

    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

void waitForSendsToLeave(std::int64_t lastSend, const std::vector<const DataChannel*>& channels);

// Handlers live in a box shared with every signal connection, so a signal
// in flight on the stack's thread never sees freed state.
template <class H, class Owner> struct HandlerBox {
    std::mutex mutex;
    std::shared_ptr<SendActivity> sends; // a peer's box: its channels' sends
    H handlers;
    std::vector<Bytes> early; // messages that came before any handler was set
    std::vector<bool> earlyBinary; // beside early: whether each came as binary
    std::weak_ptr<Owner> owner;
    H copy() {
        std::lock_guard lock(mutex);
        return handlers;
    }
};

template <class Box> gpointer boxData(const std::shared_ptr<Box>& box) { return new std::shared_ptr<Box>(box); }
template <class Box> void freeBox(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Box>*>(data); }
template <class Box> Box& unbox(gpointer data) { return **static_cast<std::shared_ptr<Box>*>(data); }

std::string gerrorText(GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

} // namespace

int pipelineReferencesAtLastRelease() { return lastPipelineReferences.load(); }

// ---------------------------------------------------------------------------
// Data channel

struct DataChannel::Impl {
    using Box = HandlerBox<DataChannel::Handlers, DataChannel>;
    GstWebRTCDataChannel* channel = nullptr;
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::vector<gulong> signals;
    std::shared_ptr<SendActivity> activity;
    std::atomic<std::int64_t> lastSendNanoseconds{0};
    // webrtcbin drops a close asked for before the channel opens; it is kept
    // here and carried out when the channel opens.
    std::atomic<bool> closeWhenOpen{false};

    // True when this call took the kept close and closed the channel.
    bool closeIfKept() {
        if (!closeWhenOpen.load()) return false;
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &s, nullptr);
        if (s != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || !closeWhenOpen.exchange(false)) return false;
        gst_webrtc_data_channel_close(channel);
        return true;
    }

    void noteSend() {
        const auto now = SendActivity::now();
        lastSendNanoseconds.store(now);
        if (!activity) return;
        activity->lastSendNanoseconds.store(now);
        std::int64_t none = 0;
        activity->unansweredSinceNanoseconds.compare_exchange_strong(none, now);
    }

    ~Impl() {
        for (auto id : signals) g_signal_handler_disconnect(channel, id);
        gst_object_unref(channel);
    }
};

namespace {
using ChannelBox = DataChannel::Impl::Box;

thread_local bool deliveringBinary = true;

// Sets the kind the handler reads for the length of one delivery.
struct DeliveringKind {
    bool previous;
    explicit DeliveringKind(bool binary) : previous(deliveringBinary) { deliveringBinary = binary; }
    ~DeliveringKind() { deliveringBinary = previous; }
};

// A remote channel reaches its owner only after a hop; keep what arrives
// meanwhile (bounded) so nothing is lost at the start.
void deliver(ChannelBox& box, DataChannel& owner, Bytes data, bool binary) {
    std::function<void(DataChannel&, Bytes)> h;
    {
        std::lock_guard lock(box.mutex);
        h = box.handlers.message;
        if (!h) {
            if (box.early.size() < 256) {
                box.early.push_back(std::move(data));
                box.earlyBinary.push_back(binary);
            }
            return;
        }
    }
    DeliveringKind kind(binary);
    h(owner, std::move(data));
}

void channelStateNotify(GObject*, GParamSpec*, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
    // The close tells its own state change (closing) from within.
    if (owner->impl().closeIfKept()) return;
    if (auto h = box.copy().stateChanged) h(*owner);
}

void channelBufferedLow(GstWebRTCDataChannel*, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
    if (auto h = box.copy().bufferedAmountChanged) h(*owner);
}

void channelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
    gsize size = 0;
    auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    deliver(box, *owner, p ? Bytes(p, p + size) : Bytes{}, true);
}

void channelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
    std::string_view s = text ? text : "";
    deliver(box, *owner, Bytes(s.begin(), s.end()), false);
}

std::shared_ptr<DataChannel> wrapChannel(GstWebRTCDataChannel* raw /* transfer full */, std::shared_ptr<SendActivity> activity) {
    auto impl = std::make_unique<DataChannel::Impl>();
    impl->channel = raw;
    impl->activity = activity;
    auto channel = std::make_shared<DataChannel>(std::move(impl));
    auto& i = channel->impl();
    i.box->owner = channel;
    if (activity) {
        std::lock_guard lock(activity->mutex);
        std::erase_if(activity->channels, [](const auto& c) { return c.expired(); });
        activity->channels.push_back(channel);
    }
    g_object_set(raw, "buffered-amount-low-threshold", (guint64)0, nullptr);
    auto connect = [&](const char* name, GCallback cb) {
        i.signals.push_back(g_signal_connect_data(raw, name, cb, boxData(i.box), freeBox<ChannelBox>, GConnectFlags(0)));
    };
    connect("notify::ready-state", G_CALLBACK(channelStateNotify));
    connect("on-buffered-amount-low", G_CALLBACK(channelBufferedLow));
    connect("on-message-data", G_CALLBACK(channelData));
    connect("on-message-string", G_CALLBACK(channelString));
    return channel;
}
} // namespace

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const {
    gchar* label = nullptr;
    g_object_get(impl_->channel, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
}

bool DataChannel::ordered() const {
    gboolean ordered = TRUE;
    g_object_get(impl_->channel, "ordered", &ordered, nullptr);
    return ordered;
}

std::optional<int> DataChannel::maxRetransmits() const {
    gint v = -1;
    g_object_get(impl_->channel, "max-retransmits", &v, nullptr);
    return v < 0 ? std::nullopt : std::optional<int>(v);
}

std::optional<int> DataChannel::maxPacketLifeTimeMS() const {
    gint v = -1;
    g_object_get(impl_->channel, "max-packet-lifetime", &v, nullptr);
    return v < 0 ? std::nullopt : std::optional<int>(v);
}

DataChannelState DataChannel::state() const {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(impl_->channel, "ready-state", &s, nullptr);
    switch (int(s)) {
    case 0: // a channel not yet negotiated reports no state at all
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    default: return DataChannelState::closed;
    }
}

std::uint64_t DataChannel::bufferedAmount() const {
    guint64 amount = 0;
    g_object_get(impl_->channel, "buffered-amount", &amount, nullptr);
    return amount;
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
    g_object_set(impl_->channel, "buffered-amount-low-threshold", (guint64)bytes, nullptr);
}

void DataChannel::setHandlers(Handlers handlers) {
    std::vector<Bytes> early;
    std::vector<bool> earlyBinary;
    auto message = handlers.message;
    {
        std::lock_guard lock(impl_->box->mutex);
        impl_->box->handlers = std::move(handlers);
        if (message) {
            early.swap(impl_->box->early);
            earlyBinary.swap(impl_->box->earlyBinary);
        }
    }
    for (std::size_t i = 0; i < early.size(); ++i) {
        DeliveringKind kind(i < earlyBinary.size() ? bool(earlyBinary[i]) : true);
        message(*this, std::move(early[i]));
    }
}

bool messageIsBinary() { return deliveringBinary; }

bool DataChannel::sendBinary(ByteView data) {
    if (data.size() > maximumMessageSize || state() != DataChannelState::open || impl_->closeWhenOpen) return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
    g_bytes_unref(bytes);
    if (error) g_error_free(error);
    if (ok) impl_->noteSend();
    return ok;
}

bool DataChannel::sendString(std::string_view text) {
    if (text.size() > maximumMessageSize || state() != DataChannelState::open || impl_->closeWhenOpen) return false;
    std::string copy(text);
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error);
    if (error) g_error_free(error);
    if (ok) impl_->noteSend();
    return ok;
}

namespace {
// A message handed to a channel has only reached the SCTP stack, and the
// other side drops what it still holds for a stream once the stream is reset
// or the association goes. A close therefore waits (bounded) until nothing is
// buffered and the last send had time to arrive.
void waitForSendsToLeave(std::int64_t lastSend, const std::vector<const DataChannel*>& channels) {
    using namespace std::chrono;
    if (lastSend == 0) return;
    const std::int64_t settle = duration_cast<nanoseconds>(milliseconds(100)).count();
    const auto deadline = steady_clock::now() + milliseconds(400);
    for (;;) {
        bool buffered = false;
        for (const auto* channel : channels) {
            const auto state = channel->state();
            if ((state == DataChannelState::open || state == DataChannelState::closing) && channel->bufferedAmount() > 0) buffered = true;
        }
        if (!buffered && SendActivity::now() - lastSend >= settle) return;
        if (steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(milliseconds(5));
    }
}
} // namespace

void DataChannel::close() {
    auto s = state();
    if (s == DataChannelState::closed || s == DataChannelState::closing) return;
    if (s == DataChannelState::connecting) {
        impl_->closeWhenOpen = true;
        // It may have opened meanwhile, its notification already gone.
        impl_->closeIfKept();
        return;
    }
    waitForSendsToLeave(impl_->lastSendNanoseconds.load(), {this});
    gst_webrtc_data_channel_close(impl_->channel);
}

// ---------------------------------------------------------------------------
// Peer connection

// libnice in webrtcbin cannot turn on consent freshness (it is fixed when
// the agent is made), so a path that dies never leaves "connected". This
// watch stands in for it: a connection that carries media receives RTCP at
// least every 7.5 s, so longer silence reports "disconnected", and the
// first packet after it "connected" again. A side that sends steadily can
// tell sooner: every data-channel message is acknowledged by the peer's SCTP.
struct ReceiveWatch {
    std::int64_t silenceLimitNS = 10'000'000'000;
    std::int64_t answerLimitNS = 0; // 0: unanswered sends are not watched
    std::shared_ptr<SendActivity> sends;
    std::atomic<std::int64_t> lastReceiveNS{0};
    std::atomic<bool> carriesMedia{false};
    std::atomic<bool> silent{false};
};

// GStreamer 1.22's sctpdec makes a source pad for a stream's first packet or
// reset on the streaming thread and starts its task after adding it. When the
// pipeline stops in between, the stop removes the new pad first and the task then
// runs on a pad without an element, which crashes the process. So before the stop
// every decoder is cut off from its input and any packet still inside it is waited
// for (bounded, in case a callback of the stack is what stops the pipeline).
GstPadProbeReturn dropAll(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

void quiesceSCTPDecoders(GstElement* pipeline) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    std::vector<GstPad*> inputs;
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpdec") == 0)
                if (GstPad* sink = gst_element_get_static_pad(element, "sink")) inputs.push_back(sink);
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            for (auto* pad : inputs) gst_object_unref(pad);
            inputs.clear();
            gst_iterator_resync(it);
            break;
        default:
            done = true;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    for (auto* pad : inputs) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), dropAll, nullptr, nullptr);
        // The chain holds the pad's stream lock; once it is ours, no packet is inside.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool idle = false;
        while (!(idle = g_rec_mutex_trylock(GST_PAD_GET_STREAM_LOCK(pad))) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (idle) g_rec_mutex_unlock(GST_PAD_GET_STREAM_LOCK(pad));
        else log().notice("webrtc_sctp_busy_at_stop", {});
        gst_object_unref(pad);
    }
}

namespace {
struct RemoteTrackNames {
    std::string track;
    std::vector<std::string> streams;
};
std::vector<std::pair<std::string, RemoteTrackNames>> msidsByMid(const std::string& sdp);
} // namespace

struct PeerConnection::Impl {
    using Box = HandlerBox<PeerConnection::Handlers, PeerConnection>;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::vector<gulong> signals;
    std::shared_ptr<ReceiveWatch> watch = std::make_shared<ReceiveWatch>();
    std::unique_ptr<TimerQueue> watchQueue;
    bool closed = false;
    std::mutex sdpMutex;
    std::string remoteSDP;
    // The names a received m-line was first given, by its mid. A transceiver's
    // track keeps its identity for the connection's life; webrtcbin's re-offers
    // write the transceiver's own name where the track id stood, and a track
    // whose first packets come after such a re-offer would otherwise be named by it.
    std::map<std::string, RemoteTrackNames> remoteTrackNames;
    std::vector<std::shared_ptr<VideoSender>> senders;
    std::vector<std::shared_ptr<AudioSender>> audioSenders;
    // Received video tracks by the ssrc of their stream, for the statistics.
    std::mutex receivedMutex;
    std::vector<std::pair<double, std::weak_ptr<RemoteVideoTrack>>> receivedVideo;
    std::shared_ptr<SendActivity> activity = std::make_shared<SendActivity>();
    std::shared_ptr<SentStreamReports> sentReports;

    void drainRecentSends() {
        if (closed || !pipeline) return;
        std::vector<std::shared_ptr<DataChannel>> channels;
        {
            std::lock_guard lock(activity->mutex);
            for (auto& weak : activity->channels)
                if (auto channel = weak.lock()) channels.push_back(channel);
        }
        std::vector<const DataChannel*> raw;
        for (auto& channel : channels) raw.push_back(channel.get());
        waitForSendsToLeave(activity->lastSendNanoseconds.load(), raw);
    }

    void teardown() {
        if (closed) return;
        if (!pipeline) return;
        closed = true;
        {
            std::lock_guard lock(box->mutex);
            box->handlers = {};
        }
        watchQueue.reset(); // waits for a check in progress
        for (auto id : signals) g_signal_handler_disconnect(webrtc, id);
        signals.clear();
        quiesceSCTPDecoders(pipeline);
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    ~Impl() {
        teardown();
        if (!pipeline) return;
        // Ours must be the last reference: another one keeps the session's
        // ICE thread, sockets and buffers alive for the life of the process.
        const int references = GST_OBJECT_REFCOUNT_VALUE(pipeline);
        lastPipelineReferences.store(references);
        if (references != 1) log().error("webrtc_pipeline_still_held", {Log::pub("references", references)});
        gst_object_unref(pipeline);
    }
};

namespace {
using PeerBox = PeerConnection::Impl::Box;

void peerStateNotify(GObject* object, GParamSpec*, gpointer data) {
    auto h = unbox<PeerBox>(data).copy().connectionStateChanged;
    if (!h) return;
    GstWebRTCPeerConnectionState s;
    g_object_get(object, "connection-state", &s, nullptr);
    h(PeerConnectionState(int(s)));
}

std::int64_t monotonicNS() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

GstPadProbeReturn receivedOnPath(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto& watch = **static_cast<std::shared_ptr<ReceiveWatch>*>(data);
    watch.lastReceiveNS.store(monotonicNS());
    if (watch.sends && watch.sends->unansweredSinceNanoseconds.load(std::memory_order_relaxed) != 0)
        watch.sends->unansweredSinceNanoseconds.store(0);
    return GST_PAD_PROBE_OK;
}

// Every transport's receiving end (nicesrc, made at negotiation) counts what arrives.
// Early feedback (a PLI, a NACK) may leave only once per regular RTCP
// interval: at the standard 5 s floor a picture broken by an unrepaired loss
// waited seconds for its key frame, and at 200 ms each key-frame request
// still froze the picture about 300 ms (at 5 % loss up to 2.8 s frozen in
// 34 s); at 50 ms the reports cost at most 24 kbit/s (the share below).
constexpr guint64 rtcpMinimumIntervalNS = 50'000'000;
// The regular interval also follows the reports' share of the session's
// bandwidth, which webrtcbin leaves at the RTP session's defaults: reports
// stayed far apart, and a NACK reached the sender about 100 ms after the
// jitter buffer asked (past its 60 ms) or expired unsent. Given this share
// (bit/s), the floor above sets the interval.
constexpr gint rtcpBandwidthBPS = 200'000;

void elementAddedDeep(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
        g_object_set(element, "rtcp-min-interval", rtcpMinimumIntervalNS, "rtcp-rr-bandwidth", rtcpBandwidthBPS, "rtcp-rs-bandwidth",
                     rtcpBandwidthBPS, nullptr);
        return;
    }
    // A screen's frames come when its picture changes, not at a steady rate: a
    // jitter buffer that expects the next packet one spacing after the last
    // declared it lost in every pause and dropped it when it came, and the
    // depayloader then waited for a key frame that met the same fate. Only a
    // gap (a later packet before it) asks for a retransmission.
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
        g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
        return;
    }
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad) return;
    auto watch = *static_cast<std::shared_ptr<ReceiveWatch>*>(data);
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), receivedOnPath,
                      new std::shared_ptr<ReceiveWatch>(watch), [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveWatch>*>(d); });
    gst_object_unref(pad);
}

GstWebRTCPeerConnectionState stackConnectionState(GstElement* webrtc) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    return s;
}

// On the watch's queue, once a second.
void checkReceiveWatch(GstElement* webrtc, ReceiveWatch& watch, PeerConnection::Impl::Box& box) {
    if (stackConnectionState(webrtc) != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        watch.silent = false;
        return;
    }
    const auto now = monotonicNS();
    const auto last = watch.lastReceiveNS.load();
    const bool silence = watch.carriesMedia && last != 0 && now - last > watch.silenceLimitNS;
    const auto waiting = watch.sends ? watch.sends->unansweredSinceNanoseconds.load() : 0;
    const bool unanswered = watch.answerLimitNS > 0 && waiting != 0 && now - waiting > watch.answerLimitNS;
    const bool quiet = silence || unanswered;
    if (quiet == watch.silent) return;
    watch.silent = quiet;
    if (quiet)
        log().notice("webrtc_path_silent", {Log::pub("seconds", (now - (silence ? last : waiting)) / 1'000'000'000),
                                            Log::pub("unanswered_send", !silence)});
    else log().notice("webrtc_path_back", {});
    if (auto h = box.copy().connectionStateChanged) h(quiet ? PeerConnectionState::disconnected : PeerConnectionState::connected);
}

void gatheringNotify(GObject* object, GParamSpec*, gpointer data) {
    auto h = unbox<PeerBox>(data).copy().gatheringStateChanged;
    if (!h) return;
    GstWebRTCICEGatheringState s;
    g_object_get(object, "ice-gathering-state", &s, nullptr);
    h(GatheringState(int(s)));
}

void signalingNotify(GObject* object, GParamSpec*, gpointer data) {
    auto h = unbox<PeerBox>(data).copy().signalingStateChanged;
    if (!h) return;
    GstWebRTCSignalingState s;
    g_object_get(object, "signaling-state", &s, nullptr);
    h(SignalingState(int(s)));
}

void iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (!candidate || !*candidate) return;
    auto h = unbox<PeerBox>(data).copy().iceCandidate;
    if (h) h(candidate, std::nullopt, int(mline));
}

void remoteChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto h = unbox<PeerBox>(data).copy().dataChannel;
    if (!h || !channel) return;
    h(wrapChannel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)), unbox<PeerBox>(data).sends));
}

void remotePadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
void newTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer);

void negotiationNeeded(GstElement*, gpointer data) {
    auto h = unbox<PeerBox>(data).copy().negotiationNeeded;
    if (h) h();
}

GstBusSyncReply dropBusMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        log().error("webrtc_pipeline_error", {Log::pub("reason", gerrorText(error, "unknown"))});
        if (error) g_error_free(error);
    }
    // A dropped message is the handler's to free; each holds its source element.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// A promise whose reply goes to fn on the thread that answers it.
using ReplyFn = std::function<void(const GstStructure*)>;
void promiseChanged(GstPromise* promise, gpointer data) {
    auto* fn = static_cast<ReplyFn*>(data);
    const GstStructure* reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    (*fn)(reply);
}
GstPromise* makePromise(ReplyFn fn) {
    return gst_promise_new_with_change_func(promiseChanged, new ReplyFn(std::move(fn)), [](gpointer d) { delete static_cast<ReplyFn*>(d); });
}

std::optional<std::string> replyError(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    auto text = gerrorText(error, "WebRTC error");
    if (error) g_error_free(error);
    return text;
}

std::optional<SessionDescription> toDescription(const GstWebRTCSessionDescription* desc) {
    if (!desc || !desc->sdp) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription out{desc->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SDPType::answer : SDPType::offer, text ? text : ""};
    g_free(text);
    return out;
}

GstWebRTCSessionDescription* fromDescription(const SessionDescription& d) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK) return nullptr;
    return gst_webrtc_session_description_new(d.type == SDPType::answer ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, sdp);
}

void addLocalAddresses(GstElement* webrtc, const std::vector<std::string>& wanted) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    // TCP candidates add nothing on a direct path and slow every check list.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        std::vector<std::string> addresses = wanted;
        if (addresses.empty()) {
            // libnice skips loopback unless told; naming any address means naming all.
            GList* ips = nice_interfaces_get_local_ips(TRUE);
            for (GList* i = ips; i; i = i->next) addresses.emplace_back(static_cast<char*>(i->data));
            g_list_free_full(ips, g_free);
        }
        for (const auto& a : addresses) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, a.c_str())) nice_agent_add_local_address(agent, &address);
        }
        g_object_unref(agent);
    }
    g_object_unref(ice);
}
} // namespace

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() = default;

std::shared_ptr<PeerConnection> PeerConnection::create(const Configuration& configuration) {
    ensureInitialized();
    auto impl = std::make_unique<Impl>();
    impl->pipeline = gst_pipeline_new(nullptr);
    impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!impl->pipeline || !impl->webrtc) {
        if (impl->webrtc) gst_object_unref(impl->webrtc);
        return nullptr;
    }
    impl->watch->silenceLimitNS = std::int64_t(configuration.pathSilenceLimitMS) * 1'000'000;
    impl->watch->answerLimitNS = std::int64_t(configuration.unansweredSendLimitMS.value_or(0)) * 1'000'000;
    impl->watch->sends = impl->activity;
    g_signal_connect_data(impl->pipeline, "deep-element-added", G_CALLBACK(elementAddedDeep), new std::shared_ptr<ReceiveWatch>(impl->watch),
                          [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ReceiveWatch>*>(d); }, GConnectFlags(0));
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
    gst_bus_set_sync_handler(bus, dropBusMessage, nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    for (const auto& url : configuration.stunURLs) {
        if (url.size() > 5 && g_ascii_strncasecmp(url.c_str(), "stun:", 5) == 0) {
            auto rest = url.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
            g_object_set(impl->webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
            break;
        }
    }
    if (configuration.jitterBufferLatencyMS) g_object_set(impl->webrtc, "latency", guint(*configuration.jitterBufferLatencyMS), nullptr);
    addLocalAddresses(impl->webrtc, configuration.localAddresses);

    auto pc = std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
    auto& i = *pc->impl_;
    i.box->owner = pc;
    i.box->sends = i.activity;
    auto connect = [&](const char* name, GCallback cb) {
        i.signals.push_back(g_signal_connect_data(i.webrtc, name, cb, boxData(i.box), freeBox<PeerBox>, GConnectFlags(0)));
    };
    connect("notify::connection-state", G_CALLBACK(peerStateNotify));
    connect("notify::ice-gathering-state", G_CALLBACK(gatheringNotify));
    connect("notify::signaling-state", G_CALLBACK(signalingNotify));
    connect("on-ice-candidate", G_CALLBACK(iceCandidate));
    connect("on-data-channel", G_CALLBACK(remoteChannel));
    connect("on-negotiation-needed", G_CALLBACK(negotiationNeeded));
    i.signals.push_back(g_signal_connect(i.webrtc, "on-new-transceiver", G_CALLBACK(newTransceiver), nullptr));
    i.signals.push_back(g_signal_connect_data(i.webrtc, "pad-added", G_CALLBACK(remotePadAdded), new std::weak_ptr<PeerConnection>(pc),
                                              [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<PeerConnection>*>(d); },
                                              GConnectFlags(0)));

    if (gst_element_set_state(i.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return nullptr;
    i.watchQueue = std::make_unique<TimerQueue>("webrtc.watch");
    i.watchQueue->every(std::chrono::seconds(1), std::chrono::seconds(1),
                        [webrtc = i.webrtc, watch = i.watch, box = i.box] { checkReceiveWatch(webrtc, *watch, *box); });
    return pc;
}

void PeerConnection::setHandlers(Handlers handlers) {
    std::lock_guard lock(impl_->box->mutex);
    impl_->box->handlers = std::move(handlers);
}

namespace {
void createDescription(GstElement* webrtc, const char* action, const char* field, PeerConnection::DescriptionCompletion completion) {
    auto promise = makePromise([completion = std::move(completion), field](const GstStructure* reply) {
        if (auto error = replyError(reply)) return completion(std::nullopt, error);
        GstWebRTCSessionDescription* desc = nullptr;
        if (reply && gst_structure_has_field(reply, field))
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        auto out = toDescription(desc);
        if (desc) gst_webrtc_session_description_free(desc);
        completion(out, std::nullopt);
    });
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
    gst_promise_unref(promise);
}

void applyDescription(GstElement* webrtc, const char* action, const SessionDescription& d, PeerConnection::Completion completion) {
    auto* desc = fromDescription(d);
    if (!desc) return completion(std::string("SDP could not be read"));
    auto promise = makePromise([completion = std::move(completion)](const GstStructure* reply) { completion(replyError(reply)); });
    g_signal_emit_by_name(webrtc, action, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
}
} // namespace

void PeerConnection::createOffer(DescriptionCompletion completion) {
    if (impl_->closed) return completion(std::nullopt, std::string("closed"));
    createDescription(impl_->webrtc, "create-offer", "offer", std::move(completion));
}

void PeerConnection::createAnswer(DescriptionCompletion completion) {
    if (impl_->closed) return completion(std::nullopt, std::string("closed"));
    createDescription(impl_->webrtc, "create-answer", "answer", std::move(completion));
}

void PeerConnection::setLocalDescription(const SessionDescription& d, Completion completion) {
    if (impl_->closed) return completion(std::string("closed"));
    applyDescription(impl_->webrtc, "set-local-description", d, std::move(completion));
}

void PeerConnection::setRemoteDescription(const SessionDescription& d, Completion completion) {
    if (impl_->closed) return completion(std::string("closed"));
    {
        std::lock_guard lock(impl_->sdpMutex);
        impl_->remoteSDP = d.sdp;
        for (auto& [mid, names] : msidsByMid(d.sdp)) impl_->remoteTrackNames.try_emplace(mid, std::move(names));
    }
    applyDescription(impl_->webrtc, "set-remote-description", d, std::move(completion));
}

bool PeerConnection::addICECandidate(std::string_view candidate, int mlineIndex) {
    if (impl_->closed || mlineIndex < 0) return false;
    std::string text(candidate);
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.rfind("candidate:", 0) != 0) return false;
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(mlineIndex), text.c_str());
    return true;
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label, const DataChannelInit& init) {
    if (impl_->closed) return nullptr;
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered), nullptr);
    if (init.maxRetransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    if (init.maxPacketLifeTimeMS) gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTimeMS, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    return channel ? wrapChannel(channel, impl_->activity) : nullptr;
}

SignalingState PeerConnection::signalingState() const {
    GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_CLOSED;
    g_object_get(impl_->webrtc, "signaling-state", &s, nullptr);
    return SignalingState(int(s));
}

PeerConnectionState PeerConnection::connectionState() const {
    auto s = stackConnectionState(impl_->webrtc);
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && impl_->watch->silent) return PeerConnectionState::disconnected;
    return PeerConnectionState(int(s));
}

ICEConnectionState PeerConnection::iceConnectionState() const {
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
    g_object_get(impl_->webrtc, "ice-connection-state", &s, nullptr);
    return ICEConnectionState(int(s));
}

GatheringState PeerConnection::gatheringState() const {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(impl_->webrtc, "ice-gathering-state", &s, nullptr);
    return GatheringState(int(s));
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(impl_->webrtc, "local-description", &desc, nullptr);
    auto out = toDescription(desc);
    if (desc) gst_webrtc_session_description_free(desc);
    return out;
}




// ---------------------------------------------------------------------------
// Statistics

std::optional<double> StatisticsEntry::number(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    return std::nullopt;
}
std::optional<std::string> StatisticsEntry::text(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (auto* t = std::get_if<std::string>(&it->second)) return *t;
    return std::nullopt;
}
std::optional<bool> StatisticsEntry::flag(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (auto* b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
}
const StatisticsEntry* StatisticsReport::entry(const std::string& id) const {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

namespace {

const char* statsTypeName(int type) {
    switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
    default: return "unknown";
    }
}

// "bytes-sent" -> "bytesSent"
std::string camelCase(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '-' || c == '_') { upper = true; continue; }
        out.push_back(upper ? char(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

std::optional<StatisticsValue> statisticsValue(const GValue* v) {
    GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_DOUBLE) return g_value_get_double(v);
    if (t == G_TYPE_FLOAT) return double(g_value_get_float(v));
    if (t == G_TYPE_INT) return double(g_value_get_int(v));
    if (t == G_TYPE_UINT) return double(g_value_get_uint(v));
    if (t == G_TYPE_INT64) return double(g_value_get_int64(v));
    if (t == G_TYPE_UINT64) return double(g_value_get_uint64(v));
    if (t == G_TYPE_LONG) return double(g_value_get_long(v));
    if (t == G_TYPE_ULONG) return double(g_value_get_ulong(v));
    if (t == G_TYPE_BOOLEAN) return bool(g_value_get_boolean(v));
    if (t == G_TYPE_STRING) {
        const char* text = g_value_get_string(v);
        return std::string(text ? text : "");
    }
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* e = g_enum_get_value(klass, g_value_get_enum(v));
        std::optional<StatisticsValue> out;
        if (e) out = std::string(e->value_nick);
        g_type_class_unref(klass);
        return out;
    }
    return std::nullopt; // nested structures and other GStreamer-only values
}

// The few W3C names that are not plain camel case of GStreamer's.
std::string w3cName(const std::string& type, const std::string& name) {
    if (type == "remote-inbound-rtp" && name == "roundTripTime") return "roundTripTime";
    if (type == "codec" && name == "clockRate") return "clockRate";
    return name;
}

} // namespace

// The retransmission ssrcs of "a=ssrc-group:FID <primary> <rtx>" lines.
std::set<double> retransmissionSSRCs(const std::string& sdp) {
    std::set<double> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("a=ssrc-group:FID ", 0) != 0) continue;
        std::istringstream words(line.substr(17));
        std::string primary, rtx;
        if (words >> primary >> rtx) out.insert(std::strtod(rtx.c_str(), nullptr));
    }
    return out;
}

namespace {

struct MediaSection {
    std::string media;                   // "video"
    std::vector<int> formats;            // the m= line's payload types, in order
    std::vector<std::string> attributes; // its "a=" lines, without "a="
};

std::vector<MediaSection> mediaSections(std::string_view sdp) {
    std::vector<MediaSection> out;
    std::istringstream in{std::string(sdp)};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            MediaSection section;
            std::istringstream words(line.substr(2));
            std::string port, protocol, format;
            words >> section.media >> port >> protocol;
            while (words >> format) {
                int pt = 0;
                auto [end, error] = std::from_chars(format.data(), format.data() + format.size(), pt);
                if (error == std::errc{} && end == format.data() + format.size()) section.formats.push_back(pt);
            }
            out.push_back(std::move(section));
        } else if (line.rfind("a=", 0) == 0 && !out.empty()) {
            out.back().attributes.push_back(line.substr(2));
        }
    }
    return out;
}

std::vector<double> sectionSSRCs(const MediaSection& section) {
    std::vector<double> out;
    for (const auto& a : section.attributes)
        if (a.rfind("ssrc:", 0) == 0) out.push_back(std::strtod(a.c_str() + 5, nullptr));
    return out;
}

// "<pt> <rest>" of an attribute's value, the payload type parsed.
std::optional<std::pair<int, std::string>> formatAttribute(const std::string& attribute, std::string_view name) {
    if (attribute.rfind(name, 0) != 0) return std::nullopt;
    std::string_view value(attribute);
    value.remove_prefix(name.size());
    int pt = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pt);
    if (error != std::errc{} || end == value.data() + value.size() || *end != ' ') return std::nullopt;
    return std::pair{pt, std::string(end + 1)};
}

bool repairFormat(std::string name) {
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name == "rtx" || name == "red" || name == "ulpfec" || name.rfind("flexfec", 0) == 0;
}

} // namespace

// The media kind of each "a=ssrc:<ssrc> ..." line, by its m-section.
std::map<double, std::string> ssrcKinds(const std::string& sdp) {
    std::map<double, std::string> out;
    for (const auto& section : mediaSections(sdp))
        for (double ssrc : sectionSSRCs(section)) out[ssrc] = section.media;
    return out;
}

std::optional<DescribedCodec> describedCodec(std::string_view sdp, double ssrc, std::optional<int> payloadType) {
    for (const auto& section : mediaSections(sdp)) {
        auto ssrcs = sectionSSRCs(section);
        if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) == ssrcs.end()) continue;
        // "a=rtpmap:<pt> <name>/<clock rate>[/<channels>]"
        std::map<int, DescribedCodec> codecs;
        for (const auto& a : section.attributes) {
            auto map = formatAttribute(a, "rtpmap:");
            if (!map) continue;
            std::istringstream parts(map->second);
            std::string name, clock, channels;
            std::getline(parts, name, '/');
            std::getline(parts, clock, '/');
            std::getline(parts, channels);
            if (name.empty() || clock.empty()) continue;
            DescribedCodec codec;
            codec.payloadType = map->first;
            codec.mimeType = section.media + "/" + name;
            codec.clockRate = std::strtod(clock.c_str(), nullptr);
            if (!channels.empty()) codec.channels = std::strtod(channels.c_str(), nullptr);
            codecs.emplace(map->first, std::move(codec));
        }
        for (const auto& a : section.attributes)
            if (auto fmtp = formatAttribute(a, "fmtp:"))
                if (auto it = codecs.find(fmtp->first); it != codecs.end()) it->second.formatParameters = fmtp->second;
        if (payloadType) {
            auto it = codecs.find(*payloadType);
            return it == codecs.end() ? std::nullopt : std::optional(it->second);
        }
        for (int pt : section.formats) {
            auto it = codecs.find(pt);
            if (it == codecs.end()) return std::nullopt; // a format without its rtpmap: no name to give
            if (!repairFormat(it->second.mimeType.substr(section.media.size() + 1))) return it->second;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// `descriptions`: the remote one first, whose word counts where the two differ.
StatisticsReport statisticsFromStructure(const GstStructure* s, const std::vector<std::string>& descriptions) {
    StatisticsReport report;
    if (!s) return report;
    std::set<double> rtxSSRCs;
    std::map<double, std::string> kinds;
    for (const auto& sdp : descriptions) {
        rtxSSRCs.merge(retransmissionSSRCs(sdp));
        kinds.merge(ssrcKinds(sdp));
    }
    int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(s, gst_structure_nth_field_name(s, i));
        if (!v || G_VALUE_TYPE(v) != GST_TYPE_STRUCTURE) continue;
        const GstStructure* e = gst_value_get_structure(v);
        StatisticsEntry entry;
        const gchar* id = gst_structure_get_string(e, "id");
        entry.id = id ? id : gst_structure_nth_field_name(s, i);
        GstWebRTCStatsType type{};
        if (gst_structure_get_enum(e, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) entry.type = statsTypeName(type);
        else entry.type = "unknown";
        double ms = 0;
        if (gst_structure_get_double(e, "timestamp", &ms)) entry.timestampUS = ms * 1000.0; // GStreamer reports ms
        int m = gst_structure_n_fields(e);
        for (int k = 0; k < m; ++k) {
            std::string name = gst_structure_nth_field_name(e, k);
            if (name == "id" || name == "type" || name == "timestamp") continue;
            if (auto value = statisticsValue(gst_structure_get_value(e, name.c_str())))
                entry.values[w3cName(entry.type, camelCase(name))] = *value;
        }
        report.timestampUS = std::max(report.timestampUS, entry.timestampUS);
        // A retransmission stream is part of its primary one, as W3C counts it.
        if (auto ssrc = entry.number("ssrc"); ssrc && entry.type.find("-rtp") != std::string::npos && rtxSSRCs.count(*ssrc)) continue;
        report.entries.push_back(std::move(entry));
    }
    // webrtcbin 1.22 labels its local candidates "remote-candidate" and the
    // other way round; the pair's references say which is which.
    for (const auto& pair : std::vector<StatisticsEntry>(report.entries)) {
        if (pair.type != "candidate-pair") continue;
        for (auto [key, type] : {std::pair{"localCandidateId", "local-candidate"}, std::pair{"remoteCandidateId", "remote-candidate"}}) {
            auto id = pair.text(key);
            if (!id) continue;
            for (auto& e : report.entries)
                if (e.id == *id) e.type = type;
        }
    }
    // webrtcbin 1.22 fills the entries of a bundled session once per pad, so
    // the last pad's (often empty) codec and kind end up on every stream; the
    // codec entry that names the stream's ssrc says which it really is.
    std::map<double, std::string> codecBySSRC;
    for (const auto& e : report.entries)
        if (e.type == "codec" && e.text("mimeType"))
            if (auto ssrc = e.number("ssrc")) codecBySSRC[*ssrc] = e.id;
    for (auto& entry : report.entries) {
        if (entry.type.find("-rtp") == std::string::npos) continue;
        auto ssrc = entry.number("ssrc");
        if (!ssrc || !codecBySSRC.count(*ssrc)) continue;
        const auto& codecID = codecBySSRC[*ssrc];
        entry.values["codecId"] = codecID;
        entry.values.erase("kind");
    }
    // With empty codec entries the wrong kind stays: the descriptions' ssrc lines say the right one.
    for (auto& entry : report.entries) {
        if (entry.type.find("-rtp") == std::string::npos) continue;
        if (auto ssrc = entry.number("ssrc"))
            if (auto it = kinds.find(*ssrc); it != kinds.end()) entry.values["kind"] = it->second;
    }
    // A receiver's codec entries stay empty (its pads hold no caps to read),
    // or name another stream of the bundle: the descriptions say the codec.
    std::vector<StatisticsEntry> described;
    for (auto& entry : report.entries) {
        if (entry.type.find("-rtp") == std::string::npos) continue;
        auto ssrc = entry.number("ssrc");
        if (!ssrc) continue;
        if (auto codecID = entry.text("codecId"))
            if (const auto* codec = report.entry(*codecID); codec && codec->text("mimeType") && codec->number("ssrc").value_or(*ssrc) == *ssrc)
                continue;
        std::optional<int> pt;
        if (auto n = entry.number("payloadType")) pt = int(*n);
        std::optional<DescribedCodec> codec;
        for (const auto& sdp : descriptions)
            if (!codec) codec = describedCodec(sdp, *ssrc, pt);
        if (!codec) continue;
        const std::string id = "codec-description-" + std::to_string(std::uint64_t(*ssrc));
        entry.values["codecId"] = id;
        if (std::any_of(described.begin(), described.end(), [&](const StatisticsEntry& e) { return e.id == id; })) continue;
        StatisticsEntry c{id, "codec", report.timestampUS, {{"mimeType", codec->mimeType}, {"payloadType", double(codec->payloadType)}, {"clockRate", codec->clockRate}, {"ssrc", *ssrc}}};
        if (codec->channels) c.values["channels"] = *codec->channels;
        if (codec->formatParameters) c.values["sdpFmtpLine"] = *codec->formatParameters;
        described.push_back(std::move(c));
    }
    for (auto& c : described) report.entries.push_back(std::move(c));
    // An RTP entry without "kind"; its codec's media type says it.
    for (auto& entry : report.entries) {
        if (entry.values.count("kind")) continue;
        if (entry.type != "inbound-rtp" && entry.type != "outbound-rtp") continue;
        auto codecID = entry.text("codecId");
        if (!codecID) continue;
        const StatisticsEntry* codec = report.entry(*codecID);
        if (!codec) continue;
        auto mime = codec->text("mimeType");
        if (!mime) continue;
        auto slash = mime->find('/');
        if (slash != std::string::npos) entry.values["kind"] = std::string(mime->substr(0, slash));
    }
    return report;
}

namespace {

// webrtcbin 1.22 reports transports, candidate pairs and candidates only for
// its media pads: a connection that carries data channels alone reports none.
// The ICE agent's selected pair then stands in, under the W3C names.
struct AgentCandidate {
    std::string type, address, protocol;
    double port = 0;
    std::string id() const { return "ICE-" + type + "-" + address + ":" + std::to_string(int(port)) + "-" + protocol; }
};
struct AgentPair {
    AgentCandidate local, remote;
};

AgentCandidate agentCandidate(const NiceCandidate& c) {
    AgentCandidate out;
    switch (c.type) {
    case NICE_CANDIDATE_TYPE_HOST: out.type = "host"; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = "srflx"; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = "prflx"; break;
    case NICE_CANDIDATE_TYPE_RELAYED: out.type = "relay"; break;
    }
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c.addr, text);
    out.address = text;
    out.port = double(nice_address_get_port(&c.addr));
    out.protocol = c.transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
    return out;
}

std::optional<AgentPair> agentSelectedPair(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return std::nullopt;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return std::nullopt;
    std::optional<AgentPair> out;
    // Bundled: the first stream with a selected pair on its RTP component carries everything.
    for (guint stream = 1; stream <= 16 && !out; ++stream) {
        NiceCandidate *local = nullptr, *remote = nullptr;
        if (nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) && local && remote)
            out = AgentPair{agentCandidate(*local), agentCandidate(*remote)};
    }
    g_object_unref(agent);
    return out;
}

void addAgentPair(StatisticsReport& report, const AgentPair& pair) {
    for (const auto& e : report.entries)
        if (e.type == "transport" && e.text("selectedCandidatePairId")) return;
    const double at = report.timestampUS;
    const std::string pairID = "ICE-selected-pair";
    report.entries.push_back({"ICE-transport", "transport", at, {{"selectedCandidatePairId", pairID}}});
    report.entries.push_back({pairID,
                              "candidate-pair",
                              at,
                              {{"localCandidateId", pair.local.id()},
                               {"remoteCandidateId", pair.remote.id()},
                               {"state", std::string("succeeded")},
                               {"nominated", true}}});
    for (auto [c, type] : {std::pair{&pair.local, "local-candidate"}, std::pair{&pair.remote, "remote-candidate"}})
        report.entries.push_back({c->id(),
                                  type,
                                  at,
                                  {{"candidateType", c->type}, {"address", c->address}, {"port", c->port}, {"protocol", c->protocol}}});
}

// webrtcbin 1.22 gives a received stream no picture figures: its track's
// decoded pictures do, and name the track the stream belongs to.
void addDecodedVideo(StatisticsReport& report, const std::vector<std::pair<double, std::weak_ptr<RemoteVideoTrack>>>& received) {
    // Newest first: a stream that came back on a new pad is its newest track's.
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
        auto track = it->second.lock();
        if (!track) continue;
        const auto d = track->decoded();
        for (auto& e : report.entries) {
            if (e.type != "inbound-rtp" || e.number("ssrc") != it->first) continue;
            e.values.try_emplace("trackIdentifier", track->trackID());
            e.values.try_emplace("framesDecoded", double(d.frames));
            if (d.frames > 0) e.values.try_emplace("framesPerSecond", double(d.framesInLastSecond));
            if (d.width > 0 && d.height > 0) {
                e.values.try_emplace("frameWidth", double(d.width));
                e.values.try_emplace("frameHeight", double(d.height));
            }
        }
    }
}

// webrtcbin 1.22 reports a received stream's packetsLost as 0 whatever was
// lost; the RTP session's own source of that ssrc counts the loss (expected
// less received, RFC 3550). Read before the report, from every session.
std::map<double, double> receivedStreamLosses(GstElement* webrtc) {
    std::map<double, double> out;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return out;
    for (guint id = 0; id < 8; ++id) {
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session) continue;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS // the session hands its sources out only as a GValueArray
        GValueArray* sources = nullptr;
        g_object_get(session, "sources", &sources, nullptr);
        for (guint i = 0; sources && i < sources->n_values; ++i) {
            auto* source = static_cast<GObject*>(g_value_get_object(g_value_array_get_nth(sources, i)));
            GstStructure* stats = nullptr;
            if (source) g_object_get(source, "stats", &stats, nullptr);
            if (!stats) continue;
            gboolean internal = TRUE;
            guint ssrc = 0;
            gint lost = 0;
            if (gst_structure_get_boolean(stats, "internal", &internal) && !internal && gst_structure_get_uint(stats, "ssrc", &ssrc) &&
                gst_structure_get_int(stats, "packets-lost", &lost))
                out[double(ssrc)] = double(lost);
            gst_structure_free(stats);
        }
        if (sources) g_value_array_free(sources);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
    return out;
}

// How long pictures wait in the send branch's queue before the encoder takes
// them: the stack's only send queue (webrtcbin has no pacer), so the
// statistics' send-queue time. Written by the queue's two pad probes.
struct SendQueueWait {
    std::mutex mutex;
    std::deque<std::pair<const GstBuffer*, gint64>> waiting; // entry time, monotonic µs
    double totalSeconds = 0;
    std::uint64_t frames = 0; // pictures that left the queue
    static constexpr std::size_t bound = 16; // more than the queue holds: dropped ones fall out

    void entered(const GstBuffer* buffer) {
        std::lock_guard lock(mutex);
        waiting.emplace_back(buffer, g_get_monotonic_time());
        while (waiting.size() > bound) waiting.pop_front();
    }
    // The queue drops its oldest pictures: those before this one never left.
    void left(const GstBuffer* buffer) {
        const gint64 now = g_get_monotonic_time();
        std::lock_guard lock(mutex);
        while (!waiting.empty()) {
            const auto [b, at] = waiting.front();
            waiting.pop_front();
            if (b != buffer) continue;
            totalSeconds += double(std::max<gint64>(now - at, 0)) / 1e6;
            ++frames;
            return;
        }
    }
    std::pair<double, std::uint64_t> totals() {
        std::lock_guard lock(mutex);
        return {totalSeconds, frames};
    }
};

void watchSendQueue(GstElement* queue, const std::shared_ptr<SendQueueWait>& wait) {
    auto probe = [&](const char* pad, GstPadProbeCallback callback) {
        GstPad* p = gst_element_get_static_pad(queue, pad);
        if (!p) return;
        gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, callback, new std::shared_ptr<SendQueueWait>(wait),
                          [](gpointer data) { delete static_cast<std::shared_ptr<SendQueueWait>*>(data); });
        gst_object_unref(p);
    };
    probe("sink", [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        static_cast<std::shared_ptr<SendQueueWait>*>(data)->get()->entered(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    });
    probe("src", [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        static_cast<std::shared_ptr<SendQueueWait>*>(data)->get()->left(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    });
}
// webrtcbin 1.22 has no send-queue time (no "totalPacketSendDelay"): the
// sender's own queue gives the time its pictures waited and how many left it.
struct SendQueueFigures {
    double ssrc = 0, seconds = 0, frames = 0;
};
// Defined with the video send branch.
SendQueueFigures sendQueueFigures(VideoSender& sender);

void addSendQueueTimes(StatisticsReport& report, const std::vector<SendQueueFigures>& queues) {
    for (auto& e : report.entries) {
        if (e.type != "outbound-rtp") continue;
        auto ssrc = e.number("ssrc");
        if (!ssrc) continue;
        for (const auto& q : queues)
            if (q.ssrc == *ssrc) {
                e.values["totalSendQueueTime"] = q.seconds;
                e.values["sendQueueFrames"] = q.frames;
            }
    }
}

// webrtcbin 1.22 keeps one report block per remote source, the last of its
// receiver report: once retransmissions flow, the viewer's block on the repair
// stream replaces the one on the primary stream, and the sender sees no loss
// while it loses. The session's received RTCP carries every block; the latest
// on each sent stream is kept here.
struct SentStreamReports {
    struct Block {
        double packetsLost = 0, highestSequence = 0; // cumulative, extended
        std::uint64_t arrivals = 0;                   // blocks seen on the stream so far
        // At the last statistics report that saw a new block: its counters,
        // its time (the block's) and the loss between it and the one before.
        std::uint64_t reportedArrivals = 0;
        double reportedLost = 0, reportedSequence = 0, reportedAtUS = 0, fractionLost = 0;
    };
    std::mutex mutex;
    std::map<double, Block> blocks; // by the sent stream's ssrc

    // One compound RTCP packet (RFC 3550 sender and receiver reports).
    void received(const std::uint8_t* p, std::size_t size) {
        std::lock_guard lock(mutex);
        while (size >= 8) {
            const unsigned count = p[0] & 0x1f, type = p[1];
            const std::size_t length = (std::size_t(p[2]) << 8 | p[3]) * 4 + 4;
            if ((p[0] >> 6) != 2 || length > size) return;
            const std::size_t first = type == 200 ? 28 : type == 201 ? 8 : length;
            for (unsigned i = 0; first < length && i < count && first + (i + 1) * 24 <= length; ++i) {
                const std::uint8_t* rb = p + first + i * 24;
                const double ssrc = double(std::uint32_t(rb[0]) << 24 | std::uint32_t(rb[1]) << 16 | std::uint32_t(rb[2]) << 8 | rb[3]);
                std::int32_t lost = std::int32_t(std::uint32_t(rb[5]) << 16 | std::uint32_t(rb[6]) << 8 | rb[7]);
                if (lost & 0x800000) lost -= 0x1000000; // 24-bit signed
                auto& b = blocks[ssrc];
                b.packetsLost = double(lost);
                b.highestSequence = double(std::uint32_t(rb[8]) << 24 | std::uint32_t(rb[9]) << 16 | std::uint32_t(rb[10]) << 8 | rb[11]);
                ++b.arrivals;
            }
            p += length;
            size -= length;
        }
    }
};

// Hooks each RTP session of the connection once; sessions appear as media is negotiated.
void watchReceivedReports(GstElement* webrtc, const std::shared_ptr<SentStreamReports>& reports) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    for (guint id = 0; id < 8; ++id) {
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session) continue;
        if (!g_object_get_data(session, "zorvik-sent-reports") && g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session))) {
            g_object_set_data(session, "zorvik-sent-reports", GINT_TO_POINTER(1));
            g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buffer, gpointer data) {
                                      GstMapInfo map;
                                      if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
                                      static_cast<std::shared_ptr<SentStreamReports>*>(data)->get()->received(map.data, map.size);
                                      gst_buffer_unmap(buffer, &map);
                                  }),
                                  new std::shared_ptr<SentStreamReports>(reports),
                                  [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SentStreamReports>*>(data); },
                                  GConnectFlags(0));
        }
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
}

// The sent streams' own report entries take the latest block; a block already
// reported keeps that report's time, so it counts once.
void addSentStreamReports(StatisticsReport& report, SentStreamReports& reports, const std::set<double>& sent) {
    std::lock_guard lock(reports.mutex);
    for (const double ssrc : sent) {
        auto it = reports.blocks.find(ssrc);
        if (it == reports.blocks.end()) continue;
        auto& block = it->second;
        // A block's own fraction covers the time since the viewer's last
        // report, which with repair requests is often a few milliseconds;
        // the counters give the loss over the whole time between two reports.
        if (block.arrivals != block.reportedArrivals) {
            const double expected = block.highestSequence - block.reportedSequence;
            const double lost = block.packetsLost - block.reportedLost;
            block.fractionLost =
                block.reportedArrivals > 0 && expected > 0 ? std::clamp(lost / expected, 0.0, 1.0) : 0.0;
            block.reportedArrivals = block.arrivals;
            block.reportedLost = block.packetsLost;
            block.reportedSequence = block.highestSequence;
            block.reportedAtUS = report.timestampUS;
        }
        StatisticsEntry* outbound = nullptr;
        StatisticsEntry* remote = nullptr;
        for (auto& e : report.entries) {
            if (e.number("ssrc") != ssrc) continue;
            if (e.type == "outbound-rtp") outbound = &e;
            if (e.type == "remote-inbound-rtp") remote = &e;
        }
        if (!outbound) continue;
        const std::string id = "rtp-remote-inbound-stream-stats_" + std::to_string(std::uint64_t(ssrc));
        if (!remote) {
            StatisticsEntry added;
            added.id = id;
            added.type = "remote-inbound-rtp";
            added.values["ssrc"] = ssrc;
            added.values["localId"] = outbound->id;
            report.entries.push_back(std::move(added));
            remote = &report.entries.back();
            for (auto& e : report.entries) // the push may have moved it
                if (e.type == "outbound-rtp" && e.number("ssrc") == ssrc) outbound = &e;
            if (auto kind = outbound->text("kind")) remote->values["kind"] = *kind;
        }
        remote->timestampUS = block.reportedAtUS;
        remote->values["fractionLost"] = block.fractionLost;
        remote->values["packetsLost"] = block.packetsLost;
        outbound->values["remoteId"] = remote->id;
    }
}

void addReceivedLosses(StatisticsReport& report, const std::map<double, double>& losses) {
    for (auto& e : report.entries) {
        if (e.type != "inbound-rtp") continue;
        auto ssrc = e.number("ssrc");
        if (!ssrc) continue;
        auto it = losses.find(*ssrc);
        // A value of webrtcbin's own, once it has one, stands.
        if (it != losses.end() && e.number("packetsLost").value_or(0) == 0) e.values["packetsLost"] = it->second;
    }
}

} // namespace

void PeerConnection::getStatistics(std::function<void(StatisticsReport)> completion) {
    if (impl_->closed) return;
    std::vector<std::string> descriptions;
    {
        std::lock_guard lock(impl_->sdpMutex);
        descriptions.push_back(impl_->remoteSDP);
    }
    if (auto local = localDescription()) descriptions.push_back(std::move(local->sdp));
    auto selected = agentSelectedPair(impl_->webrtc);
    auto losses = receivedStreamLosses(impl_->webrtc);
    std::vector<std::pair<double, std::weak_ptr<RemoteVideoTrack>>> received;
    {
        std::lock_guard lock(impl_->receivedMutex);
        received = impl_->receivedVideo;
    }
    std::vector<SendQueueFigures> queues;
    std::set<double> sent;
    for (const auto& sender : impl_->senders)
        if (!sender->released()) {
            queues.push_back(sendQueueFigures(*sender));
            sent.insert(queues.back().ssrc);
        }
    if (!impl_->sentReports) impl_->sentReports = std::make_shared<SentStreamReports>();
    if (!sent.empty()) watchReceivedReports(impl_->webrtc, impl_->sentReports);
    auto promise = makePromise([completion = std::move(completion), descriptions = std::move(descriptions), selected,
                                received = std::move(received), losses = std::move(losses),
                                queues = std::move(queues), sent = std::move(sent),
                                sentReports = impl_->sentReports](const GstStructure* reply) {
        auto report = statisticsFromStructure(reply, descriptions);
        addReceivedLosses(report, losses);
        addSendQueueTimes(report, queues);
        addSentStreamReports(report, *sentReports, sent);
        if (selected) addAgentPair(report, *selected);
        addDecodedVideo(report, received);
        completion(std::move(report));
    });
    g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

bool PeerConnection::setBitrate(std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::int64_t>) {
    // webrtcbin has no bandwidth estimator to prime: nothing can take the value.
    return false;
}

// ---------------------------------------------------------------------------
// Video send branch

namespace {

using namespace CodecSettings;

// Whole frames kept in flight between appsrc and the encoder.
constexpr guint sendQueueFrames = 2;
// A screen that does not change sends no frames. After this long the last
// picture is sent again, so that a viewer that lost the first frame (sent
// before its transport was up) or asked for a key frame still gets one.
constexpr GstClockTime idleRepeat = GST_SECOND;

} // namespace

struct VideoSender::Impl {
    std::string senderID, trackID, encoderName;
    EncoderKind kind = EncoderKind::x264;
    GstElement* pipeline = nullptr; // borrowed from the connection
    GstElement* webrtc = nullptr;   // borrowed from the connection
    // Own references: a frame pushed while the connection tears down finds
    // live elements that refuse it.
    GstElement* src = nullptr;
    GstElement* encoder = nullptr;
    std::vector<GstElement*> elements;
    GstPad* webrtcPad = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    guint ssrc = 0;
    std::shared_ptr<SendQueueWait> queueWait = std::make_shared<SendQueueWait>();
    mutable std::mutex mutex;
    bool enabled = true, isStopped = false, released = false, encoderStarted = false;
    Parameters parameters;
    int width = 0, height = 0;
    int capsFPS = 0;
    std::string capsFormat; // "I420", "NV12"
    bool capsFullRange = false;
    std::int64_t lastPushNS = -1;
    double dueNS = -1; // when the frame-rate limit takes the next frame
    GstBuffer* lastBuffer = nullptr; // the last picture sent, for the idle repeat
    gint64 lastSentAtUS = 0;         // monotonic
    GstClockID repeatClock = nullptr;
    // A key frame asked for (PLI, FIR) since the last picture went to the encoder.
    // Shared with the encoder's pad probe, which may outlive this.
    std::shared_ptr<std::atomic<bool>> keyFrameAsked = std::make_shared<std::atomic<bool>>(false);

    // mutex held
    void forgetLastBuffer() {
        if (lastBuffer) gst_buffer_unref(lastBuffer);
        lastBuffer = nullptr;
    }
    // mutex held. A picture that repeats the last one pixel for pixel (a screen
    // redrawn without change) is not encoded again: the rate control would
    // spend the whole bit rate refining a picture the viewer already has. The
    // idle repeat still sends it once a second, and a key-frame request lets
    // the next one through.
    // Plane by plane: mapping a wrapped NV12 picture as one buffer merged its
    // planes into a fresh picture-sized copy every frame, which then went to
    // the encoder in place of the capture's own memory.
    bool repeatsLast(GstBuffer* buffer) {
        if (!lastBuffer || keyFrameAsked->load()) return false;
        const guint n = gst_buffer_n_memory(buffer);
        if (n != gst_buffer_n_memory(lastBuffer)) return false;
        for (guint k = 0; k < n; ++k) {
            GstMemory* x = gst_buffer_peek_memory(buffer, k);
            GstMemory* y = gst_buffer_peek_memory(lastBuffer, k);
            if (x == y) continue;
            GstMapInfo a, b;
            if (!gst_memory_map(x, &a, GST_MAP_READ)) return false;
            if (!gst_memory_map(y, &b, GST_MAP_READ)) {
                gst_memory_unmap(x, &a);
                return false;
            }
            const bool same = a.size == b.size && (a.data == b.data || std::memcmp(a.data, b.data, a.size) == 0);
            gst_memory_unmap(y, &b);
            gst_memory_unmap(x, &a);
            if (!same) return false;
        }
        return true;
    }
    // mutex held: buffer's reference goes to appsrc.
    bool send(GstBuffer* buffer) {
        *keyFrameAsked = false;
        forgetLastBuffer();
        lastBuffer = gst_buffer_copy(buffer); // shares the pictures' memory
        lastSentAtUS = g_get_monotonic_time();
        return gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK;
    }
    // mutex held: buffer's reference is taken. A disabled track keeps the
    // picture for the idle repeat once it is enabled again: a still screen
    // restarts its capture with one picture only, which came while the track
    // was off for the display change and was lost, and the viewer waited for
    // a picture that never came.
    bool hold(GstBuffer* buffer) {
        forgetLastBuffer();
        lastBuffer = buffer;
        lastSentAtUS = 0; // due at the repeat's next tick
        return false;
    }
    // On the system clock's thread, once a second.
    void repeatIfIdle() {
        std::lock_guard lock(mutex);
        if (!enabled || isStopped || released || !lastBuffer) return;
        if (g_get_monotonic_time() - lastSentAtUS < gint64(idleRepeat / GST_USECOND)) return;
        GstBuffer* again = gst_buffer_copy(lastBuffer);
        GST_BUFFER_PTS(again) = GST_BUFFER_DTS(again) = GST_BUFFER_DURATION(again) = GST_CLOCK_TIME_NONE;
        send(again); // appsrc stamps it as it arrives
    }
    void startIdleRepeat(const std::shared_ptr<VideoSender>& owner) {
        GstClock* clock = gst_system_clock_obtain();
        repeatClock = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + idleRepeat, idleRepeat);
        gst_object_unref(clock);
        gst_clock_id_wait_async(
            repeatClock,
            [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
                if (auto sender = static_cast<std::weak_ptr<VideoSender>*>(data)->lock()) sender->impl().repeatIfIdle();
                return TRUE;
            },
            new std::weak_ptr<VideoSender>(owner), [](gpointer data) { delete static_cast<std::weak_ptr<VideoSender>*>(data); });
    }
    void stopIdleRepeat() {
        if (!repeatClock) return;
        gst_clock_id_unschedule(repeatClock);
        gst_clock_id_unref(repeatClock);
        repeatClock = nullptr;
    }

    void stop() {
        std::lock_guard lock(mutex);
        if (isStopped) return;
        isStopped = true;
        enabled = false;
        forgetLastBuffer();
        stopIdleRepeat();
        if (transceiver) g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
        if (src) gst_app_src_end_of_stream(GST_APP_SRC(src));
    }
    // Takes the branch out of the pipeline and gives the pad back; the
    // transceiver stays (webrtcbin cannot drop an m-line) and is inactive.
    void release() {
        {
            std::lock_guard lock(mutex);
            if (released) return;
            released = true;
        }
        // The branch's end of stream stays in the branch: the bundle's tracks
        // share one send path, and an end of stream from any of them ends it
        // for all, the data channels too.
        if (!elements.empty()) {
            GstPad* out = gst_element_get_static_pad(elements.back(), "src");
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
                              [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
            gst_object_unref(out);
        }
        stop();
        if (!pipeline) return;
        for (auto* e : elements) gst_element_set_state(e, GST_STATE_NULL);
        if (webrtcPad) {
            if (GstPad* peer = gst_pad_get_peer(webrtcPad)) {
                gst_pad_unlink(peer, webrtcPad);
                gst_object_unref(peer);
            }
            gst_element_release_request_pad(webrtc, webrtcPad);
        }
        for (auto* e : elements) gst_bin_remove(GST_BIN(pipeline), e);
    }
    void applyBitrate() {
        if (encoder && parameters.maxBitrateBps) CodecSettings::applyBitrate(kind, encoder, *parameters.maxBitrateBps);
    }
    void startEncoder(int w, int h, int fps) {
        if (encoderStarted) return;
        encoderStarted = true;
        setSpeedForPixelRate(kind, encoder, w, h, fps);
        gst_element_sync_state_with_parent(encoder);
    }
    ~Impl() {
        stopIdleRepeat();
        forgetLastBuffer();
        if (webrtcPad) gst_object_unref(webrtcPad);
        if (transceiver) gst_object_unref(transceiver);
        for (auto* e : elements) gst_object_unref(e);
    }
};

namespace {
SendQueueFigures sendQueueFigures(VideoSender& sender) {
    const auto [seconds, frames] = sender.impl().queueWait->totals();
    return {double(sender.impl().ssrc), seconds, double(frames)};
}
} // namespace

VideoSender::VideoSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoSender::~VideoSender() = default;
const std::string& VideoSender::senderID() const { return impl_->senderID; }
const std::string& VideoSender::trackID() const { return impl_->trackID; }
const std::string& VideoSender::encoderName() const { return impl_->encoderName; }
bool VideoSender::trackEnabled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->enabled;
}
void VideoSender::setTrackEnabled(bool enabled) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isStopped) impl_->enabled = enabled;
    if (!enabled) impl_->forgetLastBuffer(); // the picture to repeat is a fresh one
}
bool VideoSender::stopped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->isStopped;
}
bool VideoSender::released() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->released;
}
VideoSender::Parameters VideoSender::parameters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->parameters;
}
void VideoSender::setParameters(const Parameters& p) {
    std::lock_guard lock(impl_->mutex);
    impl_->parameters = p;
    impl_->applyBitrate();
    // The degradation preference has no counterpart in webrtcbin: kept, not applied.
}

namespace {
bool validFrame(const VideoFrameView& f) {
    if (!f.data || f.width < 2 || f.height < 2) return false;
    if (f.format == FrameFormat::bgra) return f.stride >= f.width * 4;
    return f.chroma && f.stride >= f.width && f.chromaStride >= (f.width + 1) / 2 * 2;
}

// NV12 planes wrapped where they lie; each memory holds the owner.
GstBuffer* wrapNV12(const VideoFrameView& f) {
    const gsize lumaSize = gsize(f.stride) * gsize(f.height);
    const gsize chromaSize = gsize(f.chromaStride) * gsize((f.height + 1) / 2);
    auto hold = [&] { return new std::shared_ptr<const void>(f.owner); };
    auto release = [](gpointer d) { delete static_cast<std::shared_ptr<const void>*>(d); };
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(f.data), lumaSize, 0,
                                                            lumaSize, hold(), release));
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(f.chroma), chromaSize, 0,
                                                            chromaSize, hold(), release));
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, lumaSize};
    gint strides[GST_VIDEO_MAX_PLANES] = {f.stride, f.chromaStride};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, guint(f.width), guint(f.height), 2, offsets,
                                   strides);
    return buffer;
}
} // namespace

bool VideoSender::pushFrame(const VideoFrameView& f) {
    if (!validFrame(f)) return false;
    std::unique_lock lock(impl_->mutex);
    auto& i = *impl_;
    if (i.isStopped) return false;
    // The frame-rate limit: webrtcbin's sender has none, so frames beyond it are not encoded. On the rate's
    // grid: a limit from each frame's own time dropped every frame that came a little early after a late
    // one, and a capture at the full rate lost about one in six.
    if (i.parameters.maxFramerate && *i.parameters.maxFramerate > 0) {
        const double interval = 1e9 / *i.parameters.maxFramerate, at = double(f.timestampNS);
        const bool onGrid = i.dueNS >= 0 && f.timestampNS >= i.lastPushNS;
        if (onGrid && at < i.dueNS - interval / 4) return false;
        i.dueNS = onGrid && at <= i.dueNS + interval ? i.dueNS + interval : at + interval;
    }
    i.lastPushNS = f.timestampNS;
    // x264 reads NV12 itself: the picture is encoded where the capture left it.
    const bool inPlace = f.format == FrameFormat::nv12 && f.owner && i.kind == EncoderKind::x264;
    const std::string format = inPlace ? "NV12" : "I420";
    const bool fullRange = f.format == FrameFormat::nv12 && f.fullRange;
    int fps = std::max(1, int(std::lround(i.parameters.maxFramerate.value_or(30))));
    if (f.width != i.width || f.height != i.height || fps != i.capsFPS || format != i.capsFormat || fullRange != i.capsFullRange) {
        i.width = f.width;
        i.height = f.height;
        i.capsFPS = fps;
        i.capsFormat = format;
        i.capsFullRange = fullRange;
        // The rate control shares the bitrate over the frame rate it is told.
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format.c_str(), "width", G_TYPE_INT, f.width, "height",
                                            G_TYPE_INT, f.height, "framerate", GST_TYPE_FRACTION, fps, 1, "colorimetry", G_TYPE_STRING,
                                            fullRange ? "1:4:0:0" : "bt601", nullptr);
        gst_app_src_set_caps(GST_APP_SRC(i.src), caps);
        gst_caps_unref(caps);
        i.startEncoder(f.width, f.height, fps);
    }
    if (inPlace) {
        GstBuffer* wrapped = wrapNV12(f);
        if (!i.enabled) return i.hold(wrapped);
        if (i.repeatsLast(wrapped)) {
            gst_buffer_unref(wrapped);
            return true;
        }
        return i.send(wrapped);
    }
    lock.unlock();
    // Otherwise to I420 here, on the submitting thread: several times cheaper
    // than a converter element in the pipeline's single streaming thread.
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(f.width), guint(f.height));
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto plane = [&](int n) { return map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, n); };
    auto stride = [&](int n) { return GST_VIDEO_INFO_PLANE_STRIDE(&info, n); };
    if (f.format == FrameFormat::nv12)
        libyuv::NV12ToI420(f.data, f.stride, f.chroma, f.chromaStride, plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), f.width,
                           f.height);
    else
        libyuv::ARGBToI420(f.data, f.stride, plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), f.width, f.height);
    gst_buffer_unmap(buffer, &map);
    lock.lock();
    if (i.isStopped) {
        gst_buffer_unref(buffer);
        return false;
    }
    if (!i.enabled) return i.hold(buffer);
    if (i.repeatsLast(buffer)) {
        gst_buffer_unref(buffer);
        return true;
    }
    return i.send(buffer);
}

namespace {
std::string randomID() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
    return text;
}

} // namespace

std::shared_ptr<VideoSender> PeerConnection::addVideoTrack(const std::string& trackID, const std::vector<std::string>& streamIDs) {
    if (impl_->closed) return nullptr;
    auto impl = std::make_unique<VideoSender::Impl>();
    impl->senderID = randomID();
    impl->trackID = trackID;
    impl->pipeline = impl_->pipeline;
    impl->webrtc = impl_->webrtc;
    impl->kind = availableEncoder();
    impl->encoderName = encoderElement(impl->kind);
    const bool h264 = impl->kind != EncoderKind::vp8;
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* encoder = gst_element_factory_make(impl->encoderName.c_str(), nullptr);
    GstElement* pay = gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    std::vector<GstElement*> all{src, queue, encoder, pay, filter};
    if (std::any_of(all.begin(), all.end(), [](GstElement* e) { return !e; })) {
        for (auto* e : all)
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    for (auto* e : all) gst_object_ref_sink(e); // the sender's own references
    impl->elements = all;
    impl->src = src;
    impl->encoder = encoder;
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "max-bytes", guint64(64) << 20,
                 nullptr);
    // Old pictures are worth less than new ones: the queue drops the oldest.
    g_object_set(queue, "max-size-buffers", sendQueueFrames, "max-size-bytes", 0u, "max-size-time", guint64(0), "leaky", 2, nullptr);
    watchSendQueue(queue, impl->queueWait);
    configureEncoder(impl->kind, encoder);
    if (GstPad* encoded = gst_element_get_static_pad(encoder, "src")) {
        gst_pad_add_probe(
            encoded, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                    *static_cast<std::shared_ptr<std::atomic<bool>>*>(data)->get() = true;
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<bool>>(impl->keyFrameAsked),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
        gst_object_unref(encoded);
    }
    if (h264) g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
    // With an ssrc in the caps webrtcbin writes the msid into the offer.
    guint ssrc = guint(std::stoull(randomID().substr(0, 8), nullptr, 16)) | 1u;
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                           h264 ? "H264" : "VP8", "payload", G_TYPE_INT, h264 ? 102 : 96, "clock-rate", G_TYPE_INT, 90000,
                                           "ssrc", G_TYPE_UINT, ssrc,
                                           // The offer's key-frame requests: without them the viewer's RTP session
                                           // sends no PLI after a loss that retransmission could not repair.
                                           "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_object_set(pay, "ssrc", ssrc, nullptr);
    impl->ssrc = ssrc;
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    for (auto* e : all) gst_bin_add(GST_BIN(impl_->pipeline), e);
    // From here on a failure takes the half-built branch out again.
    auto sender = std::make_shared<VideoSender>(std::move(impl));
    auto& si = sender->impl();
    if (!gst_element_link_many(src, queue, encoder, pay, filter, nullptr)) {
        si.release();
        return nullptr;
    }
    GstPad* sink = gst_element_request_pad_simple(impl_->webrtc, "sink_%u");
    if (!sink) {
        si.release();
        return nullptr;
    }
    si.webrtcPad = sink;
    std::string msid;
    for (const auto& s : streamIDs) msid += (msid.empty() ? "" : " ") + s;
    if (msid.empty()) msid = "-";
    // webrtcbin writes this as "a=msid:<stream> <track>".
    g_object_set(sink, "msid", (msid + " " + trackID).c_str(), nullptr);
    GstPad* out = gst_element_get_static_pad(filter, "src");
    bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (!linked) {
        si.release();
        return nullptr;
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        // Retransmission on request (NACK through RTX) for what the offer promises.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
    }
    si.transceiver = transceiver;
    // The encoder starts with the first picture, which decides its speed.
    for (auto* e : all)
        if (e != encoder) gst_element_sync_state_with_parent(e);
    si.startIdleRepeat(sender);
    impl_->senders.push_back(sender);
    impl_->watch->carriesMedia = true;
    return sender;
}

void PeerConnection::removeVideoSender(const std::shared_ptr<VideoSender>& sender) {
    if (!sender) return;
    sender->impl().release();
    auto& all = impl_->senders;
    all.erase(std::remove(all.begin(), all.end(), sender), all.end());
}

std::size_t PeerConnection::videoBranchCount() const {
    std::size_t n = 0;
    for (auto& s : impl_->senders)
        if (!s->released()) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Audio send branch

struct AudioSender::Impl {
    std::string trackID;
    GstElement* src = nullptr; // own reference
    std::vector<GstElement*> elements;
    GstPad* webrtcPad = nullptr;
    mutable std::mutex mutex;
    bool enabled = true, isStopped = false;

    void stop() {
        std::lock_guard lock(mutex);
        if (isStopped) return;
        isStopped = true;
        enabled = false;
        if (src) gst_app_src_end_of_stream(GST_APP_SRC(src));
    }
    ~Impl() {
        if (webrtcPad) gst_object_unref(webrtcPad);
        for (auto* e : elements) gst_object_unref(e);
    }
};

AudioSender::AudioSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioSender::~AudioSender() = default;
const std::string& AudioSender::trackID() const { return impl_->trackID; }
bool AudioSender::trackEnabled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->enabled;
}
void AudioSender::setTrackEnabled(bool enabled) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isStopped) impl_->enabled = enabled;
}
bool AudioSender::stopped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->isStopped;
}
bool AudioSender::pushBlock(const std::int16_t* samples, int frames) {
    if (!samples || frames <= 0) return false;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->enabled || impl_->isStopped) return false;
    }
    gsize bytes = gsize(frames) * channels * sizeof(std::int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, samples, bytes);
    return gst_app_src_push_buffer(GST_APP_SRC(impl_->src), buffer) == GST_FLOW_OK;
}

std::shared_ptr<AudioSender> PeerConnection::addAudioTrack(const std::string& trackID, const std::vector<std::string>& streamIDs) {
    if (impl_->closed) return nullptr;
    auto impl = std::make_unique<AudioSender::Impl>();
    impl->trackID = trackID;
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* encoder = gst_element_factory_make("opusenc", nullptr);
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    std::vector<GstElement*> all{src, queue, encoder, pay, filter};
    if (std::any_of(all.begin(), all.end(), [](GstElement* e) { return !e; })) {
        for (auto* e : all)
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    for (auto* e : all) gst_object_ref_sink(e);
    impl->elements = all;
    impl->src = src;
    GstCaps* raw = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, AudioSender::sampleRate,
                                       "channels", G_TYPE_INT, AudioSender::channels, "layout", G_TYPE_STRING, "interleaved", nullptr);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "caps", raw, "max-bytes",
                 guint64(192000), nullptr);
    gst_caps_unref(raw);
    g_object_set(queue, "max-size-time", guint64(200) * GST_MSECOND, "max-size-buffers", 0u, "max-size-bytes", 0u, "leaky", 2, nullptr);
    // 10 ms frames, the device's block; system audio is music as often as speech.
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", "10");
    gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "generic");
    g_object_set(encoder, "bitrate", 128000, nullptr);
    guint ssrc = guint(std::stoull(randomID().substr(0, 8), nullptr, 16)) | 1u;
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
                                           "payload", G_TYPE_INT, 111, "clock-rate", G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2",
                                           "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(pay, "ssrc", ssrc, nullptr);
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    for (auto* e : all) gst_bin_add(GST_BIN(impl_->pipeline), e);
    auto sender = std::make_shared<AudioSender>(std::move(impl));
    auto& si = sender->impl();
    auto fail = [&]() -> std::shared_ptr<AudioSender> {
        si.stop();
        for (auto* e : all) gst_element_set_state(e, GST_STATE_NULL);
        if (si.webrtcPad) gst_element_release_request_pad(impl_->webrtc, si.webrtcPad);
        for (auto* e : all) gst_bin_remove(GST_BIN(impl_->pipeline), e);
        return nullptr;
    };
    if (!gst_element_link_many(src, queue, encoder, pay, filter, nullptr)) return fail();
    GstPad* sink = gst_element_request_pad_simple(impl_->webrtc, "sink_%u");
    if (!sink) return fail();
    si.webrtcPad = sink;
    std::string msid;
    for (const auto& id : streamIDs) msid += (msid.empty() ? "" : " ") + id;
    if (msid.empty()) msid = "-";
    g_object_set(sink, "msid", (msid + " " + trackID).c_str(), nullptr);
    GstPad* out = gst_element_get_static_pad(filter, "src");
    bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (!linked) return fail();
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        gst_object_unref(transceiver);
    }
    for (auto* e : all) gst_element_sync_state_with_parent(e);
    impl_->audioSenders.push_back(sender);
    impl_->watch->carriesMedia = true;
    return sender;
}

RemoteAudioTrack::RemoteAudioTrack(std::string trackID, std::vector<std::string> streamIDs)
    : trackID_(std::move(trackID)), streamIDs_(std::move(streamIDs)) {}
void RemoteAudioTrack::setSampleHandler(SampleHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}
void RemoteAudioTrack::deliver(const std::int16_t* samples, int frames) {
    SampleHandler h;
    {
        std::lock_guard lock(mutex_);
        frames_ += std::uint64_t(frames);
        h = handler_;
    }
    if (h) h(samples, frames);
}
std::uint64_t RemoteAudioTrack::framesReceived() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// ---------------------------------------------------------------------------
// Received video

RemoteVideoTrack::RemoteVideoTrack(std::string trackID, std::vector<std::string> streamIDs)
    : trackID_(std::move(trackID)), streamIDs_(std::move(streamIDs)) {}
void RemoteVideoTrack::setFrameHandler(FrameHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}
void RemoteVideoTrack::setFrameTap(FrameHandler tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}
namespace {
void keepLastSecond(std::deque<std::chrono::nanoseconds>& times, std::chrono::nanoseconds now) {
    while (!times.empty() && times.front() <= now - std::chrono::seconds(1)) times.pop_front();
}
} // namespace

void RemoteVideoTrack::deliver(const VideoFrameView& frame) {
    FrameHandler h, t;
    const auto now = Clock::current().uptime();
    {
        std::lock_guard lock(mutex_);
        ++frames_;
        width_ = frame.width;
        height_ = frame.height;
        recent_.push_back(now);
        keepLastSecond(recent_, now);
        h = handler_;
        t = tap_;
    }
    if (h) h(frame);
    if (t) t(frame);
}
std::uint64_t RemoteVideoTrack::framesDecoded() const {
    std::lock_guard lock(mutex_);
    return frames_;
}
RemoteVideoTrack::Decoded RemoteVideoTrack::decoded() const {
    const auto now = Clock::current().uptime();
    std::lock_guard lock(mutex_);
    keepLastSecond(recent_, now);
    return {frames_, width_, height_, std::uint64_t(recent_.size())};
}

namespace {

// Track and stream ids of each m-line by its mid, from "a=msid:<stream> <track>"
// or, as webrtcbin writes them, "a=ssrc:<n> msid:<stream> <track> <transceiver>".
// An m-line without them is left out.
std::vector<std::pair<std::string, RemoteTrackNames>> msidsByMid(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line, currentMid, msid;
    bool inMedia = false;
    std::vector<std::pair<std::string, RemoteTrackNames>> out;
    auto flush = [&] {
        if (inMedia) {
            std::vector<std::string> words;
            std::istringstream w(msid);
            std::string word;
            while (w >> word) words.push_back(word);
            if (words.size() >= 2) {
                std::vector<std::string> streams;
                if (words[0] != "-") streams.push_back(words[0]);
                out.emplace_back(currentMid, RemoteTrackNames{words[1], std::move(streams)});
            }
        }
        currentMid.clear();
        msid.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            flush();
            inMedia = true;
        } else if (line.rfind("a=mid:", 0) == 0) {
            currentMid = line.substr(6);
        } else if (line.rfind("a=msid:", 0) == 0 && msid.empty()) {
            msid = line.substr(7);
        } else if (line.rfind("a=ssrc:", 0) == 0 && msid.empty()) {
            auto at = line.find(" msid:");
            if (at != std::string::npos) msid = line.substr(at + 6);
        }
    }
    flush();
    return out;
}

// One received picture sink: decoded I420 (or whatever the fallback gives,
// converted by the pipeline to BGRA) becomes BGRA here, on its streaming thread.
struct FrameSink {
    std::shared_ptr<RemoteVideoTrack> track;
    std::vector<std::uint8_t> bgra; // reused from frame to frame
};

GstFlowReturn decodedSample(GstAppSink* sink, gpointer data) {
    auto* out = static_cast<FrameSink*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            VideoFrameView view;
            view.width = GST_VIDEO_FRAME_WIDTH(&frame);
            view.height = GST_VIDEO_FRAME_HEIGHT(&frame);
            view.timestampNS = GST_BUFFER_PTS_IS_VALID(buffer) ? std::int64_t(GST_BUFFER_PTS(buffer)) : 0;
            if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_I420) {
                view.stride = view.width * 4;
                out->bgra.resize(std::size_t(view.stride) * std::size_t(view.height));
                libyuv::I420ToARGB(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                                   static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                                   static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2),
                                   out->bgra.data(), view.stride, view.width, view.height);
                view.data = out->bgra.data();
            } else {
                view.data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
                view.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            }
            out->track->deliver(view);
            gst_video_frame_unmap(&frame);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// An appsink for decoded pictures; "I420" or "BGRA" is what it takes.
GstElement* makeFrameSink(const std::shared_ptr<RemoteVideoTrack>& track, const char* format) {
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) return nullptr;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, nullptr);
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = decodedSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new FrameSink{track, {}}, [](gpointer d) { delete static_cast<FrameSink*>(d); });
    return sink;
}

struct DecodeContext {
    GstElement* pipeline;
    std::shared_ptr<RemoteVideoTrack> track;
};

// decodebin's output (a codec without its own chain here).
void decodedPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* context = static_cast<DecodeContext*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool video = caps && gst_caps_get_size(caps) > 0 &&
                 g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
    if (caps) gst_caps_unref(caps);
    if (!video) return;
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* sink = makeFrameSink(context->track, "BGRA");
    gst_bin_add_many(GST_BIN(context->pipeline), convert, sink, nullptr);
    gst_element_link(convert, sink);
    gst_element_sync_state_with_parent(convert);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(convert, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

// H264 through libav's decoder, and a key-frame request (PLI) whenever the
// depayloader sees a gap.
GstElement* makeH264Chain(GstElement* pipeline, const std::shared_ptr<RemoteVideoTrack>& track) {
    if (!elementExists("avdec_h264")) return nullptr;
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decode = gst_element_factory_make("avdec_h264", nullptr);
    GstElement* sink = makeFrameSink(track, "I420");
    std::vector<GstElement*> all{depay, parse, decode, sink};
    if (std::any_of(all.begin(), all.end(), [](GstElement* e) { return !e; })) {
        for (auto* e : all)
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    configureH264Decoder(decode);
    for (auto* e : all) gst_bin_add(GST_BIN(pipeline), e);
    gst_element_link_many(depay, parse, decode, sink, nullptr);
    for (auto* e : all) gst_element_sync_state_with_parent(e);
    return depay;
}

GstFlowReturn decodedAudio(GstAppSink* sink, gpointer data) {
    auto& track = *static_cast<std::shared_ptr<RemoteAudioTrack>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            int frames = int(map.size / (sizeof(std::int16_t) * AudioSender::channels));
            if (frames > 0) track->deliver(reinterpret_cast<const std::int16_t*>(map.data), frames);
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Opus to 48 kHz stereo signed 16-bit for the playout device.
void attachAudioChain(GstElement* pipeline, GstPad* pad, const std::shared_ptr<RemoteAudioTrack>& track) {
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* decode = gst_element_factory_make("opusdec", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    std::vector<GstElement*> all{depay, decode, convert, resample, sink};
    if (std::any_of(all.begin(), all.end(), [](GstElement* e) { return !e; })) {
        for (auto* e : all)
            if (e) gst_object_unref(gst_object_ref_sink(e));
        GstElement* fake = gst_element_factory_make("fakesink", nullptr);
        g_object_set(fake, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), fake);
        gst_element_sync_state_with_parent(fake);
        GstPad* in = gst_element_get_static_pad(fake, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
        log().error("audio_receive_unavailable", {Log::pub("reason", "opus elements missing")});
        return;
    }
    // Lost packets are concealed by the decoder rather than heard as gaps.
    g_object_set(decode, "plc", TRUE, nullptr);
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, AudioSender::sampleRate,
                                        "channels", G_TYPE_INT, AudioSender::channels, "layout", G_TYPE_STRING, "interleaved", nullptr);
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = decodedAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<RemoteAudioTrack>(track),
                               [](gpointer d) { delete static_cast<std::shared_ptr<RemoteAudioTrack>*>(d); });
    for (auto* e : all) gst_bin_add(GST_BIN(pipeline), e);
    gst_element_link_many(depay, decode, convert, resample, sink, nullptr);
    for (auto* e : all) gst_element_sync_state_with_parent(e);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void newTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
    // Both ends answer NACKs with retransmissions: the offer promises them.
    if (transceiver) g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

void remotePadAdded(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto pc = static_cast<std::weak_ptr<PeerConnection>*>(data)->lock();
    if (!pc) return;
    pc->attachRemotePad(pad);
}

} // namespace

void PeerConnection::attachRemotePad(void* rawPad) {
    auto* pad = static_cast<GstPad*>(rawPad);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    std::string media;
    if (caps && gst_caps_get_size(caps) > 0)
        if (const gchar* m = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) media = m;
    if (caps) gst_caps_unref(caps);
    if (media != "video" && media != "audio") {
        // Nothing else is played here: it still needs a sink.
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(impl_->pipeline), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* in = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
        return;
    }
    std::string mid;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        gchar* m = nullptr;
        g_object_get(transceiver, "mid", &m, nullptr);
        if (m) mid = m;
        g_free(m);
        gst_object_unref(transceiver);
    }
    std::pair<std::string, std::vector<std::string>> names;
    {
        std::lock_guard lock(impl_->sdpMutex);
        if (auto it = impl_->remoteTrackNames.find(mid); it != impl_->remoteTrackNames.end())
            names = {it->second.track, it->second.streams};
    }
    if (names.first.empty()) names.first = media + "-" + mid;
    impl_->watch->carriesMedia = true;
    if (media == "audio") {
        auto track = std::make_shared<RemoteAudioTrack>(names.first, names.second);
        attachAudioChain(impl_->pipeline, pad, track);
        if (auto h = impl_->box->copy().audioTrack) h(track);
        return;
    }
    auto track = std::make_shared<RemoteVideoTrack>(names.first, names.second);
    std::string encoding;
    {
        GstCaps* padCaps = gst_pad_get_current_caps(pad);
        guint ssrc = 0;
        if (padCaps && gst_caps_get_size(padCaps) > 0) {
            const GstStructure* st = gst_caps_get_structure(padCaps, 0);
            if (const gchar* e = gst_structure_get_string(st, "encoding-name")) encoding = e;
            if (gst_structure_get_uint(st, "ssrc", &ssrc)) {
                std::lock_guard lock(impl_->receivedMutex);
                auto& received = impl_->receivedVideo;
                received.erase(std::remove_if(received.begin(), received.end(), [](const auto& r) { return r.second.expired(); }), received.end());
                received.emplace_back(double(ssrc), track);
            }
        }
        if (padCaps) gst_caps_unref(padCaps);
    }
    GstElement* first = encoding == "H264" ? makeH264Chain(impl_->pipeline, track) : nullptr;
    if (!first) {
        first = gst_element_factory_make("decodebin", nullptr);
        auto* context = new DecodeContext{impl_->pipeline, track};
        g_signal_connect_data(first, "pad-added", G_CALLBACK(decodedPadAdded), context,
                              [](gpointer d, GClosure*) { delete static_cast<DecodeContext*>(d); }, GConnectFlags(0));
        gst_bin_add(GST_BIN(impl_->pipeline), first);
        gst_element_sync_state_with_parent(first);
    }
    GstPad* in = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    if (auto h = impl_->box->copy().videoTrack) h(track);
}
void PeerConnection::close() {
    impl_->drainRecentSends();
    for (auto& sender : impl_->senders) sender->impl().stop();
    for (auto& sender : impl_->audioSenders) sender->impl().stop();
    impl_->teardown();
}

void prepareCertificate() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensureInitialized();
        // Asking a DTLS element for its certificate makes the process-wide one.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            gchar* pem = nullptr;
            g_object_get(dtls, "pem", &pem, nullptr);
            g_free(pem);
            gst_object_unref(dtls);
        }
    });
}

} // namespace Platform::WebRTC
