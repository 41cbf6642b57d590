#pragma once
#include <filesystem>

namespace Zorvik {

// The main job through a rooms service on loopback; the exit status of the job.
int runRoomsJob(const std::filesystem::path& state);

} // namespace Zorvik
