#include "decoder/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumaro {

namespace {

// Folders a decoder may read: the libraries and ImageMagick's coder modules that load on
// first use, configuration under /etc, and what glibc asks the kernel about the machine.
constexpr const char* kReadable[] = {"/usr", "/lib", "/lib64", "/etc", "/proc/self", "/sys/devices/system/cpu"};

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
    for (const char* folder : kReadable) {
        const int fd = open(folder, O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                              LANDLOCK_ACCESS_FS_EXECUTE;
        rule.parent_fd = fd;
        syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        close(fd);
    }
    const long restricted = syscall(SYS_landlock_restrict_self, ruleset_fd, 0);
    close(ruleset_fd);
    return restricted == 0 ? std::string() : std::string("Landlock: ") + std::strerror(errno);
}

void apply_seccomp() {
    // Everything not named here is allowed: the decoders' needs (threads, memory, reading
    // what is open) vary with libraries we do not control, while what must never happen is
    // a short list.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) throw std::runtime_error("seccomp is not available");
    const auto deny = [&](int call) { seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0); };

    for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                     SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(execve),
                     SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(mkdir),
                     SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(unlink), SCMP_SYS(unlinkat),
                     SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(link),
                     SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(chmod),
                     SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(lchown), SCMP_SYS(fchownat),
                     SCMP_SYS(truncate), SCMP_SYS(mknod), SCMP_SYS(mknodat), SCMP_SYS(creat),
                     SCMP_SYS(openat2), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(chroot),
                     SCMP_SYS(pivot_root), SCMP_SYS(setuid), SCMP_SYS(setgid), SCMP_SYS(kill)}) {
        deny(call);
    }
    // Threads, yes; processes, no. clone3 passes its flags in memory seccomp cannot read, so
    // it answers "not implemented" and the C library falls back to clone.
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                     SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    // Opening for reading only.
    for (int flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC}) {
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(flag),
                                 static_cast<scmp_datum_t>(flag)));
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(openat), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(flag),
                                 static_cast<scmp_datum_t>(flag)));
    }
    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    if (loaded != 0) throw std::runtime_error(std::string("seccomp: ") + std::strerror(-loaded));
}

}  // namespace

std::vector<std::string> confine_decoder(std::size_t memory_bytes) {
    std::vector<std::string> missing;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space for their shadow memory.
    (void)memory_bytes;
    missing.push_back("no memory limit in a sanitizer build");
#else
    const rlimit memory{memory_bytes, memory_bytes};
    if (setrlimit(RLIMIT_AS, &memory) != 0) missing.push_back("no memory limit");
#endif
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        throw std::runtime_error(std::string("no_new_privs: ") + std::strerror(errno));
    }
    if (auto problem = apply_landlock(); !problem.empty()) missing.push_back(problem);
    apply_seccomp();
    return missing;
}

}  // namespace lumaro
