#pragma once
// The display helper's program: the command line, the start of a standby or
// workspace display, its lifetime on standard input and the teardown. The
// status returned is the process's exit status.
#include "KaldrevianDisplayHelper/DisplayServer.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KaldrevianDisplayHelper {

struct HelperIO {
    int input = 0;            // the lifetime: a pipe or a stream socket
    std::FILE* output = stdout;
};

// The arguments after the program name, "--backend outputs|monitors" first
// when given. openServer makes the display server (the X server of $DISPLAY).
int runDisplayHelper(std::vector<std::string> arguments, HelperIO io = {},
                     std::function<std::unique_ptr<DisplayServer>(BackendChoice)> openServer = {});

// The plain workspace and standby forms, over a server the caller opened.
int runDisplayForm(const std::vector<std::string>& arguments, DisplayServer& server, HelperIO io);

// Numbers as strtoul reads them (text that is no number reads as 0), cut to 32 bits.
unsigned readNumber(const std::string& text);

} // namespace KaldrevianDisplayHelper
