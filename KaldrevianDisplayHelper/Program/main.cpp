#include "KaldrevianDisplayHelper/DisplayHelper.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return KaldrevianDisplayHelper::runDisplayHelper(arguments);
}
