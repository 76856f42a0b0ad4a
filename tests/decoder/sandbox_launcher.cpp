// Starts a program on a system where parts of the sandbox are missing, for real: a seccomp
// filter of its own makes the kernel calls behind each missing part fail, as an older kernel
// or a stricter container would, and then it executes the program (the decoder, say), which
// inherits the filter. The product has no hook for this; the kernel simply says no.
//
//   sandbox_launcher [--without LAYER]... [--fail CALL[=ERRNO]]... [--stderr FILE] -- PROGRAM
//   ARGS...
//
// LAYER: landlock (ENOSYS, as before Linux 5.13), seccomp (no seccomp filters), capabilities
// (capset refused), limits (setrlimit and prlimit refused), no-new-privileges (refused: only
// root can then install the launcher's own filter). --fail makes any call fail (EPERM unless
// given: ENOSYS, EPERM, EACCES, EINVAL). --stderr appends the program's standard error to FILE.

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Failure {
    std::string call;
    int error;
    int argument = -1;           // only when this argument...
    scmp_datum_t value = 0;      // ...is this value
    bool when_not_null = false;  // ...or, for prlimit64, when a new limit is given
};

int usage() {
    std::fprintf(stderr,
                 "usage: sandbox_launcher [--without LAYER]... [--fail CALL[=ERRNO]]... "
                 "[--stderr FILE] -- PROGRAM ARGS...\n");
    return 2;
}

bool add_layer(const std::string& layer, std::vector<Failure>& failures, bool& keep_nnp) {
    if (layer == "landlock") {
        for (const char* call :
             {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
            failures.push_back({call, ENOSYS});
        }
    } else if (layer == "seccomp") {
        failures.push_back({"seccomp", EINVAL});
        failures.push_back({"prctl", EINVAL, 0, PR_SET_SECCOMP});
    } else if (layer == "capabilities") {
        failures.push_back({"capset", EPERM});
    } else if (layer == "limits") {
        failures.push_back({"setrlimit", EPERM});
        failures.push_back({"prlimit64", EPERM, 2, 0, true});
    } else if (layer == "no-new-privileges") {
        failures.push_back({"prctl", EINVAL, 0, PR_SET_NO_NEW_PRIVS});
        keep_nnp = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, int> errors = {
        {"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EACCES", EACCES}, {"EINVAL", EINVAL}};
    std::vector<Failure> failures;
    bool set_nnp = true;
    const char* error_file = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--without") {
            if (!add_layer(value, failures, set_nnp)) return usage();
        } else if (arg == "--fail") {
            const auto equals = value.find('=');
            const auto error =
                equals == std::string::npos ? errors.end() : errors.find(value.substr(equals + 1));
            if (equals != std::string::npos && error == errors.end()) return usage();
            failures.push_back(
                {value.substr(0, equals), error == errors.end() ? EPERM : error->second});
        } else if (arg == "--stderr") {
            error_file = argv[i];
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();

    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return 3;
    // Without no_new_privs only root may install a filter; then the program cannot set it.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, set_nnp ? 1 : 0);
    for (const Failure& failure : failures) {
        const int call = seccomp_syscall_resolve_name(failure.call.c_str());
        int added;
        if (call < 0) {
            std::fprintf(stderr, "sandbox_launcher: no system call %s\n", failure.call.c_str());
            return 2;
        } else if (failure.when_not_null) {
            added = seccomp_rule_add(
                filter, SCMP_ACT_ERRNO(failure.error), call, 1,
                SCMP_CMP64(static_cast<unsigned>(failure.argument), SCMP_CMP_NE, 0));
        } else if (failure.argument >= 0) {
            added = seccomp_rule_add(
                filter, SCMP_ACT_ERRNO(failure.error), call, 1,
                SCMP_CMP64(static_cast<unsigned>(failure.argument), SCMP_CMP_EQ, failure.value));
        } else {
            added = seccomp_rule_add(filter, SCMP_ACT_ERRNO(failure.error), call, 0);
        }
        if (added != 0) {
            std::fprintf(stderr, "sandbox_launcher: %s: %s\n", failure.call.c_str(),
                         std::strerror(-added));
            return 3;
        }
    }
    if (const int loaded = seccomp_load(filter); loaded != 0) {
        std::fprintf(stderr, "sandbox_launcher: seccomp: %s\n", std::strerror(-loaded));
        return 3;
    }
    seccomp_release(filter);
    if (error_file != nullptr) {
        const int fd = open(error_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 3;
        close(fd);
    }
    execv(argv[i], argv + i);
    std::fprintf(stderr, "sandbox_launcher: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
