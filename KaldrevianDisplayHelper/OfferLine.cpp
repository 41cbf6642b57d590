#include "KaldrevianDisplayHelper/OfferLine.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace KaldrevianDisplayHelper {

std::optional<Offer> parseOfferLine(const std::string& line) {
    Offer o;
    char extra = 0;
    const int n = std::sscanf(line.c_str(), "offer %u %u %u %u %u %u %u %u %c", &o.width, &o.height, &o.keepWidth,
                              &o.keepHeight, &o.pointsWidth, &o.pointsHeight, &o.pixelsWidth, &o.pixelsHeight, &extra);
    if (n != 8) return std::nullopt;
    return o;
}

std::optional<std::string> LineReader::next() {
    const std::size_t limit = bufferSize - 1;
    for (;;) {
        const auto feed = pending_.find('\n');
        if (feed != std::string::npos && feed < limit) {
            std::string line = pending_.substr(0, feed + 1);
            pending_.erase(0, feed + 1);
            return line;
        }
        if (pending_.size() >= limit) {
            std::string piece = pending_.substr(0, limit);
            pending_.erase(0, limit);
            return piece;
        }
        if (ended_) {
            if (pending_.empty()) return std::nullopt;
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        char buffer[bufferSize];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, std::size_t(n));
        } else if (n == 0) {
            ended_ = true;
        } else if (errno != EINTR) {
            error_ = errno;
            ended_ = true;
        }
    }
}

} // namespace KaldrevianDisplayHelper
