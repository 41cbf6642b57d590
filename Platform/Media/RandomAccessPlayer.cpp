/*
 * Plays media whose bytes the owner supplies on request, by driving a playbin pipeline with an
 * appsrc. The source's signals come on streaming threads, which record the position and the pull
 * number under mutex_ and post to the main actor. The owner then answers with push() or
 * endOfStream(), quoting the pull number. A seek or a flush clears waitingPull_, so an answer to
 * an older pull is refused. A separate thread reads the bus and posts errors and the end of the
 * stream. Set the callbacks before start(); stop() ends the streaming and that thread before it
 * lets go of the elements.
 */
#include "Platform/Media/RandomAccessPlayer.h"
#include "Platform/Core/RunLoop.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <thread>

namespace Platform::Media {

// Keeps the GStreamer and thread handles out of the header. The source is a reference of our own,
// taken in source-setup and given back in stop(); it stays null until playbin has made its source.
struct RandomAccessPlayer::Gst {
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    std::thread bus;
};

namespace {
// With sync off, buffers are consumed as fast as they are decoded instead of at clock pace. The
// handoff signal is emitted only when signal-handoffs is on, so just the sink whose frames count
// asks for it. Gives null when the element cannot be made.
GstElement* fakeSink(bool countFrames) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink) g_object_set(sink, "sync", FALSE, "signal-handoffs", countFrames ? TRUE : FALSE, nullptr);
    return sink;
}
} // namespace

// The constructor is private and so out of reach of std::make_shared, hence the plain new. A
// shared_ptr has to own the player, because the posted callbacks depend on weak_from_this().
std::shared_ptr<RandomAccessPlayer> RandomAccessPlayer::make(Options options) {
    return std::shared_ptr<RandomAccessPlayer>(new RandomAccessPlayer(std::move(options)));
}

RandomAccessPlayer::RandomAccessPlayer(Options options) : options_(std::move(options)) {}

RandomAccessPlayer::~RandomAccessPlayer() { stop(); }

bool RandomAccessPlayer::start() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // Calls onError at once on the caller's thread, unlike later errors, which are posted. A
    // pipeline built so far stays in gst_ until stop() or the destructor releases it.
    auto fail = [this](const std::string& text) {
        if (onError) onError(text);
        return false;
    };
    gst_ = std::make_unique<Gst>();
    gst_->pipeline = gst_element_factory_make("playbin", nullptr);
    if (!gst_->pipeline) return fail("the player (playbin) is not installed");
    // This URI makes playbin create the appsrc itself and hand it over through source-setup below.
    g_object_set(gst_->pipeline, "uri", "appsrc://", nullptr);
    GstElement* video = nullptr;
    if (options_.headless) {
        video = fakeSink(true);
        GstElement* audio = fakeSink(false);
        if (!video || !audio) return fail("fakesink is not installed");
        g_object_set(gst_->pipeline, "video-sink", video, "audio-sink", audio, nullptr);
        // Runs on a streaming thread while frames() may be read on another, which is why frames_
        // is atomic.
        g_signal_connect(video, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer self) {
                             ++static_cast<RandomAccessPlayer*>(self)->frames_;
                         }),
                         this);
    } else {
        // The desktop's sink (a window on $DISPLAY); its frames are counted as they reach it.
        video = gst_element_factory_make("autovideosink", nullptr);
        if (!video) return fail("autovideosink is not installed");
        g_object_set(gst_->pipeline, "video-sink", video, nullptr);
    }
    if (GstPad* pad = gst_element_get_static_pad(video, "sink")) {
        if (!options_.headless)
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                              +[](GstPad*, GstPadProbeInfo*, gpointer user) -> GstPadProbeReturn {
                                  ++static_cast<RandomAccessPlayer*>(user)->frames_;
                                  return GST_PAD_PROBE_OK;
                              },
                              this, nullptr);
        // A seek's flush reaches the sink after its last old frame and before its first new one.
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          +[](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
                              GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                              auto* self = static_cast<RandomAccessPlayer*>(user);
                              // The count so far becomes the new baseline: with 120 frames at the
                              // flush and 125 now, framesSinceSeek() gives 5. The probe's mask
                              // names the flush type because the downstream event type alone
                              // leaves flushes out.
                              if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) self->framesAtSeek_ = self->frames_.load();
                              return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(pad);
    }
    std::weak_ptr<RandomAccessPlayer> weak = weak_from_this();
    g_signal_connect(gst_->pipeline, "source-setup", G_CALLBACK(+[](GstElement*, GstElement* source, gpointer user) {
                         auto* self = static_cast<RandomAccessPlayer*>(user);
                         {
                             // flushing() and stop() take the source under the same mutex, from
                             // other threads.
                             std::lock_guard<std::mutex> lock(self->mutex_);
                             self->gst_->source = GST_ELEMENT(gst_object_ref(source));
                         }
                         // Random access tells appsrc that any offset can be asked for through
                         // seek-data. The byte format makes those offsets count bytes, not time.
                         g_object_set(source, "stream-type", GST_APP_STREAM_TYPE_RANDOM_ACCESS, "format", GST_FORMAT_BYTES,
                                      "size", gint64(self->options_.size), nullptr);
                         if (self->options_.caps) {
                             GstCaps* caps = gst_caps_from_string(self->options_.caps->c_str());
                             if (caps) {
                                 gst_app_src_set_caps(GST_APP_SRC(source), caps);
                                 gst_caps_unref(caps);
                             }
                         }
                         g_signal_connect(source, "need-data", G_CALLBACK(+[](GstElement*, guint length, gpointer user) {
                                              auto* self = static_cast<RandomAccessPlayer*>(user);
                                              std::int64_t at = 0;
                                              std::uint64_t pull = 0;
                                              {
                                                  std::lock_guard<std::mutex> lock(self->mutex_);
                                                  at = self->position_;
                                                  // Numbers start at 1, which leaves 0 to mean that no
                                                  // pull waits. A new pull takes the place of the one
                                                  // before, so a late answer to that one is dropped.
                                                  pull = self->waitingPull_ = ++self->pulls_;
                                              }
                                              std::weak_ptr<RandomAccessPlayer> weak = self->weak_from_this();
                                              MainActor::post([weak, at, length, pull] {
                                                  auto p = weak.lock();
                                                  // Between the post and this run the player can have
                                                  // been released or stopped, so both are checked
                                                  // here.
                                                  if (p && !p->stopping_ && p->onNeedData) p->onNeedData(at, std::uint32_t(length), pull);
                                              });
                                          }),
                                          self);
                         g_signal_connect(source, "seek-data", G_CALLBACK(+[](GstElement*, guint64 offset, gpointer user) -> gboolean {
                                              auto* self = static_cast<RandomAccessPlayer*>(user);
                                              {
                                                  std::lock_guard<std::mutex> lock(self->mutex_);
                                                  // The next pull starts here: after a seek to 5000,
                                                  // need-data reports offset 5000, and a push of 4096
                                                  // bytes then moves the position to 9096. The pull
                                                  // for the old place is withdrawn in the same locked
                                                  // step.
                                                  self->position_ = std::int64_t(offset);
                                                  self->waitingPull_ = 0;
                                              }
                                              const std::uint64_t generation = ++self->generation_;
                                              std::weak_ptr<RandomAccessPlayer> weak = self->weak_from_this();
                                              MainActor::post([weak, offset, generation] {
                                                  auto p = weak.lock();
                                                  if (p && !p->stopping_ && p->onSeek) p->onSeek(std::int64_t(offset), generation);
                                              });
                                              // TRUE tells appsrc that the seek succeeded; the
                                              // bytes come with the pulls that follow.
                                              return TRUE;
                                          }),
                                          self);
                         // A flush (a seek of the demuxer or of the source) ends the pull the source waits for.
                         GstPad* pad = gst_element_get_static_pad(source, "src");
                         if (pad) {
                             gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_BOTH),
                                               +[](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
                                                   GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                                                   // The probe runs in the thread that sends the flush
                                                   // and holds the event back until flushing() returns,
                                                   // so the source can still hand on its last buffer.
                                                   if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START)
                                                       static_cast<RandomAccessPlayer*>(user)->flushing();
                                                   return GST_PAD_PROBE_OK;
                                               },
                                               self, nullptr);
                             gst_object_unref(pad);
                         }
                     }),
                     this);
    (void)weak;
    GstBus* bus = gst_element_get_bus(gst_->pipeline);
    // stop() joins this thread before gst_ goes away, so the loop can use the plain pointer. The
    // thread owns the bus reference and drops it when it ends.
    gst_->bus = std::thread([this, bus] {
        while (!stopping_) {
            // The 100 ms limit lets the loop notice stopping_, so the join in stop() waits about
            // that long at most for an idle bus. Messages of other types are taken off the bus and
            // dropped.
            GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                       GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
            if (!m) continue;
            std::weak_ptr<RandomAccessPlayer> weak = weak_from_this();
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                MainActor::post([weak] {
                    auto p = weak.lock();
                    if (p && !p->stopping_ && p->onEndOfStream) p->onEndOfStream();
                });
            } else {
                GError* error = nullptr;
                gst_message_parse_error(m, &error, nullptr);
                std::string text = error && error->message ? error->message : "the player failed";
                if (error) g_error_free(error);
                MainActor::post([weak, text] {
                    auto p = weak.lock();
                    if (p && !p->stopping_ && p->onError) p->onError(text);
                });
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
    });
    // Streaming threads may call the handlers above from here on, so the handlers are connected
    // first. The change can also complete later; trouble found then comes over the bus.
    if (gst_element_set_state(gst_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("the player could not start");
    return true;
}

// The source keeps what is pushed in a queue that a flush does not empty, and after
// the flush it hands what lies there to its next pull, whatever that pull's offset:
// the demuxer then reads the bytes of another place of the file (a seek's pull got
// the old position's bytes and ended the play with a short read). So a push answers
// only the pull the source waits for, and a flush waits until a pushed answer has
// been taken, before the source stops taking it.
void RandomAccessPlayer::flushing() {
    GstElement* source = nullptr;
    {
        // The lock covers just the withdrawal and the taking of a reference. Holding it through
        // the wait below would block a need-data on the streaming thread. The extra reference
        // keeps the source alive if stop() gives up its own meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        waitingPull_ = 0;
        if (gst_ && gst_->source) source = GST_ELEMENT(gst_object_ref(gst_->source));
    }
    if (!source) return;
    // The streaming thread takes it at once: it waits for it and is not yet told to stop.
    for (int i = 0; i < 4000 && gst_app_src_get_current_level_bytes(GST_APP_SRC(source)) > 0; ++i) g_usleep(250);
    // Reached after at most 4000 turns of 250 microseconds, about one second of sleep, even when
    // bytes still lie in the queue.
    gst_object_unref(source);
}

// Only a snapshot: a flush can withdraw the pull right afterwards, so push() compares the number
// again under its own lock.
bool RandomAccessPlayer::wants(std::uint64_t pull) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pull != 0 && pull == waitingPull_;
}

std::int64_t RandomAccessPlayer::position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

bool RandomAccessPlayer::push(std::uint64_t pull, const std::vector<std::uint8_t>& bytes) {
    // An empty answer is refused and leaves the pull waiting; the end of the data goes through
    // endOfStream().
    if (!gst_ || !gst_->source || stopping_ || bytes.empty()) return false;
    // Held while pushing, so that a flush comes either before (the push is dropped) or after (it waits until
    // the bytes are taken).
    std::lock_guard<std::mutex> lock(mutex_);
    if (pull == 0 || pull != waitingPull_) return false;
    // A pull takes one answer, so a second push with the same number fails the check above. The
    // position advances by what was pushed, even when that is less than was asked for.
    waitingPull_ = 0;
    position_ += std::int64_t(bytes.size());
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    // The buffer holds a copy of the bytes, and the push takes over its reference, so nothing is
    // released here.
    return gst_app_src_push_buffer(GST_APP_SRC(gst_->source), buffer) == GST_FLOW_OK;
}

// Keeps the same rule as push(): only the waiting pull can end the stream, so an end found at an
// old offset does not cut off the play after a seek.
void RandomAccessPlayer::endOfStream(std::uint64_t pull) {
    if (!gst_ || !gst_->source || stopping_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pull == 0 || pull != waitingPull_) return;
    waitingPull_ = 0;
    gst_app_src_end_of_stream(GST_APP_SRC(gst_->source));
}

// GStreamer counts time in nanoseconds, so 1.5 seconds becomes 1,500,000,000. KEY_UNIT goes to a
// key frame near that time, so playback may resume a little away from it.
bool RandomAccessPlayer::seekTo(double seconds) {
    if (!gst_ || !gst_->pipeline) return false;
    return gst_element_seek_simple(gst_->pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                   gint64(seconds * GST_SECOND));
}

void RandomAccessPlayer::stop() {
    if (!gst_) return;
    // Set first: it ends the bus loop, and callbacks already posted to the main actor see it and
    // stay silent.
    stopping_ = true;
    // Streaming has ended when this returns, so the signal handlers no longer use their plain
    // pointer to the player. mutex_ must not be held here, since a handler may be waiting for it.
    if (gst_->pipeline) gst_element_set_state(gst_->pipeline, GST_STATE_NULL);
    if (gst_->bus.joinable()) gst_->bus.join();
    GstElement* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(source, gst_->source);
        waitingPull_ = 0;
    }
    if (source) gst_object_unref(source);
    if (gst_->pipeline) gst_object_unref(gst_->pipeline);
    gst_.reset();
}

} // namespace Platform::Media
