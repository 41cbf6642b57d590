#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/Core/Log.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>
#include <interfaces.h>

#include <mutex>

namespace Platform::WebRTC {

namespace {

const Log& log() {
    static const Log l("com.telvorani.kaldrevian", "DirectICE");
    return l;
}

void ensureInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Handlers live in a box shared with every signal connection, so a signal
// in flight on the stack's thread never sees freed state.
template <class H, class Owner> struct HandlerBox {
    std::mutex mutex;
    H handlers;
    std::vector<Bytes> early; // messages that came before any handler was set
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

// ---------------------------------------------------------------------------
// Data channel

struct DataChannel::Impl {
    using Box = HandlerBox<DataChannel::Handlers, DataChannel>;
    GstWebRTCDataChannel* channel = nullptr;
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::vector<gulong> signals;

    ~Impl() {
        for (auto id : signals) g_signal_handler_disconnect(channel, id);
        gst_object_unref(channel);
    }
};

namespace {
using ChannelBox = DataChannel::Impl::Box;

// A remote channel reaches its owner only after a hop; keep what arrives
// meanwhile (bounded) so nothing is lost at the start.
void deliver(ChannelBox& box, DataChannel& owner, Bytes data) {
    std::function<void(DataChannel&, Bytes)> h;
    {
        std::lock_guard lock(box.mutex);
        h = box.handlers.message;
        if (!h) {
            if (box.early.size() < 256) box.early.push_back(std::move(data));
            return;
        }
    }
    h(owner, std::move(data));
}

void channelStateNotify(GObject*, GParamSpec*, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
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
    deliver(box, *owner, p ? Bytes(p, p + size) : Bytes{});
}

void channelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto& box = unbox<ChannelBox>(data);
    auto owner = box.owner.lock();
    if (!owner) return;
    std::string_view s = text ? text : "";
    deliver(box, *owner, Bytes(s.begin(), s.end()));
}

std::shared_ptr<DataChannel> wrapChannel(GstWebRTCDataChannel* raw /* transfer full */) {
    auto impl = std::make_unique<DataChannel::Impl>();
    impl->channel = raw;
    auto channel = std::make_shared<DataChannel>(std::move(impl));
    auto& i = channel->impl();
    i.box->owner = channel;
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

void DataChannel::setHandlers(Handlers handlers) {
    std::vector<Bytes> early;
    auto message = handlers.message;
    {
        std::lock_guard lock(impl_->box->mutex);
        impl_->box->handlers = std::move(handlers);
        if (message) early.swap(impl_->box->early);
    }
    for (auto& m : early) message(*this, std::move(m));
}

bool DataChannel::sendBinary(ByteView data) {
    if (data.size() > maximumMessageSize || state() != DataChannelState::open) return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
    g_bytes_unref(bytes);
    if (error) g_error_free(error);
    return ok;
}

bool DataChannel::sendString(std::string_view text) {
    if (text.size() > maximumMessageSize || state() != DataChannelState::open) return false;
    std::string copy(text);
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error);
    if (error) g_error_free(error);
    return ok;
}

void DataChannel::close() {
    auto s = state();
    if (s == DataChannelState::closed || s == DataChannelState::closing) return;
    gst_webrtc_data_channel_close(impl_->channel);
}

// ---------------------------------------------------------------------------
// Peer connection

struct PeerConnection::Impl {
    using Box = HandlerBox<PeerConnection::Handlers, PeerConnection>;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::vector<gulong> signals;
    bool closed = false;

    void teardown() {
        if (closed) return;
        closed = true;
        {
            std::lock_guard lock(box->mutex);
            box->handlers = {};
        }
        for (auto id : signals) g_signal_handler_disconnect(webrtc, id);
        signals.clear();
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    ~Impl() {
        teardown();
        if (pipeline) gst_object_unref(pipeline);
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
    h(wrapChannel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))));
}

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
    auto connect = [&](const char* name, GCallback cb) {
        i.signals.push_back(g_signal_connect_data(i.webrtc, name, cb, boxData(i.box), freeBox<PeerBox>, GConnectFlags(0)));
    };
    connect("notify::connection-state", G_CALLBACK(peerStateNotify));
    connect("notify::ice-gathering-state", G_CALLBACK(gatheringNotify));
    connect("notify::signaling-state", G_CALLBACK(signalingNotify));
    connect("on-ice-candidate", G_CALLBACK(iceCandidate));
    connect("on-data-channel", G_CALLBACK(remoteChannel));
    connect("on-negotiation-needed", G_CALLBACK(negotiationNeeded));

    if (gst_element_set_state(i.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return nullptr;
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
    return channel ? wrapChannel(channel) : nullptr;
}

SignalingState PeerConnection::signalingState() const {
    GstWebRTCSignalingState s = GST_WEBRTC_SIGNALING_STATE_CLOSED;
    g_object_get(impl_->webrtc, "signaling-state", &s, nullptr);
    return SignalingState(int(s));
}

PeerConnectionState PeerConnection::connectionState() const {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    g_object_get(impl_->webrtc, "connection-state", &s, nullptr);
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

void PeerConnection::close() { impl_->teardown(); }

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
