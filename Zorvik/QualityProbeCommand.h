#pragma once

namespace Zorvik {
// zorvik quality-probe: four frames of the X display scored by the quality
// library's HEVC window measurement, one JSON line per candidate edge.
int runQualityProbeCommand(int argc, char** argv);
} // namespace Zorvik
