#pragma once
#include <utility>

namespace Testing {

// A connected pair of TCP sockets on 127.0.0.1: {client, server}. Throws
// std::runtime_error when the pair cannot be made.
std::pair<int, int> loopbackPair();

} // namespace Testing
