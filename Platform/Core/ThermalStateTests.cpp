#include "Platform/Core/ThermalState.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>
#include <fstream>
#include <vector>

using Platform::ThermalState;

namespace {

struct Trip {
    std::string temp, type;
};

void writeZone(const std::filesystem::path& root, int n, const std::string& temp, const std::vector<Trip>& trips) {
    const auto zone = root / ("thermal_zone" + std::to_string(n));
    std::filesystem::create_directories(zone);
    std::ofstream(zone / "type") << "x86_pkg_temp\n";
    if (!temp.empty()) std::ofstream(zone / "temp") << temp << "\n";
    for (std::size_t i = 0; i < trips.size(); ++i) {
        std::ofstream(zone / ("trip_point_" + std::to_string(i) + "_temp")) << trips[i].temp << "\n";
        std::ofstream(zone / ("trip_point_" + std::to_string(i) + "_type")) << trips[i].type << "\n";
    }
}

TEST(ThermalState, ZonesAgainstTheirTripPoints) {
    struct Row {
        const char* what;
        std::string temp;
        std::vector<Trip> trips;
        ThermalState expected;
    };
    const std::vector<Row> rows{
        {"below every trip", "45000", {{"80000", "passive"}, {"100000", "critical"}}, ThermalState::nominal},
        {"at a passive trip", "80000", {{"80000", "passive"}, {"100000", "critical"}}, ThermalState::serious},
        {"at a critical trip", "100000", {{"80000", "passive"}, {"100000", "critical"}}, ThermalState::critical},
        {"above a hot trip", "95001", {{"95000", "hot"}}, ThermalState::critical},
        {"an active trip is only a fan", "70000", {{"60000", "active"}}, ThermalState::nominal},
        {"an unused trip at 0", "40000", {{"0", "critical"}}, ThermalState::nominal},
        {"an unreadable temperature", "", {{"1000", "critical"}}, ThermalState::nominal},
        {"a temperature that is no number", "warm", {{"1000", "critical"}}, ThermalState::nominal},
    };
    for (const auto& r : rows) {
        Testing::TempDir root("thermal");
        writeZone(root.path(), 0, r.temp, r.trips);
        EXPECT_EQ(Platform::currentThermalState(root.path()), r.expected) << r.what;
    }
}

TEST(ThermalState, TheWorstZoneAndMissingTrees) {
    Testing::TempDir root("thermal");
    EXPECT_EQ(Platform::currentThermalState(root.path()), ThermalState::nominal) << "no zone";
    EXPECT_EQ(Platform::currentThermalState(root / "absent"), ThermalState::nominal);
    writeZone(root.path(), 0, "90000", {{"85000", "passive"}});
    writeZone(root.path(), 3, "50000", {{"85000", "passive"}});
    EXPECT_EQ(Platform::currentThermalState(root.path()), ThermalState::serious);
    writeZone(root.path(), 7, "120000", {{"85000", "passive"}, {"110000", "critical"}});
    EXPECT_EQ(Platform::currentThermalState(root.path()), ThermalState::critical);
    // Other entries of the class (cooling devices) are not zones.
    std::filesystem::create_directories(root / "cooling_device0");
    std::ofstream(root / "cooling_device0" / "temp") << "500000\n";
    EXPECT_EQ(Platform::currentThermalState(root.path()), ThermalState::critical);
    EXPECT_EQ(Platform::thermalStateName(ThermalState::serious), "serious");
}

TEST(ThermalState, NoneReadableIsToldApartFromNominal) {
    Testing::TempDir root("thermal");
    EXPECT_EQ(Platform::readThermalState(root.path()), std::nullopt) << "no zone";
    EXPECT_EQ(Platform::readThermalState(root / "absent"), std::nullopt);
    writeZone(root.path(), 0, "", {{"1000", "critical"}});
    EXPECT_EQ(Platform::readThermalState(root.path()), std::nullopt) << "a zone without a temperature";
    writeZone(root.path(), 1, "30000", {{"85000", "passive"}});
    EXPECT_EQ(Platform::readThermalState(root.path()), std::optional(ThermalState::nominal));
}

TEST(ThermalState, ThisMachine) {
    const auto s = Platform::currentThermalState();
    EXPECT_TRUE(s == ThermalState::nominal || s == ThermalState::fair || s == ThermalState::serious ||
                s == ThermalState::critical);
}

} // namespace
