#pragma once
// The standby helper's input: lines of at most 95 characters (a longer line
// is read as several), each an offer or not.
#include <cstddef>
#include <optional>
#include <string>

namespace KaldrevianDisplayHelper {

struct Offer {
    unsigned width = 0, height = 0, keepWidth = 0, keepHeight = 0;
    unsigned pointsWidth = 0, pointsHeight = 0, pixelsWidth = 0, pixelsHeight = 0;
};

// "offer" and exactly eight unsigned numbers, nothing but white space after.
std::optional<Offer> parseOfferLine(const std::string& line);

// Reads lines from a descriptor (a pipe or a stream socket) with read(2), as
// fgets with a 96-byte buffer would cut them.
class LineReader {
public:
    static constexpr std::size_t bufferSize = 96;
    explicit LineReader(int fd) : fd_(fd) {}
    // The next piece of a line (with its line feed when it had one); none at
    // end of input or on a read error other than EINTR (error() then says which).
    std::optional<std::string> next();
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
    bool ended_ = false;
    std::string pending_;
};

} // namespace KaldrevianDisplayHelper
