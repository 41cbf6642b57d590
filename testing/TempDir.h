#pragma once
#include <filesystem>
#include <string>

namespace Testing {

// A private scratch directory removed at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zorvik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace Testing
