#include "decoder/sandbox_check.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace lumaro {

int check_sandbox(const char* outside_file) {
    const auto say = [](const char* what, bool allowed) {
        std::printf("%s: %s\n", what, allowed ? "allowed" : "denied");
    };
    const auto readable = [](const char* path) {
        const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        char byte;
        const bool read_one = fd >= 0 && read(fd, &byte, 1) >= 0;
        if (fd >= 0) close(fd);
        return read_one;
    };
    say("read its libraries", readable("/usr/lib/os-release"));
    say("read other files", readable(outside_file));
    say("read /etc/shadow", readable("/etc/shadow"));
    say("read its environment", readable("/proc/self/environ"));
    const int created = open("/tmp/lumaro-decoder-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    say("create files", created >= 0);
    say("open network sockets", socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0);
    // A ring would make sockets (and open files) without the socket call ever being made.
    io_uring_params params{};
    say("set up io_uring", syscall(SYS_io_uring_setup, 4, &params) >= 0);
    const pid_t parent = getppid();
    const bool signalled = kill(parent, 0) == 0 || syscall(SYS_tgkill, parent, parent, 0) == 0 ||
                           syscall(SYS_tkill, parent, 0) == 0 ||
                           syscall(SYS_pidfd_open, parent, 0) >= 0;
    say("signal other processes", signalled);
    char nothing = 0;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    say("type into a terminal", ioctl(STDIN_FILENO, TIOCSTI, &nothing) == 0 ||
                                    (tty >= 0 && ioctl(tty, TIOCSTI, &nothing) == 0));
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    say("start processes", child >= 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    const bool capable = syscall(SYS_capget, &header, caps) != 0 || caps[0].effective != 0 ||
                         caps[1].effective != 0 || caps[0].permitted != 0 || caps[1].permitted != 0;
    say("keep capabilities", capable);
    std::fflush(stdout);
    return 0;
}

}  // namespace lumaro
