#pragma once
// The targets of the other deliverables' parsers, each group in a file of its own.
#include "Kaldrevian/Fuzz/FuzzTargets.h"

namespace Kaldrevian::Fuzz {

// The helpers' line protocols and the display helper's offer line.
std::vector<Target> helperTargets();
// The Windows PC's wire records, video framing, pairing link, signalling
// texts, account bridge JSON and transfer checkpoint.
std::vector<Target> windowsTargets();

// The signed curtain and unlock texts.
std::vector<Target> commandTargets();

// The HTTPS client's reply head and body limits and the web socket's message sizes.
std::vector<Target> webTargets();

} // namespace Kaldrevian::Fuzz
