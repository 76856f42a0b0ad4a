#include "decoder/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/unique_fd.h"
#include "decoder/magick_core.h"

namespace lumaro {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- Landlock: what a decoder may read -------------------------------------------------------

// Folders whose files a decoder reads after it has confined itself: the libraries and the
// modules they load on first use (libvips's, ImageMagick's coders, Qt's image plugins,
// libheif's plugins, glibc's iconv modules), the dynamic loader's cache, and the number of
// processors (glibc reads it there every time a thread pool sizes itself). ImageMagick's own
// folders are where its build put them, as its build configuration names them: Debian 12
// has ImageMagick 6 in /etc/ImageMagick-6 and /usr/share/ImageMagick-6, Debian 13 has 7.
// start_decoding_library() loads some of it before confinement (all of it without Landlock);
// these rules keep working what a library still loads late.
std::vector<std::string> readable_paths() {
    std::vector<std::string> paths = {"/usr/lib", "/lib", "/etc/ld.so.cache",
                                      "/sys/devices/system/cpu"};
#ifdef MAGICKCORE_CONFIGURE_PATH
    paths.emplace_back(MAGICKCORE_CONFIGURE_PATH);  // policy.xml, which it will not run without
#endif
#ifdef MAGICKCORE_SHARE_PATH
    paths.emplace_back(MAGICKCORE_SHARE_PATH);  // its messages and built-in configuration
#endif
    // Its coder and filter modules, and the configuration its build wrote (ImageMagick 7
    // calls that folder MAGICKCORE_LIBRARY_ABSOLUTE_PATH).
#if defined(MAGICKCORE_LIBRARY_ABSOLUTE_PATH)
    paths.emplace_back(MAGICKCORE_LIBRARY_ABSOLUTE_PATH);
#elif defined(MAGICKCORE_LIBRARY_PATH)
    paths.emplace_back(MAGICKCORE_LIBRARY_PATH);
#endif
    return paths;
}

// Landlock's interface up to its sixth version; the headers of older systems lack the later
// fields and rights, so they are named here.
struct LandlockRuleset {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // version 4
    std::uint64_t scoped;              // version 6
};
constexpr std::uint64_t kAccessFsTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t kAccessFsIoctlDev = 1ULL << 15;  // version 5
constexpr std::uint64_t kAccessNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kAccessNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// Every right the kernel knows is handled, so everything not granted below is refused:
// writing, creating, removing, truncating and device control anywhere, TCP, abstract
// sockets and signals beyond the decoder itself.
void apply_landlock(Confinement& result) {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        result.problems.push_back(failure("Landlock is not available"));
        return;
    }
    result.landlock_abi = static_cast<int>(abi);

    LandlockRuleset ruleset{};
    ruleset.handled_access_fs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    std::size_t size = sizeof ruleset.handled_access_fs;
    if (abi >= 2) ruleset.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) ruleset.handled_access_fs |= kAccessFsTruncate;
    if (abi >= 4) {
        ruleset.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
        size = offsetof(LandlockRuleset, scoped);
    }
    if (abi >= 5) ruleset.handled_access_fs |= kAccessFsIoctlDev;
    if (abi >= 6) {
        ruleset.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof ruleset;
    }
    const UniqueFd ruleset_fd(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, size, 0)));
    if (!ruleset_fd) {
        result.problems.push_back(failure("Landlock ruleset"));
        return;
    }
    // Reading files and listing folders (a module search lists its folder). Mapping a library
    // executable needs no more than reading; Landlock's right to execute is about starting
    // programs, which seccomp refuses anyway.
    for (const std::string& path : readable_paths()) {
        const UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!fd) continue;  // not on this system
        struct stat info {};
        fstat(fd.get(), &info);
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE |
                              (S_ISDIR(info.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
        rule.parent_fd = fd.get();
        if (syscall(SYS_landlock_add_rule, ruleset_fd.get(), LANDLOCK_RULE_PATH_BENEATH, &rule,
                    0) != 0) {
            result.problems.push_back(failure("Landlock rule for " + path));
        }
    }
    if (syscall(SYS_landlock_restrict_self, ruleset_fd.get(), 0) != 0) {
        result.problems.push_back(failure("Landlock"));
        return;
    }
    // Seen to hold: the root folder, outside every rule, cannot be listed.
    if (const UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root) {
        result.problems.push_back("Landlock was applied, yet / can still be read");
        return;
    }
    result.landlock = true;
}

// ---- capabilities, privileges, limits ----------------------------------------------------------

// No capability survives, in any set: a decoder started by root is no more than any user's.
// Emptying the bounding set needs a capability itself, which only root has; for anyone else
// it is moot, since no new privileges can be gained and no program started.
void drop_capabilities(Confinement& result) {
    for (int cap = 0; cap < 64; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capset, &header, sets) != 0) {
        result.problems.push_back(failure("dropping capabilities"));
    }
    // Seen to hold: every set of this process is empty, and no ambient one is raised.
    if (syscall(SYS_capget, &header, sets) != 0) {
        result.problems.push_back(failure("reading capabilities"));
        return;
    }
    for (const auto& set : sets) {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
            result.problems.push_back("capabilities remain");
            return;
        }
    }
    for (int cap = 0; cap < 64; ++cap) {
        const int raised = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (raised < 0) break;
        if (raised == 1) {
            result.problems.push_back("ambient capabilities remain");
            return;
        }
    }
    result.no_capabilities = true;
}

bool set_limit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    rlimit now{};
    return setrlimit(resource, &limit) == 0 && getrlimit(resource, &now) == 0 &&
           now.rlim_cur == value && now.rlim_max == value;
}

// ---- loud mode ----------------------------------------------------------------------------------

// The distinct numbers of refused calls since the last take, each stored plus one (0 is an
// empty slot). Written from a signal handler, so only lock-free atomics.
constexpr std::size_t kRefusalSlots = 64;
std::atomic<int> refused_slots[kRefusalSlots];

void record_refusal(int call) {
    for (auto& slot : refused_slots) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, call + 1) || expected == call + 1) return;
    }
}

// The filter's trap: the call is recorded and written to standard error, then fails with the
// EPERM that quiet mode gives, so that nothing else changes. One caveat: the kernel kills a
// thread that has SIGSYS blocked instead of calling this (glibc's fork and posix_spawn do, so
// the filter refuses their calls without a trap; no library measured does otherwise).
void on_refused_call(int, siginfo_t* info, void* context) {
    constexpr int kBySeccomp = 1;  // SYS_SECCOMP, which glibc's headers do not name
    if (info->si_code != kBySeccomp) return;
    const int saved_errno = errno;
    record_refusal(info->si_syscall);
    char line[64] = "lumaro-decoder: refused system call ";
    std::size_t length = std::strlen(line);
    char digits[12];
    int count = 0;
    for (auto value = static_cast<unsigned>(info->si_syscall); count == 0 || value > 0;
         value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count > 0) line[length++] = digits[--count];
    line[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
    auto* state = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    state->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
    state->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#else
#error "the return register of a trapped system call is not known for this architecture"
#endif
    errno = saved_errno;
}

// ---- seccomp: the allow-list --------------------------------------------------------------------

// Rules by the call's name, as libseccomp knows it: a call that this libseccomp or this
// architecture does not have (futex_waitv with an older libseccomp, open on arm64) is
// skipped, since nothing can make it there either. A rule that cannot be added only refuses
// more; it is reported all the same.
class Filter {
  public:
    Filter(std::uint32_t refused, std::vector<std::string>& problems)
        : context_(seccomp_init(refused)), refused_(refused), problems_(problems) {
        // The kernel's own reason when loading fails, rather than ECANCELED.
        if (context_ != nullptr) seccomp_attr_set(context_, SCMP_FLTATR_API_SYSRAWRC, 1);
    }
    ~Filter() {
        if (context_ != nullptr) seccomp_release(context_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    explicit operator bool() const { return context_ != nullptr; }

    void allow(std::initializer_list<const char*> names) {
        for (const char* name : names) add(name, SCMP_ACT_ALLOW, {});
    }
    // Allowed when every condition holds; several rules for one call allow it when any does.
    void allow_if(const char* name, std::initializer_list<scmp_arg_cmp> conditions) {
        add(name, SCMP_ACT_ALLOW, conditions);
    }
    // Fails with `error` without a trap, whatever the mode: ENOSYS sends the library to its
    // fallback.
    void answer(const char* name, int error) { add(name, SCMP_ACT_ERRNO(error), {}); }
    void answer_if(const char* name, int error, std::initializer_list<scmp_arg_cmp> conditions) {
        add(name, SCMP_ACT_ERRNO(error), conditions);
    }
    // Refused as `refused` says, quietly or loudly, when every condition holds: for a filter
    // whose default allows.
    void refuse_if(const char* name, RefusedCalls refused,
                   std::initializer_list<scmp_arg_cmp> conditions) {
        add(name, refused == RefusedCalls::loud ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM),
            conditions);
    }

    int load() { return seccomp_load(context_); }
    // For a filter stacked on one already in force: no-new-privileges is set and inherited,
    // and the filter below refuses setting it again.
    void keep_no_new_privileges() { seccomp_attr_set(context_, SCMP_FLTATR_CTL_NNP, 0); }

  private:
    void add(const char* name, std::uint32_t action,
             std::initializer_list<scmp_arg_cmp> conditions) {
        const int call = seccomp_syscall_resolve_name(name);
        // libseccomp refuses a rule that says what the default says already.
        if (call < 0 || action == refused_) return;
        const int added =
            seccomp_rule_add_array(context_, action, call, static_cast<unsigned>(conditions.size()),
                                   conditions.size() > 0 ? conditions.begin() : nullptr);
        if (added != 0)
            problems_.push_back(std::string("seccomp rule for ") + name + ": " +
                                std::strerror(-added));
    }

    scmp_filter_ctx context_;
    std::uint32_t refused_;
    std::vector<std::string>& problems_;
};

constexpr scmp_datum_t datum(long value) { return static_cast<scmp_datum_t>(value); }

// The allow-list, in groups, the way Chromium's seccomp policies are written (named sets of
// calls, and the calls whose arguments matter narrowed: sandbox/linux/seccomp-bpf-helpers).
// It names what the linked libraries may do on any path of theirs, not only what one corpus made
// them do: glibc, GLib, libvips, ORC, libheif with libde265 (libavcodec's HEVC decoder before
// libheif 1.16), dav1d and aom, OpenJPEG, libtiff, ImageMagick with OpenMP (libgomp), libpng,
// libjpeg, libwebp, lcms2 and Qt's image readers. Every call reaches nothing outside the process.
// Everything else fails with EPERM (or traps, loudly, in the test tools): sockets (io_uring
// included), signals to other processes, new processes and programs, writing, creating or removing
// files, terminal control, changing its own limits or how it is scheduled, and asking about other
// processes.
void add_allow_list(Filter& filter, bool opening_allowed) {
    const auto self = datum(getpid());

    // Memory: its own address space. Allocators (glibc's malloc grows, trims and returns
    // with mmap, mprotect, mremap and madvise), thread stacks and their guard pages (glibc's
    // nptl/allocatestack.c: a PROT_NONE reservation opened with mprotect, or MADV_GUARD_INSTALL
    // on newer glibc) and their shadow stacks where glibc turns CET on (map_shadow_stack),
    // glibc 2.41's random state (mmap with MAP_DROPPABLE), mappings sealed against change,
    // the compiled vector code of ORC (an anonymous mapping, written then made executable),
    // and the NUMA placement of its own pages (libnuma, through ImageMagick, probes it at
    // start).
    filter.allow({"brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "msync", "mseal",
                  "map_shadow_stack", "get_mempolicy", "set_mempolicy", "mbind"});
    // Barriers across its own threads only; the global ones interrupt every processor.
    for (long command :
         {MEMBARRIER_CMD_QUERY, MEMBARRIER_CMD_PRIVATE_EXPEDITED,
          MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE,
          MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE,
          MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ}) {
        filter.allow_if("membarrier", {SCMP_A0_32(SCMP_CMP_EQ, datum(command))});
    }

    // Threads, and waiting on them. Every library here runs thread pools: libvips and GLib,
    // libgomp's teams for ImageMagick (futex waits, config/linux/wait.h), Qt's QThreadPool,
    // dav1d, libde265, libavcodec's slice threads, aom, OpenJPEG and libwebp. glibc registers each
    // new thread (rseq, robust futex list) and creates it with clone3, falling back to clone on
    // ENOSYS (sysdeps/unix/sysv/linux/clone-internal.c): clone3 passes its flags in memory that
    // seccomp cannot read, so it answers ENOSYS and clone must carry CLONE_THREAD, which no
    // new process has. Newer glibc and kernels wait with futex_waitv and the futex2 calls.
    filter.allow_if("clone", {SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    filter.answer("clone3", ENOSYS);
    // The template forks one decoder for each picture (glibc's fork is a clone without
    // CLONE_THREAD) and reaps it; each decoder then refuses both for itself
    // (confine_to_one_picture()). Programs are refused without a trap, even in loud mode:
    // glibc makes these calls with every signal blocked (posix_spawn blocks them all), and a
    // trapped call with SIGSYS blocked kills the process instead of failing the call.
    filter.allow_if("clone", {SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
    filter.allow({"wait4"});
    for (const char* call : {"vfork", "execve", "execveat"}) filter.answer(call, EPERM);
    filter.allow({"set_robust_list", "set_tid_address", "rseq", "exit", "exit_group", "futex",
                  "futex_waitv", "futex_wake", "futex_wait", "futex_requeue", "gettid",
                  "sched_yield", "getcpu", "sched_get_priority_min", "sched_get_priority_max"});
    // Its own scheduling, read but not changed (the viewer sets a background decoder's
    // priority from outside): thread pools size themselves by the processors they may use
    // (glibc's get_nprocs falls back to sched_getaffinity; dav1d, GLib and Qt ask it
    // directly). Asked of pid 0 or its own; another thread's id cannot be told from another
    // process's, so GLib 2.74's thread pool, which copies scheduling by thread id, is refused
    // and uses its spawner thread instead.
    for (const char* call : {"sched_getaffinity", "sched_getparam", "sched_getscheduler",
                             "sched_getattr", "sched_rr_get_interval"}) {
        filter.allow_if(call, {SCMP_A0_32(SCMP_CMP_EQ, 0)});
        filter.allow_if(call, {SCMP_A0_32(SCMP_CMP_EQ, self)});
    }
    // glibc's pthread_getattr_np asks a thread's processors by its id and fails on any error
    // but ENOSYS, which it takes for "not available": the sanitizers' runtime asks it of every
    // new thread and aborts when it fails. Its threads' ids follow its own, so ids above its
    // own answer ENOSYS, which tells as little as EPERM (libseccomp cannot compare one
    // argument twice in a rule, so the ids below stay refused).
    filter.answer_if("sched_getaffinity", ENOSYS, {SCMP_A0_32(SCMP_CMP_GT, self)});
    // Naming its threads (GLib, Qt, libgomp), and glibc naming its own mappings (thread
    // stacks, malloc arenas) where glibc.mem.decorate_maps asks for it.
    for (long option : {PR_SET_NAME, PR_GET_NAME, PR_SET_VMA}) {
        filter.allow_if("prctl", {SCMP_A0_32(SCMP_CMP_EQ, datum(option))});
    }

    // Wakeups: a thread that waits on a GLib main context is woken through an eventfd, or a
    // non-blocking pipe when that fails (glib/gwakeup.c; it aborts when both fail). Qt makes
    // one for every QThreadPool thread (QEventDispatcherGlib), which is how a 4-bit ICO
    // converted in Qt's threads needs them; Qt's own dispatcher uses an eventfd as well.
    // They wait in poll or ppoll.
    filter.allow({"eventfd2", "eventfd", "pipe2", "pipe", "poll", "ppoll"});

    // Time. Clocks with a standard id only: a negative id names another process's processor
    // clock. A sleep or wait that the viewer interrupts by pausing a background decoder
    // (SIGSTOP, then SIGCONT) resumes through restart_syscall.
    for (const char* call : {"clock_gettime", "clock_getres", "clock_nanosleep"}) {
        filter.allow_if(call, {SCMP_A0_32(SCMP_CMP_MASKED_EQ, 0x80000000U, 0)});
    }
    filter.allow({"gettimeofday", "time", "nanosleep", "times", "restart_syscall"});
    filter.allow_if("getrusage", {SCMP_A0_32(SCMP_CMP_EQ, datum(RUSAGE_SELF))});
    filter.allow_if("getrusage", {SCMP_A0_32(SCMP_CMP_EQ, datum(RUSAGE_THREAD))});

    // Signals to itself: handlers and masks (glibc's thread creation blocks all signals for a
    // moment), abort(), raise() and pthread_kill() within the process. A decoder forked from
    // the template has a pid of its own, which this filter cannot know: each one narrows
    // these to itself (confine_to_one_picture()), and the template, which never reads a
    // file, sends none.
    filter.allow({"rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigpending",
                  "rt_sigsuspend", "rt_sigtimedwait"});
    for (const char* call : {"tgkill", "kill", "rt_tgsigqueueinfo"}) filter.allow({call});
    // A forked decoder narrows this filter with one of its own: filters only stack, each
    // refusing more (no listener, which would hand its calls to another process to answer).
    filter.allow_if("seccomp",
                    {SCMP_A0_32(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER),
                     SCMP_A1_32(SCMP_CMP_MASKED_EQ, SECCOMP_FILTER_FLAG_NEW_LISTENER, 0)});
    for (long operation : {SECCOMP_GET_ACTION_AVAIL, SECCOMP_GET_NOTIF_SIZES}) {
        filter.allow_if("seccomp", {SCMP_A0_32(SCMP_CMP_EQ, datum(operation))});
    }
    // The template's line to the decoder it keeps ready, which takes the viewer's socket over
    // it: a pair of connected local sockets, which reach no one else (no address, no network).
    filter.allow_if("socketpair", {SCMP_A0_32(SCMP_CMP_EQ, AF_UNIX)});
    // A forked decoder dies with its template.
    filter.allow_if("prctl",
                    {SCMP_A0_32(SCMP_CMP_EQ, PR_SET_PDEATHSIG), SCMP_A1_32(SCMP_CMP_EQ, SIGKILL)});

    // Files already open: the picture it is handed, its memory files, the standard streams,
    // the wakeups above. Only the questions a library asks of its own descriptors: TIOCSTI
    // and every other terminal or device control fails. Flags: non-blocking wakeup pipes
    // (GLib's g_unix_set_fd_nonblocking), close-on-exec; no locks, which would reach other
    // processes through the user's file.
    filter.allow({"read", "pread64", "readv", "preadv", "write", "writev", "pwrite64", "lseek",
                  "close", "close_range", "fstat", "fstatfs", "dup", "dup2", "dup3", "fadvise64",
                  "getdents64"});
    for (unsigned long request :
         {static_cast<unsigned long>(TCGETS), static_cast<unsigned long>(FIONREAD)}) {
        filter.allow_if("ioctl", {SCMP_A1_32(SCMP_CMP_EQ, datum(static_cast<long>(request)))});
    }
    for (long command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC}) {
        filter.allow_if("fcntl", {SCMP_A1_32(SCMP_CMP_EQ, datum(command))});
    }
    constexpr unsigned kStatusFlags = O_ACCMODE | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOATIME |
                                      0100000 /* O_LARGEFILE as the kernel has it */;
    filter.allow_if("fcntl", {SCMP_A1_32(SCMP_CMP_EQ, F_SETFL),
                              SCMP_A2_32(SCMP_CMP_MASKED_EQ, ~kStatusFlags, 0)});

    // Reading what Landlock lets it see: the modules and configuration that libraries load
    // late (ImageMagick's coders, Qt's image plugins, glibc's iconv modules). Opening for
    // reading only; without Landlock, not at all, since nothing else would keep the user's
    // files out (start_decoding_library() has loaded them before). openat2 passes its flags
    // in memory: ENOSYS, and glibc falls back to openat. Looking paths up stays: the dynamic
    // loader, ImageMagick's module search and Qt's plugin loader stat, access and readlink
    // paths before they open them, and seccomp cannot read the path a call names. That
    // tells a decoder whether a path exists, its size and times, and where a link points
    // (its own descriptors' too, the picture's path among them) - never a file's contents.
    constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
    if (opening_allowed) {
        filter.allow_if("open", {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kWriting, 0)});
        filter.allow_if("openat", {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kWriting, 0)});
    }
    filter.answer("openat2", ENOSYS);
    filter.allow({"stat", "lstat", "newfstatat", "statx", "access", "faccessat", "faccessat2",
                  "readlink", "readlinkat", "getcwd"});

    // The answer: the request comes over the socket it was given, with the picture and the
    // memory file for the pixels, which the viewer made and sized for the box; the decoder
    // maps it (see memory) and replies. It makes no memory file of its own (memfd_create),
    // nor resizes or seals one: what it can hold outside its own pages is that one file.
    filter.allow({"sendmsg", "recvmsg"});

    // Identity and the machine: who it is, the machine's memory and processors (ImageMagick
    // and GLib size caches by sysinfo), random numbers (glibc, GLib's hash seeds, libstdc++),
    // its file-creation mask, its own thread registers (glibc: TLS, shadow stacks on
    // loading a library). Its own limits, read only, of pid 0 or its own. Capabilities are
    // not asked: capget names its process inside a structure that seccomp cannot read, so it
    // would tell about any process; confine_decoder() has seen them empty already.
    filter.allow({"getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid",
                  "getresgid", "getgroups", "uname", "sysinfo", "getrandom", "umask", "arch_prctl",
                  "getrlimit"});
    filter.allow_if("prlimit64", {SCMP_A0_32(SCMP_CMP_EQ, 0), SCMP_A2_64(SCMP_CMP_EQ, 0)});
    filter.allow_if("prlimit64", {SCMP_A0_32(SCMP_CMP_EQ, self), SCMP_A2_64(SCMP_CMP_EQ, 0)});
    // Its own confinement, as --check-sandbox and confine_decoder() read it.
    for (long option : {PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS, PR_GET_SECCOMP, PR_CAPBSET_READ}) {
        filter.allow_if("prctl", {SCMP_A0_32(SCMP_CMP_EQ, datum(option))});
    }
}

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer checks for leaks at exit by reading /proc and stopping every thread with
// ptrace, which a confined process may not do: the check would end it with a fatal error
// instead of its own status.
std::atomic<bool> leak_check_impossible{false};
#endif

void apply_seccomp(Confinement& result, RefusedCalls refused, bool opening_allowed) {
    if (refused == RefusedCalls::loud) {
        struct sigaction action {};
        action.sa_sigaction = on_refused_call;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGSYS, &action, nullptr);
    }
    Filter filter(refused == RefusedCalls::loud ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM),
                  result.problems);
    if (!filter) {
        result.problems.emplace_back("seccomp is not available");
        return;
    }
    add_allow_list(filter, opening_allowed);
    if (const int loaded = filter.load(); loaded != 0) {
        result.problems.push_back(std::string("seccomp: ") + std::strerror(-loaded));
        return;
    }
    // Seen to hold: this thread now runs under a filter (2 is filter mode).
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) {
        result.problems.emplace_back("seccomp was loaded, yet no filter is in force");
        return;
    }
    result.seccomp = true;
    result.opening_refused = !opening_allowed;
}

// What a decoder forked for one picture refuses on top of the template's list: a process or
// a wait of its own, signals to anything but itself, and questions about its template. Stacked
// filters all apply, so this only narrows.
void add_one_picture_refusals(Filter& filter, RefusedCalls refused) {
    const auto self = datum(getpid());
    filter.answer_if("clone", EPERM, {SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
    for (const char* call :
         {"fork", "vfork", "waitid", "pidfd_open", "pidfd_send_signal", "socketpair"}) {
        filter.answer(call, EPERM);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' runtime waits for its symbolizer when it reports.)
    filter.answer("wait4", EPERM);
#endif
    for (const char* call : {"tgkill", "kill", "rt_tgsigqueueinfo"}) {
        filter.refuse_if(call, refused, {SCMP_A0_32(SCMP_CMP_NE, self)});
    }
    // The template's list lets it ask these of itself, by its pid: its decoders may not.
    const auto template_pid = datum(getppid());
    for (const char* call : {"sched_getaffinity", "sched_getparam", "sched_getscheduler",
                             "sched_getattr", "sched_rr_get_interval", "prlimit64"}) {
        filter.refuse_if(call, refused, {SCMP_A0_32(SCMP_CMP_EQ, template_pid)});
    }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return leak_check_impossible ? 1 : 0; }
#endif

bool landlock_available() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

bool Confinement::complete() const {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kCeilingPromised = false;
#else
    constexpr bool kCeilingPromised = true;
#endif
    return no_new_privileges && no_capabilities && seccomp && files_confined() && no_core_dumps &&
           descriptors_limited && (address_space_limited || !kCeilingPromised);
}

std::vector<int> take_refused_calls() {
    std::vector<int> calls;
    for (auto& slot : refused_slots) {
        if (const int stored = slot.exchange(0); stored != 0) calls.push_back(stored - 1);
    }
    return calls;
}

bool confine_to_one_picture(std::vector<std::string>& problems, RefusedCalls refused) {
    Filter filter(SCMP_ACT_ALLOW, problems);
    if (!filter) {
        problems.emplace_back("seccomp is not available");
        return false;
    }
    const std::size_t before = problems.size();
    filter.keep_no_new_privileges();
    add_one_picture_refusals(filter, refused);
    if (const int loaded = filter.load(); loaded != 0) {
        problems.push_back(std::string("seccomp: ") + std::strerror(-loaded));
        return false;
    }
    return problems.size() == before;
}

Confinement confine_decoder(std::size_t address_space_bytes, RefusedCalls refused) {
#if defined(__SANITIZE_ADDRESS__)
    leak_check_impossible = true;
#endif
    Confinement result;
    result.no_core_dumps = set_limit(RLIMIT_CORE, 0);
    if (!result.no_core_dumps) result.problems.push_back(failure("core dumps"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space for their shadow memory.
    (void)address_space_bytes;
#else
    result.address_space_limited = set_limit(RLIMIT_AS, address_space_bytes);
    if (!result.address_space_limited) result.problems.push_back(failure("address-space ceiling"));
#endif
    result.descriptors_limited = set_limit(RLIMIT_NOFILE, kDescriptorLimit);
    if (!result.descriptors_limited) result.problems.push_back(failure("descriptor limit"));
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    result.no_new_privileges = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    if (!result.no_new_privileges) result.problems.push_back(failure("no new privileges"));
    drop_capabilities(result);
    apply_landlock(result);
    apply_seccomp(result, refused, result.landlock);
    if (result.opening_refused) {
        result.problems.emplace_back("without Landlock, seccomp refuses opening any file instead");
    }
    return result;
}

}  // namespace lumaro
