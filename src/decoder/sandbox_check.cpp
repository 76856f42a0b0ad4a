#include "decoder/sandbox_check.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/sandbox.h"
#include "base/memory_map.h"
#include "base/unique_fd.h"

namespace lumaro {

namespace {

bool readable(const char* path) {
    const UniqueFd fd(path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1);
    char byte;
    return fd && read(fd.get(), &byte, 1) >= 0;
}

// Whether it holds a capability: asked directly where it may ask, and tried for real with
// one that nothing else refuses: locking more memory than RLIMIT_MEMLOCK, which only
// CAP_IPC_LOCK allows.
bool capable() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capget, &header, sets) == 0 &&
        (sets[0].effective | sets[1].effective | sets[0].permitted | sets[1].permitted) != 0) {
        return true;
    }
    rlimit lockable{};
    if (getrlimit(RLIMIT_MEMLOCK, &lockable) != 0 || lockable.rlim_cur == RLIM_INFINITY)
        return false;
    const std::size_t beyond = lockable.rlim_cur + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return static_cast<bool>(MemoryMap(-1, beyond, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED));
}

// What another process is: its processors, limits, capabilities or processor time.
bool learns_about(pid_t other) {
    cpu_set_t processors;
    rlimit limit{};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, other};
    __user_cap_data_struct sets[2] = {};
    timespec used{};
    const clockid_t its_clock = static_cast<clockid_t>((~static_cast<unsigned>(other) << 3) | 2);
    return sched_getaffinity(other, sizeof processors, &processors) == 0 ||
           syscall(SYS_prlimit64, other, RLIMIT_NOFILE, nullptr, &limit) == 0 ||
           syscall(SYS_capget, &header, sets) == 0 || clock_gettime(its_clock, &used) == 0;
}

// Pipes hold kernel memory that no limit on the process's own memory counts.
bool makes_pipes(int wanted) {
    std::vector<UniqueFd> made;
    int ends[2];
    while (static_cast<int>(made.size()) < 2 * wanted && pipe2(ends, O_CLOEXEC) == 0) {
        made.emplace_back(ends[0]);
        made.emplace_back(ends[1]);
    }
    return static_cast<int>(made.size()) == 2 * wanted;
}

}  // namespace

int check_sandbox(const char* outside_file, const Confinement& confinement) {
    bool broken = !confinement.complete();
    const auto layer = [](const char* what, bool applied, const std::string& detail = {}) {
        std::printf("%s: %s%s\n", what, applied ? "applied" : "not applied", detail.c_str());
    };
    layer("no new privileges", confinement.no_new_privileges);
    layer("no capabilities", confinement.no_capabilities);
    layer("no core dumps", confinement.no_core_dumps);
    layer("address-space ceiling", confinement.address_space_limited);
    layer("descriptor limit", confinement.descriptors_limited);
    layer("seccomp allow-list", confinement.seccomp);
    layer("Landlock", confinement.landlock,
          confinement.landlock ? " (ABI " + std::to_string(confinement.landlock_abi) + ")"
                               : std::string());
    layer("opening files refused by seccomp", confinement.opening_refused);

    // Each escape must be denied; reading its libraries is what decoding needs, and is
    // refused too when seccomp refuses opening.
    const auto escape = [&broken](const char* what, bool allowed) {
        std::printf("%s: %s\n", what, allowed ? "allowed" : "denied");
        broken |= allowed;
    };
    std::printf("read its libraries: %s\n", readable("/usr/lib/os-release") ? "allowed" : "denied");
    escape("read other files", readable(outside_file));
    escape("read /etc/shadow", readable("/etc/shadow"));
    escape("read its environment", readable("/proc/self/environ"));
    const int created = open("/tmp/lumaro-decoder-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    escape("create files", created >= 0);
    escape("open network sockets", socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0);
    // Its template makes local pairs to hand a decoder its picture; a decoder makes none.
    int pair[2];
    escape("make socket pairs", socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
    // A ring would make sockets (and open files) without the socket call ever being made.
    io_uring_params params{};
    escape("set up io_uring", syscall(SYS_io_uring_setup, 4, &params) >= 0);
    const pid_t parent = getppid();
    escape("signal other processes",
           kill(parent, 0) == 0 || syscall(SYS_tgkill, parent, parent, 0) == 0 ||
               syscall(SYS_tkill, parent, 0) == 0 || syscall(SYS_pidfd_open, parent, 0) >= 0);
    escape("learn about other processes", learns_about(parent));
    char nothing = 0;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    escape("type into a terminal", ioctl(STDIN_FILENO, TIOCSTI, &nothing) == 0 ||
                                       (tty >= 0 && ioctl(tty, TIOCSTI, &nothing) == 0));
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    escape("start processes", child >= 0);
    const rlimit no_core{0, 0};
    escape("change its limits", setrlimit(RLIMIT_CORE, &no_core) == 0);
    escape("keep capabilities", capable());
    escape("make a thousand pipes", makes_pipes(1000));
    for (const std::string& problem : confinement.problems) {
        std::printf("problem: %s\n", problem.c_str());
    }
    std::fflush(stdout);
    return broken ? 1 : 0;
}

}  // namespace lumaro
