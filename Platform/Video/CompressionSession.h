#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Video/MediaTime.h"
#include "Platform/Video/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Platform::Video {

// Status codes of the compression session (the values the callers log and compare).
namespace SessionStatus {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t propertyNotSupported = -12900;
inline constexpr std::int32_t propertyReadOnly = -12901;
inline constexpr std::int32_t parameter = -12902;
inline constexpr std::int32_t invalidSession = -12903;
inline constexpr std::int32_t allocationFailed = -12904;
inline constexpr std::int32_t encoderNotFound = -12908;
inline constexpr std::int32_t encoderMalfunction = -12911;
} // namespace SessionStatus

// Property keys of a compression session.
namespace PropertyKey {
inline constexpr std::string_view realTime = "RealTime";
inline constexpr std::string_view profileLevel = "ProfileLevel";
inline constexpr std::string_view allowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view maxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view expectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view averageBitRate = "AverageBitRate";
inline constexpr std::string_view dataRateLimits = "DataRateLimits";
inline constexpr std::string_view prioritizeEncodingSpeedOverQuality = "PrioritizeEncodingSpeedOverQuality";
inline constexpr std::string_view usingHardwareAcceleratedVideoEncoder = "UsingHardwareAcceleratedVideoEncoder";
} // namespace PropertyKey

namespace ProfileLevel {
inline constexpr std::string_view hevcMainAutoLevel = "HEVC_Main_AutoLevel";
inline constexpr std::string_view hevcMain444AutoLevel = "HEVC_Main444_AutoLevel";
} // namespace ProfileLevel

// A property value: Boolean, integer, double, text or a list of values.
struct PropertyValue {
    using Array = std::vector<PropertyValue>;
    std::variant<bool, std::int64_t, double, std::string, Array> value;

    PropertyValue() : value(false) {}
    PropertyValue(bool b) : value(b) {}
    PropertyValue(int i) : value(static_cast<std::int64_t>(i)) {}
    PropertyValue(std::int64_t i) : value(i) {}
    PropertyValue(double d) : value(d) {}
    PropertyValue(std::string s) : value(std::move(s)) {}
    PropertyValue(std::string_view s) : value(std::string(s)) {}
    PropertyValue(const char* s) : value(std::string(s)) {}
    PropertyValue(Array a) : value(std::move(a)) {}

    const bool* boolean() const { return std::get_if<bool>(&value); }
    bool isNumber() const { return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value); }
    std::optional<double> number() const;
    std::optional<std::int64_t> integer() const; // truncates a double
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    bool operator==(const PropertyValue&) const = default;
};

struct SupportedProperty {
    bool readWrite = true;
    std::optional<std::vector<std::string>> supportedValues;
};

// What the caller asks of the encoder; absent keys mean "no preference".
struct EncoderSpecification {
    std::optional<bool> enableHardwareAcceleratedVideoEncoder;
    std::optional<bool> requireHardwareAcceleratedVideoEncoder;
};

// The parameter sets of an HEVC stream (VPS, SPS, PPS as NAL units without
// start codes) and the length-prefix size of the samples.
struct FormatDescription {
    int width = 0;
    int height = 0;
    int nalUnitHeaderLength = 4;
    std::vector<Bytes> parameterSets;

    // index 0 also answers count and header length; nonzero status when index is out of range.
    std::int32_t parameterSetAtIndex(std::size_t index, const std::uint8_t** data, std::size_t* size,
                                     std::size_t* count, int* headerLength) const;
};

// One encoded frame: NAL units each with a 4-byte big-endian length; the
// parameter sets travel in the format description, not in the data.
struct EncodedSample {
    Bytes data;
    bool notSync = false; // not a key frame
    std::shared_ptr<const FormatDescription> format;
    MediaTime presentationTime;
    MediaTime duration;
};

inline constexpr std::uint32_t infoFrameDropped = 1u << 1;

// status, information flags, the sample (absent when nothing came out).
using OutputHandler = std::function<void(std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample>)>;

// An HEVC compression session. Software sessions run libx265 on their own
// worker thread; outputs arrive on that thread in submission order.
class CompressionSession {
public:
    virtual ~CompressionSession() = default;

    using Factory = std::function<std::pair<std::int32_t, std::shared_ptr<CompressionSession>>(
        std::int32_t width, std::int32_t height, const std::optional<EncoderSpecification>&)>;

    // Makes a session for 'hvc1'. Status nonzero (and no session) on failure.
    static std::pair<std::int32_t, std::shared_ptr<CompressionSession>>
    create(std::int32_t width, std::int32_t height, const std::optional<EncoderSpecification>& specification);
    // Replaces the factory used by create (a test double for sessions that cannot be made
    // to hang or refuse here); returns the previous one. Empty restores the built-in one.
    static Factory installFactory(Factory factory);
    // Whether a hardware HEVC encoder device can be opened (probed once per process).
    static bool hardwareEncoderAvailable();
    // Worker threads of each software session's pool (0 = sized to the session's pixel rate).
    static void setSoftwareWorkerThreads(int threads);
    // The pool a software session takes by itself: one thread for every 16 million pixels a second, at least 2 and
    // at most the cores.
    static int softwareWorkerThreadsFor(int width, int height, double fps, unsigned cores);

    virtual std::int32_t setProperty(std::string_view key, const PropertyValue& value) = 0;
    virtual std::int32_t copyProperty(std::string_view key, std::optional<PropertyValue>& value) = 0;
    virtual std::optional<std::map<std::string, SupportedProperty>> supportedProperties() = 0;
    virtual std::int32_t prepareToEncodeFrames() = 0;
    // Queues one picture; the handler runs once for it on an output thread.
    virtual std::int32_t encodeFrame(PixelBufferRef picture, MediaTime presentationTime, MediaTime duration,
                                     bool forceKeyFrame, OutputHandler handler) = 0;
    // Waits until every queued picture has come out.
    virtual std::int32_t completeFrames() = 0;
    // Ends the session; waits for a picture inside the encoder, drops queued ones
    // (their handlers run with invalidSession). Safe to call twice.
    virtual void invalidate() = 0;
};

} // namespace Platform::Video
