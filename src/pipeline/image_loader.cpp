#include "pipeline/image_loader.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/unique_fd.h"
#include "pipeline/decoder_client.h"
#include "pipeline/limit_memo.h"
#include "pipeline/status_numbers.h"

namespace lumaro {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
    std::string error;  // set when there is no file to decode
};

// Files of the kernel's own tables look like regular files but are no pictures: a link to
// /proc/self/mem (or another process's memory, maps or environment) would hand the decoder
// what the viewer or another program holds. Every file system that is a view of the kernel's
// state is refused; real and network file systems, tmpfs and FUSE are not.
bool on_kernel_file_system(int fd) {
    struct statfs where {};
    if (fstatfs(fd, &where) != 0) return true;
    switch (static_cast<unsigned long>(where.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case 0x62656570:  // configfs
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case NSFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case 0x19800202:  // mqueue
        case 0x65735543:  // fusectl
            return true;
        default:
            return false;
    }
}

// Opens the entry for reading without ever waiting on someone else: a FIFO is found out
// without being opened, a file under another user's lease fails at once instead of after the
// lease-break time, and a device is never opened at all. The entry is looked at and then
// reopened through the same descriptor, so the file that is measured is the file decoded,
// however the folder changes meanwhile. Links are followed: they are legitimate entries.
OpenedFile open_picture_file(const std::filesystem::path& filepath) {
    OpenedFile opened;
    const UniqueFd entry(open(filepath.c_str(), O_PATH | O_CLOEXEC));
    if (!entry) {
        opened.error = errno_text(errno);
        return opened;
    }
    if (fstat(entry.get(), &opened.info) != 0) {
        opened.error = errno_text(errno);
        return opened;
    }
    if (!S_ISREG(opened.info.st_mode) || on_kernel_file_system(entry.get())) {
        opened.error = S_ISDIR(opened.info.st_mode) ? errno_text(EISDIR) : "Not a regular file";
        return opened;
    }
    const std::string reopen = "/proc/self/fd/" + std::to_string(entry.get());
    opened.fd = UniqueFd(open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.fd) opened.error = errno_text(errno);
    return opened;
}

}  // namespace

LoadResult load_and_resample(RenderCache& cache, const std::filesystem::path& filepath,
                             int container_w, int container_h) {
    const CacheKey key{filepath, container_w, container_h};
    if (auto cached = cache.look_up(key)) {
        return LoadResult::success(std::move(cached));
    }

    // Opened here, in the viewer, and handed over: the decoder process cannot open files.
    // A file that has vanished fails here, before any decoder is involved.
    const OpenedFile file = open_picture_file(filepath);
    if (!file.error.empty()) return LoadResult::failure(file.error);
    const FileIdentity identity = FileIdentity::of(file.info);
    if (auto stopped = limit_memo().recall(identity)) return LoadResult::failure(*stopped);

    try {
        DecodedReply fitted = decode_isolated(file.fd.get(), container_w, container_h);
        auto payload = std::make_shared<ImagePayload>();
        payload->zoom_pct = zoom_percent(fitted.picture.width(), fitted.orig_w);
        payload->display_img = std::move(fitted.picture);
        payload->orig_w = fitted.orig_w;
        payload->orig_h = fitted.orig_h;
        payload->format = fitted.format.empty() ? "Unknown" : std::move(fitted.format);
        payload->size = format_file_size(static_cast<std::uint64_t>(file.info.st_size));
        payload->filename = filepath.filename().native();

        PayloadPtr record = std::move(payload);
        cache.store(key, record);
        return LoadResult::success(std::move(record));
    } catch (const DecodeFailure& e) {
        // Only the window's own decode is remembered: a background decode stopped by its
        // smaller share gets the window's share when the user comes to the picture. A decoder
        // that crashed had read this file alone, so the crash is the file's, like a limit.
        const bool the_files = ended_by_limit(e.kind()) || e.kind() == Outcome::crash;
        if (the_files && thread_decode_priority() == DecodePriority::window) {
            limit_memo().remember(identity, e.what());
        }
        return LoadResult::failure(e.what());
    } catch (const std::exception& e) {
        return LoadResult::failure(e.what());
    } catch (...) {
        return LoadResult::failure("unknown failure");
    }
}

}  // namespace lumaro
