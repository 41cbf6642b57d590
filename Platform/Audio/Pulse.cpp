#include "Platform/Audio/Pulse.h"
#include <pulse/pulseaudio.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace Platform::Audio {
namespace {

// One threaded main loop with its context; every libpulse call is made with
// the loop's lock held.
class Loop {
public:
    Loop() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw AudioError("audio main loop unavailable");
    }
    ~Loop() {
        if (!loop_) return;
        if (pa_threaded_mainloop_in_thread(loop_)) {
            // Destroyed from one of its own callbacks: the loop cannot join its
            // own thread, so the context goes now (lock held) and a short-lived
            // thread stops and frees the loop once the callback has returned.
            dropContext();
            std::thread([loop = loop_] {
                pa_threaded_mainloop_stop(loop);
                pa_threaded_mainloop_free(loop);
            }).detach();
            return;
        }
        pa_threaded_mainloop_stop(loop_);
        dropContext();
        pa_threaded_mainloop_free(loop_);
    }
    void dropContext() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    struct Lock {
        explicit Lock(Loop& l) : loop(l.loop_) {
            if (!pa_threaded_mainloop_in_thread(loop)) pa_threaded_mainloop_lock(loop);
            else loop = nullptr;
        }
        ~Lock() { if (loop) pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    void connect(const Server& server, Duration timeout, const char* name) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zorvik");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "zorvik");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), name, props);
        pa_proplist_free(props);
        if (!context_) throw AudioError("audio context unavailable");
        pa_context_set_state_callback(context_, [](pa_context*, void* self) {
            static_cast<Loop*>(self)->signal();
        }, this);
        if (pa_threaded_mainloop_start(loop_) < 0) throw AudioError("audio main loop did not start");
        Lock lock(*this);
        if (pa_context_connect(context_, server.address.empty() ? nullptr : server.address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw AudioError(std::string("audio server unreachable: ") + pa_strerror(pa_context_errno(context_)));
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) throw AudioError(std::string("audio server unreachable: ") + pa_strerror(pa_context_errno(context_)));
            if (std::chrono::steady_clock::now() > deadline) throw AudioError("audio server did not answer in time");
            waitBriefly();
        }
    }

    // Waits for a signal with the lock held, at most ~50 ms, so that a
    // server that never answers cannot hang the caller.
    void waitBriefly() {
        pa_threaded_mainloop_unlock(loop_);
        {
            std::unique_lock<std::mutex> l(signalMutex_);
            signalCv_.wait_for(l, std::chrono::milliseconds(50), [&] { return signalled_; });
            signalled_ = false;
        }
        pa_threaded_mainloop_lock(loop_);
    }
    void signal() {
        {
            std::lock_guard<std::mutex> l(signalMutex_);
            signalled_ = true;
        }
        signalCv_.notify_all();
    }

    // Runs an operation to its end (lock held), bounded by 5 s.
    bool await(pa_operation* op) {
        if (!op) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (std::chrono::steady_clock::now() > deadline || !good()) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return false;
            }
            waitBriefly();
        }
        pa_operation_unref(op);
        return true;
    }
    bool good() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex signalMutex_;
    std::condition_variable signalCv_;
    bool signalled_ = false;
};

std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

Sink sinkFrom(const pa_sink_info* i) {
    Sink s;
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : "";
    s.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
    s.formFactor = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    s.monitorSource = i->monitor_source_name ? i->monitor_source_name : "";
    s.muted = i->mute != 0;
    s.available = !(i->active_port && i->active_port->available == PA_PORT_AVAILABLE_NO);
    s.configuredLatency = double(i->configured_latency) / 1e6;
    return s;
}

struct SinkQuery {
    Loop* loop;
    std::vector<Sink> out;
};
void collectSink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    auto* q = static_cast<SinkQuery*>(data);
    if (eol || !i) {
        q->loop->signal();
        return;
    }
    q->out.push_back(sinkFrom(i));
}

struct SuccessQuery {
    Loop* loop;
    bool ok = false;
};
void successCallback(pa_context*, int success, void* data) {
    auto* q = static_cast<SuccessQuery*>(data);
    q->ok = success != 0;
    q->loop->signal();
}

} // namespace

// ---- Connection ----

struct Connection::Impl {
    Loop loop;
    std::mutex observersMutex;
    std::map<int, std::function<void(Change)>> observers;
    int nextId = 1;

    void notify(Change c) {
        std::vector<std::function<void(Change)>> copy;
        {
            std::lock_guard<std::mutex> l(observersMutex);
            for (auto& [id, o] : observers) copy.push_back(o);
        }
        for (auto& o : copy) o(c);
    }
};

std::shared_ptr<Connection> Connection::open(const Server& server, Duration timeout) {
    auto impl = std::make_unique<Impl>();
    impl->loop.connect(server, timeout, "Zorvik control");
    Impl* raw = impl.get();
    {
        Loop::Lock lock(raw->loop);
        pa_context_set_subscribe_callback(raw->loop.context_, [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
            auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            auto* impl = static_cast<Impl*>(self);
            if (facility == PA_SUBSCRIPTION_EVENT_SINK) impl->notify(Change::sinks);
            else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) impl->notify(Change::server);
        }, raw);
        auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        if (auto* op = pa_context_subscribe(raw->loop.context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    }
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

bool Connection::isConnected() const {
    Loop::Lock lock(impl_->loop);
    return impl_->loop.good();
}

std::vector<Sink> Connection::sinks() {
    Loop::Lock lock(impl_->loop);
    SinkQuery q{&impl_->loop, {}};
    if (!impl_->loop.await(pa_context_get_sink_info_list(impl_->loop.context_, collectSink, &q))) return {};
    return q.out;
}

std::optional<Sink> Connection::sink(const std::string& name) {
    Loop::Lock lock(impl_->loop);
    SinkQuery q{&impl_->loop, {}};
    if (!impl_->loop.await(pa_context_get_sink_info_by_name(impl_->loop.context_, name.c_str(), collectSink, &q)) || q.out.empty())
        return std::nullopt;
    return q.out.front();
}

std::optional<Sink> Connection::sinkByIndex(std::uint32_t index) {
    Loop::Lock lock(impl_->loop);
    SinkQuery q{&impl_->loop, {}};
    if (!impl_->loop.await(pa_context_get_sink_info_by_index(impl_->loop.context_, index, collectSink, &q)) || q.out.empty())
        return std::nullopt;
    return q.out.front();
}

std::optional<std::string> Connection::defaultSink() {
    Loop::Lock lock(impl_->loop);
    struct Q { Loop* loop; std::optional<std::string> name; } q{&impl_->loop, {}};
    auto* op = pa_context_get_server_info(impl_->loop.context_, [](pa_context*, const pa_server_info* i, void* data) {
        auto* q = static_cast<Q*>(data);
        if (i && i->default_sink_name) q->name = i->default_sink_name;
        q->loop->signal();
    }, &q);
    if (!impl_->loop.await(op)) return std::nullopt;
    return q.name;
}

bool Connection::setDefaultSink(const std::string& name) {
    Loop::Lock lock(impl_->loop);
    SuccessQuery q{&impl_->loop};
    return impl_->loop.await(pa_context_set_default_sink(impl_->loop.context_, name.c_str(), successCallback, &q)) && q.ok;
}

bool Connection::setSinkMute(const std::string& name, bool mute) {
    Loop::Lock lock(impl_->loop);
    SuccessQuery q{&impl_->loop};
    return impl_->loop.await(pa_context_set_sink_mute_by_name(impl_->loop.context_, name.c_str(), mute ? 1 : 0, successCallback, &q)) && q.ok;
}

int Connection::addChangeObserver(std::function<void(Change)> observer) {
    std::lock_guard<std::mutex> l(impl_->observersMutex);
    int id = impl_->nextId++;
    impl_->observers[id] = std::move(observer);
    return id;
}

void Connection::removeChangeObserver(int id) {
    std::lock_guard<std::mutex> l(impl_->observersMutex);
    impl_->observers.erase(id);
}

// ---- streams ----

struct StreamBase {
    Loop loop;
    pa_stream* stream = nullptr;
    std::atomic<bool> running{false};
    bool stopping = false;
    std::function<void(const std::string&)> onStop;

    void connectContext(const Server& server, const char* name, Duration timeout = seconds(5)) {
        loop.connect(server, timeout, name);
        // The loop's thread runs from here on: every call takes its lock.
        Loop::Lock lock(loop);
        pa_context_set_state_callback(loop.context_, [](pa_context* c, void* self) {
            auto* s = static_cast<StreamBase*>(self);
            s->loop.signal();
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) s->ended("audio server connection lost");
        }, this);
    }
    // lock held
    void waitReady() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto st = pa_stream_get_state(stream);
            if (st == PA_STREAM_READY) return;
            if (!PA_STREAM_IS_GOOD(st)) throw AudioError(std::string("audio stream failed: ") + pa_strerror(pa_context_errno(loop.context_)));
            if (std::chrono::steady_clock::now() > deadline) throw AudioError("audio stream did not start in time");
            loop.waitBriefly();
        }
    }
    // lock held: after pa_stream_connect_*; releases the stream on any failure.
    void finishConnect(int connectResult, const char* what) {
        if (connectResult < 0) {
            std::string reason = pa_strerror(pa_context_errno(loop.context_));
            pa_stream_unref(stream);
            stream = nullptr;
            throw AudioError(std::string(what) + " did not start: " + reason);
        }
        try {
            waitReady();
        } catch (...) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
            throw;
        }
        running = true;
    }
    pa_defer_event* pendingStop = nullptr; // lock held
    std::string stopReason;
    // On the library's thread: the stream or the server went away. The stop
    // handler may destroy this stream, which must not happen inside the
    // library's own call, so it runs from the loop once that call returned.
    void ended(const std::string& reason) {
        loop.signal();
        if (stopping || !running.exchange(false)) return;
        if (!onStop || pendingStop) return;
        stopReason = reason;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.loop_);
        pendingStop = api->defer_new(api, [](pa_mainloop_api* a, pa_defer_event* e, void* self) {
            auto* s = static_cast<StreamBase*>(self);
            a->defer_free(e);
            s->pendingStop = nullptr;
            // Copies: the handler may destroy the stream and with it these members.
            auto handler = s->onStop;
            auto why = s->stopReason;
            handler(why);
        }, this);
    }
    void disconnect() {
        Loop::Lock lock(loop);
        stopping = true;
        running = false;
        if (pendingStop) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.loop_);
            api->defer_free(pendingStop);
            pendingStop = nullptr;
        }
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
    }
    void watchState() {
        pa_stream_set_state_callback(stream, [](pa_stream* s, void* self) {
            auto* b = static_cast<StreamBase*>(self);
            b->loop.signal();
            auto st = pa_stream_get_state(s);
            if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) b->ended(st == PA_STREAM_FAILED ? "audio stream failed" : "audio stream ended");
        }, this);
    }
    double latencySeconds() {
        pa_usec_t usec = 0;
        int negative = 0;
        if (!stream || pa_stream_get_latency(stream, &usec, &negative) < 0) return 0;
        return negative ? 0 : double(usec) / 1e6;
    }
};

struct CaptureStream::Impl : StreamBase {
    Options options;
    DataHandler onData;

    void readable() {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            if (bytes == 0) return;
            if (data) {
                double now = uptimeSeconds();
                double first = now - latencySeconds();
                int frames = int(bytes / 4);
                auto* samples = static_cast<const std::int16_t*>(data);
                int step = std::max(1, options.framesPerBuffer);
                for (int off = 0; off < frames && running; off += step) {
                    int n = std::min(step, frames - off);
                    if (onData) onData(samples + size_t(off) * 2, n, first + off / 48000.0);
                }
            }
            pa_stream_drop(stream);
        }
    }
};

CaptureStream::CaptureStream(Options options, DataHandler onData, StopHandler onStop) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->onData = std::move(onData);
    impl_->onStop = std::move(onStop);
}
CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::start() {
    auto& s = *impl_;
    if (s.running) return;
    if (!s.loop.context_) s.connectContext(s.options.server, "Zorvik capture");
    Loop::Lock lock(s.loop);
    pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
    s.stream = pa_stream_new(s.loop.context_, "system audio", &format, nullptr);
    if (!s.stream) throw AudioError("audio stream unavailable");
    s.stopping = false;
    s.watchState();
    pa_stream_set_read_callback(s.stream, [](pa_stream*, size_t, void* self) { static_cast<Impl*>(self)->readable(); }, &s);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(std::max(1, s.options.framesPerBuffer) * 4);
    std::string device = s.options.source.value_or("@DEFAULT_MONITOR@");
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    s.finishConnect(pa_stream_connect_record(s.stream, device.c_str(), &attr, flags), "audio capture");
}

void CaptureStream::stop() { impl_->disconnect(); }
bool CaptureStream::isRunning() const { return impl_->running; }

struct PlaybackStream::Impl : StreamBase {
    Options options;
    RenderHandler render;

    void writable(size_t bytes) {
        while (bytes >= 8) {
            void* data = nullptr;
            size_t n = bytes;
            if (pa_stream_begin_write(stream, &data, &n) < 0 || !data || n < 8) return;
            n -= n % 8;
            int frames = int(n / 8);
            if (render) render(static_cast<float*>(data), frames);
            else std::memset(data, 0, n);
            if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }
};

PlaybackStream::PlaybackStream(Options options, RenderHandler render, StopHandler onStop) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->render = std::move(render);
    impl_->onStop = std::move(onStop);
}
PlaybackStream::~PlaybackStream() { stop(); }

void PlaybackStream::start() {
    auto& s = *impl_;
    if (s.running) return;
    if (!s.loop.context_) s.connectContext(s.options.server, "Zorvik playback");
    Loop::Lock lock(s.loop);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    s.stream = pa_stream_new(s.loop.context_, "remote audio", &format, nullptr);
    if (!s.stream) throw AudioError("audio stream unavailable");
    s.stopping = false;
    s.watchState();
    pa_stream_set_write_callback(s.stream, [](pa_stream*, size_t bytes, void* self) { static_cast<Impl*>(self)->writable(bytes); }, &s);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(std::clamp(s.options.targetLatency, 0.005, 1.0) * 48000) * 8;
    attr.prebuf = uint32_t(-1);
    attr.minreq = 480 * 8;
    attr.fragsize = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    const char* device = s.options.sink ? s.options.sink->c_str() : nullptr;
    s.finishConnect(pa_stream_connect_playback(s.stream, device, &attr, flags, nullptr, nullptr), "audio playback");
}

void PlaybackStream::stop() { impl_->disconnect(); }
bool PlaybackStream::isRunning() const { return impl_->running; }

PlaybackStream::Timing PlaybackStream::timing() {
    auto& s = *impl_;
    Timing t;
    Loop::Lock lock(s.loop);
    if (!s.stream) return t;
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s.stream); a && a->minreq != uint32_t(-1))
        t.ioBuffer = double(a->minreq / 8) / 48000;
    t.presentationLatency = s.latencySeconds();
    uint32_t index = pa_stream_get_device_index(s.stream);
    SinkQuery q{&s.loop, {}};
    if (index != PA_INVALID_INDEX && s.loop.await(pa_context_get_sink_info_by_index(s.loop.context_, index, collectSink, &q)) && !q.out.empty())
        t.deviceLatency = q.out.front().configuredLatency;
    return t;
}

std::optional<std::string> PlaybackStream::sinkName() {
    auto& s = *impl_;
    Loop::Lock lock(s.loop);
    if (!s.stream) return std::nullopt;
    const char* name = pa_stream_get_device_name(s.stream);
    if (!name) return std::nullopt;
    return std::string(name);
}

} // namespace Platform::Audio
