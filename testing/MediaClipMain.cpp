// zorvik-test-clip FILE [FRAMES [WIDTH HEIGHT [KEYINTERVAL]]]: writes the players' test
// clip (H.264 in MP4, 30 frames a second), for the scripts.
#include "testing/MediaClip.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: zorvik-test-clip FILE [FRAMES [WIDTH HEIGHT [KEYINTERVAL]]]\n");
        return 2;
    }
    const int frames = argc >= 3 ? std::atoi(argv[2]) : 60;
    const int width = argc >= 5 ? std::atoi(argv[3]) : 320, height = argc >= 5 ? std::atoi(argv[4]) : 240;
    const int keyInterval = argc == 6 ? std::atoi(argv[5]) : 0;
    std::string why;
    if (frames <= 0 || width <= 0 || height <= 0 || keyInterval < 0 ||
        !Testing::writeTestClip(argv[1], frames, width, height, &why, keyInterval)) {
        std::fprintf(stderr, "zorvik-test-clip: %s\n", why.empty() ? "bad arguments" : why.c_str());
        return 1;
    }
    return 0;
}
