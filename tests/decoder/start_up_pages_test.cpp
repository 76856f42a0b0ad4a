// Dropping the pages that starting needed must never drop a page the process made its own: a
// relocated table that was made read-only afterwards would silently revert to the file's bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/start_up_pages.h"
#include "support/temp_folder.h"

namespace lumaro {
namespace {

constexpr std::size_t kPages = 16;

// Resident kilobytes of the mapping that starts at `at`, as smaps counts them.
long resident_kb(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        if (!line.empty() && line.find(':') > line.find(' ')) {
            inside = std::stoull(line.substr(0, line.find('-')), nullptr, 16) == reinterpret_cast<std::uintptr_t>(at);
        } else if (inside && line.starts_with("Rss:")) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

TEST(StartUpPages, DropsUntouchedFilePagesAndKeepsEveryPageOfItsOwn) {
    const test::TempFolder folder;
    const auto path = folder.path() / "library";
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t size = kPages * static_cast<std::size_t>(page);
    {
        std::ofstream out(path, std::ios::binary);
        const std::string bytes(size, 'f');
        out << bytes;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // As a library's code, as its relocated table made read-only after relocation, and as its
    // writable data.
    auto* code = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
    auto* table = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    auto* data = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    close(fd);
    ASSERT_NE(code, MAP_FAILED);
    ASSERT_NE(table, MAP_FAILED);
    ASSERT_NE(data, MAP_FAILED);
    table[0] = 'r';
    ASSERT_EQ(mprotect(table, size, PROT_READ), 0);
    data[0] = 'd';
    ASSERT_GT(resident_kb(code), 0);

    EXPECT_GT(decoder::StartUpPages::open().release(), 0);

    EXPECT_EQ(resident_kb(code), 0);
    EXPECT_EQ(code[0], 'f');  // and it comes back from the file when touched
    EXPECT_EQ(table[0], 'r');
    EXPECT_EQ(data[0], 'd');
    munmap(code, size);
    munmap(table, size);
    munmap(data, size);
}

}  // namespace
}  // namespace lumaro
