#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace lumaro {

// A file as it is on disk: the same entry rewritten, replaced or touched is another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity&) const = default;
};

// Files a decoder was stopped on by a limit on time or memory, or that crashed the decoder
// that read them alone, with the message they gave, under the limits and the decoder of the
// moment (another decoder, or other limits, may pass them). Such a file is not decoded again
// while it stays unchanged: the window would be held once more for the whole limit (a
// slideshow that stops refreshes the picture it was on, for one), only to fail the same way.
// Damaged files are not remembered; they fail fast and are read afresh at every visit. Safe on
// any thread.
class LimitMemo {
public:
    std::optional<std::string> recall(const FileIdentity& file) const;
    void remember(const FileIdentity& file, std::string message);

private:
    static constexpr std::size_t kCapacity = 64;
    mutable std::mutex mutex_;
    struct Stopped {
        FileIdentity file;
        std::string message;
        unsigned under;  // the generation of the limits and the decoder command
    };
    std::deque<Stopped> stopped_;
};

// The memo of the live decoder service.
LimitMemo& limit_memo();

}  // namespace lumaro
