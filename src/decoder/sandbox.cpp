#include "decoder/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumaro {

namespace {

// What a decoder reads after it has confined itself: ImageMagick's coder modules and their
// configuration (loaded on first use of a format), the dynamic loader's cache for them, and
// the number of processors (thread pools size themselves by it). Measured over the whole
// shared corpus with scripts/decoder-syscalls.sh; everything else is refused.
constexpr const char* kReadableFolders[] = {
    "/usr/lib",                     // shared libraries and the modules they load late
    "/usr/share/ImageMagick-6",     // ImageMagick's built-in configuration
    "/etc/ImageMagick-6",           // ImageMagick's policy, which it refuses to run without
    "/sys/devices/system/cpu",      // online processors
};
constexpr const char* kReadableFiles[] = {"/etc/ld.so.cache"};

void add_rule(int ruleset_fd, const char* path, __u64 access) {
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(fd);
}

std::string apply_landlock() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return "Landlock is not available on this kernel; file access is not confined";

    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
        LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
        LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
        LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) ruleset.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) ruleset.handled_access_fs |= 1ULL << 14;  // truncate

    const int ruleset_fd = static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (ruleset_fd < 0) return std::string("Landlock ruleset: ") + std::strerror(errno);
    // Executing a library means mapping it executable; no program is ever started.
    for (const char* folder : kReadableFolders) {
        add_rule(ruleset_fd, folder,
                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE);
    }
    for (const char* file : kReadableFiles) add_rule(ruleset_fd, file, LANDLOCK_ACCESS_FS_READ_FILE);
    const long restricted = syscall(SYS_landlock_restrict_self, ruleset_fd, 0);
    close(ruleset_fd);
    return restricted == 0 ? std::string() : std::string("Landlock: ") + std::strerror(errno);
}

// No capability survives, in any set: a decoder started by root is no more than any user's.
void drop_capabilities() {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        throw std::runtime_error(std::string("dropping capabilities: ") + std::strerror(errno));
    }
}

void allow(scmp_filter_ctx filter, int call) {
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) {
        throw std::runtime_error("seccomp: cannot allow system call " + std::to_string(call));
    }
}

template <class... Conditions>
void allow_if(scmp_filter_ctx filter, int call, Conditions... conditions) {
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) != 0) {
        throw std::runtime_error("seccomp: cannot allow system call " + std::to_string(call));
    }
}

// An allow-list: the calls that decoding needs, measured over the whole shared corpus under
// strace (scripts/decoder-syscalls.sh), some of them only with the arguments it uses.
// Everything else fails with EPERM, which libraries take as an ordinary failure: no sockets
// (io_uring included), no signals to other processes, no new processes or programs, no
// writing, creating or removing files, no terminal input, no changing its own limits.
void apply_seccomp() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) throw std::runtime_error("seccomp is not available");
    struct Release {
        scmp_filter_ctx filter;
        ~Release() { seccomp_release(filter); }
    } release{filter};

    // Memory.
    for (int call : {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
                     SCMP_SYS(mprotect), SCMP_SYS(madvise)}) {
        allow(filter, call);
    }
    // Threads and waiting on them.
    for (int call : {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list),
                     SCMP_SYS(rseq), SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield),
                     SCMP_SYS(sched_getaffinity), SCMP_SYS(exit), SCMP_SYS(exit_group),
                     SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_gettime),
                     SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(times),
                     SCMP_SYS(getrusage), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid),
                     SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
                     SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrandom),
                     SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask),
                     SCMP_SYS(rt_sigreturn), SCMP_SYS(membarrier)}) {
        allow(filter, call);
    }
    // Threads, yes; processes, no. clone3 passes its flags in memory that seccomp cannot
    // read, so it answers "not implemented" and the C library falls back to clone.
    allow_if(filter, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // Signals to itself only (abort, a thread woken by its pool).
    allow_if(filter, SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
    // Files: what is open, and opening for reading what Landlock lets it see.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write),
                     SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat),
                     SCMP_SYS(newfstatat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx),
                     SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                     SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
                     SCMP_SYS(getcwd), SCMP_SYS(fadvise64), SCMP_SYS(poll), SCMP_SYS(ppoll),
                     SCMP_SYS(umask), SCMP_SYS(dup)}) {
        allow(filter, call);
    }
    constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
    allow_if(filter, SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0));
    allow_if(filter, SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0));
    // Only the questions a library asks of its own descriptors; TIOCSTI and the rest fail.
    allow_if(filter, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, TCGETS));
    allow_if(filter, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, FIONREAD));
    for (int option : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC, F_ADD_SEALS, F_GET_SEALS}) {
        allow_if(filter, SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option)));
    }
    // The answer: pixels in a sealed memory file, sent over the socket it was given.
    for (int call : {SCMP_SYS(memfd_create), SCMP_SYS(ftruncate), SCMP_SYS(sendmsg),
                     SCMP_SYS(recvmsg)}) {
        allow(filter, call);
    }
    // Reading its limits, never changing them; naming its threads.
    allow_if(filter, SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_EQ, 0));
    allow(filter, SCMP_SYS(getrlimit));
    allow(filter, SCMP_SYS(capget));
    allow_if(filter, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    allow_if(filter, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // What the sanitizers' own runtime asks for when it reports.
    allow_if(filter, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_DUMPABLE));
    allow(filter, SCMP_SYS(pipe2));
    allow(filter, SCMP_SYS(wait4));
#endif

    const int loaded = seccomp_load(filter);
    if (loaded != 0) throw std::runtime_error(std::string("seccomp: ") + std::strerror(-loaded));
}

}  // namespace

std::vector<std::string> confine_decoder(std::size_t address_space_bytes) {
    std::vector<std::string> missing;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space for their shadow memory.
    (void)address_space_bytes;
#else
    const rlimit space{address_space_bytes, address_space_bytes};
    if (setrlimit(RLIMIT_AS, &space) != 0) missing.push_back("no address-space limit");
#endif
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        throw std::runtime_error(std::string("no_new_privs: ") + std::strerror(errno));
    }
    drop_capabilities();
    if (auto problem = apply_landlock(); !problem.empty()) missing.push_back(problem);
    apply_seccomp();
    return missing;
}

}  // namespace lumaro
