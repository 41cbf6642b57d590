// One HEVC window of four 1920x1080 frames through the quality library's
// measurement, for edges {960, 1280} and {960, 1280, 1920}, with and without
// prioritizeSpeed, against its one-second budget. Beside it the bare codec
// work on the same scaled pictures: x265 open and four encodes, decoder open
// and four decodes per edge; and the ratio (target: at most 1.25).
#include "ZorvikHEVCQuality/HEVCWindow.h"
#include "ZorvikHEVCQuality/tests/TestPictures.h"

#include <x265.h>
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ZorvikHEVCQuality;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The bare codec work of one edge: the same settings the measurement uses.
double bareEdge(const std::vector<QualityPixel>& scaled, const EncoderSettings& s) {
    const int w = scaled[0]->width, h = scaled[0]->height;
    // One buffer holds all three planes back to back. For 1280x720 it is 1,382,400 bytes: 921,600
    // of Y, then 230,400 each of U and V.
    std::vector<std::uint8_t> i420(std::size_t(w) * h * 3 / 2);
    const auto t0 = Clock::now();
    x265_param* p = x265_param_alloc();
    x265_param_default_preset(p, s.preset.c_str(), s.tune.c_str());
    p->sourceWidth = w, p->sourceHeight = h, p->internalCsp = X265_CSP_I420, p->fpsNum = std::uint32_t(s.fpsNum), p->fpsDenom = 1;
    // Without B-frames pictures are coded in display order, so a packet can carry its picture's
    // own index as timestamp. The pools string is borrowed from the settings, which must therefore
    // outlive the encoder.
    p->keyframeMax = s.keyframeMax, p->bframes = 0, p->frameNumThreads = 1, p->numaPools = s.pools.c_str();
    // Parameter sets are not repeated in the stream, so they have to be fetched once and put
    // before the first picture, or the decoder could not start. Annex B start codes let the
    // decoder split the packets without any extradata.
    p->bRepeatHeaders = 0, p->bAnnexB = 1, p->bEmitInfoSEI = 0, p->logLevel = X265_LOG_NONE;
    p->rc.rateControlMode = X265_RC_ABR, p->rc.bitrate = s.bitrateKbps;
    x265_param_apply_profile(p, "main");
    x265_encoder* e = x265_encoder_open(p);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_encoder_headers(e, &nals, &count);
    // Copied out at once, because the NAL memory belongs to the encoder and the next encode call
    // may reuse it.
    std::vector<std::uint8_t> headers;
    for (std::uint32_t i = 0; i < count; ++i) headers.insert(headers.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* d = avcodec_alloc_context3(hevc);
    // Low delay and a single thread keep the decoder from holding pictures back, so the receive
    // that follows each send can return that same picture. Frame threading would add a delay of
    // its own.
    d->flags |= AV_CODEC_FLAG_LOW_DELAY;
    d->thread_count = 1;
    avcodec_open2(d, hevc, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (int f = 0; f < 4; ++f) {
        const auto& nv12 = *scaled[std::size_t(f)];
        std::uint8_t* y = i420.data();
        std::uint8_t* u = y + std::size_t(w) * h;
        std::uint8_t* v = u + std::size_t(w / 2) * (h / 2);
        // Copied row by row, because the source's stride may be wider than the picture while the
        // target rows are packed.
        for (int r = 0; r < h; ++r) std::memcpy(y + std::size_t(r) * w, nv12.planes[0].data + std::size_t(r) * nv12.planes[0].stride, std::size_t(w));
        // Splits the interleaved chroma into two planes: the pair at x = 3 sits at bytes 6 and 7
        // of its row and goes to column 3 of U and of V.
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) {
                u[std::size_t(r) * (w / 2) + x] = nv12.planes[1].data[std::size_t(r) * nv12.planes[1].stride + 2 * x];
                v[std::size_t(r) * (w / 2) + x] = nv12.planes[1].data[std::size_t(r) * nv12.planes[1].stride + 2 * x + 1];
            }
        x265_picture in, out;
        x265_picture_init(p, &in);
        x265_picture_init(p, &out);
        // The planes point into the shared buffer, which the next round overwrites. That works
        // because the encoder takes its own copy of the input during the encode call.
        in.planes[0] = y, in.planes[1] = u, in.planes[2] = v;
        in.stride[0] = w, in.stride[1] = in.stride[2] = w / 2;
        in.pts = f;
        // The first picture is forced to be an IDR, so decoding can start there; the others are
        // left to the encoder.
        in.sliceType = f == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
        x265_encoder_encode(e, &nals, &count, &in, &out);
        // The first packet is the parameter sets followed by the IDR picture; later packets hold
        // just their own NALs.
        std::vector<std::uint8_t> packet = f == 0 ? headers : std::vector<std::uint8_t>{};
        for (std::uint32_t i = 0; i < count; ++i) packet.insert(packet.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        // Allocates the payload with the padding the decoder's bitstream reader needs past the
        // end, which the vector's memory does not promise.
        av_new_packet(pkt, int(packet.size()));
        std::memcpy(pkt->data, packet.data(), packet.size());
        pkt->pts = f;
        avcodec_send_packet(d, pkt);
        av_packet_unref(pkt);
        // The decoded picture is dropped at once, as just the time spent decoding it matters here.
        if (avcodec_receive_frame(d, frame) == 0) av_frame_unref(frame);
    }
    // Read before the teardown, so freeing the codecs is not counted, while opening them is.
    const double took = ms(t0, Clock::now());
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&d);
    x265_encoder_close(e);
    x265_param_free(p);
    return took;
}

} // namespace

int main() {
    constexpr int runs = 5;
    std::vector<QualityPixel> images;
    std::vector<std::int64_t> timestamps;
    for (int i = 0; i < 4; ++i) {
        images.push_back(TestPictures::detailed(1920, 1080, i));
        // Microseconds at about 60 frames per second: 1,000,000, then 1,016,667, 1,033,334 and
        // 1,050,001.
        timestamps.push_back(1'000'000 + i * 16'667);
    }
    QualityKernels kernels(5);
    const std::vector<std::vector<std::int32_t>> edgeSets{{960, 1280}, {960, 1280, 1920}};
    for (const auto& edges : edgeSets)
        for (const bool speed : {true, false}) {
            // Built from the same rate, bitrate and flags as the measurement call below. Change
            // them together, or the baseline would encode with other settings and the ratio would
            // mean nothing.
            const EncoderSettings settings = encoderSettings(60, 8'000'000, false, speed);
            std::vector<double> window, bare;
            bool failed = false;
            for (int r = 0; r < runs; ++r) {
                WindowHooks hooks;
                hooks.budgetUS = 60'000'000; // timed here against the budget, not cut off by it
                const auto t0 = Clock::now();
                // An exception does not end the bench: the time up to the throw still enters the
                // median, and the printed result is followed by a line saying that a run failed.
                try {
                    measureHEVCWindowWith(kernels, images, timestamps, edges, 60, 8'000'000, false, speed, [] { return true; }, hooks);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "measurement failed: %s\n", e.what());
                    failed = true;
                }
                window.push_back(ms(t0, Clock::now()));
                // The same scaled pictures, made outside the bare timing.
                double sum = 0;
                // The baseline is the sum over the edges, one after another. The scaling stays out
                // of it because bareEdge starts its own clock, so any scaling or comparing within
                // the measurement shows up in the ratio as overhead.
                for (const auto edge : edges) {
                    const auto size = candidateSize(1920, 1080, edge);
                    std::vector<QualityPixel> scaled;
                    for (const auto& image : images) {
                        TestPictures::Catch<QualityPixel> out;
                        kernels.scale(image, size.width, size.height, out.callback(), false);
                        out.ready();
                        scaled.push_back(out.get());
                    }
                    sum += bareEdge(scaled, settings);
                }
                bare.push_back(sum);
            }
            std::sort(window.begin(), window.end());
            std::sort(bare.begin(), bare.end());
            // Index 2 of the five sorted times. The two lists are sorted separately, so the two
            // medians may come from different runs.
            const double w = window[runs / 2], b = bare[runs / 2];
            std::string name;
            for (const auto e : edges) name += (name.empty() ? "" : ",") + std::to_string(e);
            std::printf("edges {%s} %s: window %.1f ms (budget 1000 ms%s); bare x265 + hevc decode %.1f ms (baseline); ratio %.2f (target <= 1.25)\n",
                        name.c_str(), speed ? "prioritizeSpeed" : "quality", w, w <= 1000 ? ", within" : ", OVER", b, w / b);
            if (failed) std::printf("  (a run failed)\n");
        }
    return 0;
}
