#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumaro::test {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(LUMARO_TEST_DATA) / name;
}

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumaro-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path touch(const std::string& name, const std::string& content = "x") const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Copies the named fixture in under `name` (its own name by default).
    std::filesystem::path add(const std::string& fixture_name, std::string name = {}) const {
        const auto file = path_ / (name.empty() ? fixture_name : name);
        std::filesystem::copy_file(fixture(fixture_name), file,
                                   std::filesystem::copy_options::overwrite_existing);
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace lumaro::test
