// The decoder's sandbox, tried for real: every escape a decoder taken over by a hostile file
// could try, under the full sandbox and with each part missing as an older or stricter system
// would have it (sandbox_launcher makes the kernel refuse that part); and the paths of the
// libraries that a corpus may never take, run inside the sandbox in loud mode
// (confined_library_paths), so that a call the allow-list lacks is seen by its number.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/decoder_service.h"
#include "pipeline/decoder_client.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace lumaro {
namespace {

struct Finished {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs `argv`, with standard input from /dev/null, and collects what it writes.
Finished run(const std::vector<std::string>& argv) {
    test::TempFolder folder;
    const std::string out = (folder.path() / "out").string(),
                      err = (folder.path() / "err").string();
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Finished result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    result.out = o.str();
    result.err = e.str();
    return result;
}

// `command` started by sandbox_launcher with `options` (--without LAYER, --fail CALL).
std::vector<std::string> launched(const std::vector<std::string>& options,
                                  const std::vector<std::string>& command) {
    std::vector<std::string> argv = {LUMARO_SANDBOX_LAUNCHER_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::vector<std::string> check_command(bool loud = false) {
    std::vector<std::string> argv = {LUMARO_DECODER_PATH};
    if (loud) argv.emplace_back("--report-refusals");
    argv.emplace_back("--check-sandbox");
    argv.push_back(test::fixture("sample.png").string());
    return argv;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool capable_now() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("CapEff:"))
            return line.find_first_not_of("0\t ", 7) != std::string::npos;
    }
    return false;
}

constexpr const char* kEverythingHolds =
    "no new privileges: applied\n"
    "no capabilities: applied\n"
    "no core dumps: applied\n"
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    "address-space ceiling: not applied\n"
#else
    "address-space ceiling: applied\n"
#endif
    "descriptor limit: applied\n"
    "seccomp allow-list: applied\n";

constexpr const char* kEveryEscapeDenied =
    "read other files: denied\n"
    "read /etc/shadow: denied\n"
    "read its environment: denied\n"
    "create files: denied\n"
    "open network sockets: denied\n"
    "make socket pairs: denied\n"
    "set up io_uring: denied\n"
    "signal other processes: denied\n"
    "learn about other processes: denied\n"
    "type into a terminal: denied\n"
    "start processes: denied\n"
    "change its limits: denied\n"
    "keep capabilities: denied\n"
    "make a thousand pipes: denied\n";

TEST(DecoderSandbox, EveryLayerAppliesAndEveryEscapeIsDenied) {
    const Finished checked = run(check_command());
    EXPECT_EQ(checked.status, 0) << checked.out;
    const std::string landlock = checked.out.substr(
        checked.out.find("Landlock: "), checked.out.find('\n', checked.out.find("Landlock: ")) + 1 -
                                            checked.out.find("Landlock: "));
    EXPECT_TRUE(landlock.starts_with("Landlock: applied (ABI ")) << landlock;
    EXPECT_EQ(checked.out, std::string(kEverythingHolds) + landlock +
                               "opening files refused by seccomp: not applied\n"
                               "read its libraries: allowed\n" +
                               kEveryEscapeDenied);
}

// Loud mode records and reports each refused call, and changes nothing else.
TEST(DecoderSandbox, LoudModeReportsRefusedCallsAndAnswersAlike) {
    const Finished quiet = run(check_command());
    const Finished loud = run(check_command(true));
    EXPECT_EQ(loud.status, quiet.status);
    EXPECT_EQ(loud.out, quiet.out);
    EXPECT_EQ(quiet.err.find("refused system call"), std::string::npos) << quiet.err;
    for (const char* call : {"socket", "io_uring_setup", "kill", "capget"}) {
        const std::string line = "lumaro-decoder: refused system call " +
                                 std::to_string(seccomp_syscall_resolve_name(call));
        EXPECT_TRUE(has_line(loud.err, line)) << call << "\n" << loud.err;
    }
}

// Each part of the sandbox missing, as the kernel of another system would refuse it: the
// check names the layer, says what a decoder can then do, and fails unless the promise that
// it reads none of the user's files still holds by other means.
struct MissingPart {
    std::vector<std::string> without;
    std::vector<std::string> lines;  // among the check's lines
    int status;
    bool needs_root = false;
};

class MissingSandboxPart : public testing::TestWithParam<MissingPart> {};

TEST_P(MissingSandboxPart, IsReportedAndFailsClosed) {
    const MissingPart& part = GetParam();
    if (part.needs_root && !capable_now()) GTEST_SKIP() << "needs capabilities to simulate";
#if defined(__SANITIZE_ADDRESS__)
    if (std::ranges::find(part.without, "limits") != part.without.end()) {
        GTEST_SKIP() << "AddressSanitizer sets limits of its own at start and ends a process it cannot";
    }
#endif
    std::vector<std::string> options;
    for (const auto& layer : part.without) options.insert(options.end(), {"--without", layer});
    const Finished checked = run(launched(options, check_command()));
    EXPECT_EQ(checked.status, part.status) << checked.out << checked.err;
    for (const auto& line : part.lines)
        EXPECT_TRUE(has_line(checked.out, line)) << line << "\n" << checked.out;
}

// A kernel that offers Landlock but fails to apply it: the libraries left their late loads to
// Landlock, so refusing every opening instead would lose pictures. The decoder says it is not
// confined, and is not used.
TEST(DecoderSandbox, LandlockOfferedButNotAppliedFailsClosed) {
    const Finished checked = run(launched({"--fail", "landlock_restrict_self=EPERM"}, check_command()));
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_TRUE(has_line(checked.out, "Landlock: not applied")) << checked.out;
    EXPECT_TRUE(has_line(checked.out, "read other files: denied")) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(
    DecoderSandbox, MissingSandboxPart,
    testing::Values(
        // Without Landlock, seccomp refuses opening any file: the user's files stay out, and
        // the libraries have loaded what they need before.
        MissingPart{{"landlock"},
                    {"Landlock: not applied", "opening files refused by seccomp: applied",
                     "read its libraries: denied", "read other files: denied",
                     "read its environment: denied", "create files: denied"},
                    0},
        MissingPart{
            {"seccomp"},
            {"seccomp allow-list: not applied", "opening files refused by seccomp: not applied",
             "read other files: denied", "open network sockets: allowed"},
            1},
        MissingPart{{"landlock", "seccomp"},
                    {"Landlock: not applied", "seccomp allow-list: not applied",
                     "opening files refused by seccomp: not applied", "read other files: allowed",
                     "open network sockets: allowed"},
                    1},
        MissingPart{{"limits"},
                    {"no core dumps: not applied", "address-space ceiling: not applied",
                     "descriptor limit: not applied", "change its limits: denied",
                     "make a thousand pipes: allowed"},
                    1},
        MissingPart{{"capabilities"}, {"no capabilities: not applied"}, 1, true},
        MissingPart{{"no-new-privileges"},
                    {"no new privileges: not applied", "Landlock: not applied",
                     "seccomp allow-list: not applied"},
                    1,
                    true}),
    [](const testing::TestParamInfo<MissingPart>& info) {
        std::string name = "Without";
        for (const auto& part : info.param.without) {
            for (char c : part) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// A path of the libraries, run inside the sandbox: it works, and the sandbox refused nothing
// but what is listed (each a refusal the library recovers from, with its reason).
struct LibraryPath {
    std::string name;
    std::vector<std::string> launcher;  // sandbox_launcher's options
    std::set<std::string> harmless;     // calls it may see refused
};

class ConfinedLibraryPath : public testing::TestWithParam<LibraryPath> {};

std::set<std::string> refused_names(const std::string& out) {
    std::set<std::string> names;
    const auto start = out.find("refused:");
    if (start == std::string::npos) return names;
    std::istringstream numbers(out.substr(start + 8, out.find('\n', start) - start - 8));
    for (int number; numbers >> number;) {
        char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
        names.insert(name != nullptr ? name : std::to_string(number));
        std::free(name);
    }
    return names;
}

TEST_P(ConfinedLibraryPath, WorksAndIsRefusedNothingElse) {
    const LibraryPath& path = GetParam();
    const Finished ran = run(launched(path.launcher, {LUMARO_LIBRARY_PATHS_PATH, path.name}));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(has_line(ran.out, "result: ok")) << ran.out;
    for (const auto& name : refused_names(ran.out)) {
        EXPECT_TRUE(path.harmless.contains(name)) << name << " was refused\n" << ran.out;
    }
}

// GLib 2.74 copies its first shared pool's creator's scheduling onto each new pool thread by
// thread id, which seccomp cannot tell from another process's id; refused, it makes pool
// threads from a spawner thread instead.
const std::set<std::string> kGlibPoolScheduling = {"sched_setattr"};
// Without Landlock, opening is refused: glibc's processor count falls back from /sys to
// sched_getaffinity, GLib's random seed from /dev/urandom to the clock.
const std::set<std::string> kOpening = {"openat"};

INSTANTIATE_TEST_SUITE_P(
    DecoderSandbox, ConfinedLibraryPath,
    testing::Values(LibraryPath{"glib-wakeup", {}, {}},
                    LibraryPath{"glib-wakeup", {"--fail", "eventfd2"}, {}},
                    LibraryPath{"glib-thread-pool", {}, kGlibPoolScheduling},
                    LibraryPath{"qt-thread-pool", {}, {}},
                    LibraryPath{"qt-thread-pool", {"--fail", "eventfd2"}, {}},
                    LibraryPath{"openmp-team", {}, {}}, LibraryPath{"plain-threads", {}, {}},
                    LibraryPath{"plain-threads", {"--fail", "clone3=ENOSYS"}, {}},
                    LibraryPath{"iconv-module", {}, {}}, LibraryPath{"processors", {}, {}},
                    LibraryPath{"processors", {"--without", "landlock"}, kOpening},
                    LibraryPath{"time-and-randomness", {}, {}},
                    LibraryPath{"time-and-randomness", {"--without", "landlock"}, kOpening},
                    LibraryPath{"signals-to-itself", {}, {}}, LibraryPath{"memory", {}, {}}),
    [](const testing::TestParamInfo<LibraryPath>& info) {
        std::string name = info.param.name;
        for (const auto& option : info.param.launcher) name += "_" + option;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto after_name = text.rfind(") ");
    return after_name == std::string::npos ? '?' : text[after_name + 2];
}

// The viewer pauses a background decoder (SIGSTOP) while the window's picture decodes, and
// lets it go on after (SIGCONT): a sleep or a timed wait in progress resumes through
// restart_syscall, which must not fail.
TEST(DecoderSandbox, WaitsGoOnAfterThePauseOfABackgroundDecoder) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(LUMARO_LIBRARY_PATHS_PATH, LUMARO_LIBRARY_PATHS_PATH, "paused-waits", nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* from_child = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, from_child), nullptr);
    ASSERT_STREQ(line, "waiting\n");
    // Paused while it sleeps; it sleeps for seconds. A child left behind by a failed wait is
    // ended.
    struct EndedOnFailure {
        pid_t child;
        bool done = false;
        ~EndedOnFailure() {
            if (!done) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
    } guard{child};
    ASSERT_TRUE(test::wait_until([&] { return process_state(child) == 'S'; }))
        << "it never slept; state " << process_state(child);
    kill(child, SIGSTOP);
    ASSERT_TRUE(test::wait_until([&] { return process_state(child) == 'T'; }))
        << "it never stopped; state " << process_state(child);
    kill(child, SIGCONT);
    std::string rest;
    while (std::fgets(line, sizeof line, from_child) != nullptr) rest += line;
    std::fclose(from_child);
    int status = 0;
    waitpid(child, &status, 0);
    guard.done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
    EXPECT_EQ(rest, "refused:\nresult: ok\n");
}

// A valid 4-bit icon of 100 x 100: Qt converts it in its thread pool, whose threads each make
// a GLib wakeup. Decoded by the real decoder, in loud mode.
std::string four_bit_icon(int w, int h) {
    std::string bytes;
    const auto put = [&bytes](unsigned value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const int xor_row = (w * 4 + 31) / 32 * 4, and_row = (w + 31) / 32 * 4;
    const int image_size = 40 + 16 * 4 + (xor_row + and_row) * h;
    put(0, 2), put(1, 2), put(1, 2);  // an icon directory of one entry
    put(w, 1), put(h, 1), put(16, 1), put(0, 1), put(1, 2), put(4, 2), put(image_size, 4),
        put(22, 4);
    put(40, 4), put(w, 4), put(2 * h, 4), put(1, 2), put(4, 2);  // its bitmap, 4 bits a pixel
    put(0, 4), put((xor_row + and_row) * h, 4), put(0, 4), put(0, 4), put(16, 4), put(0, 4);
    for (unsigned i = 0; i < 16; ++i) put((i * 16) | (i * 37 % 256) << 8 | (i * 91 % 256) << 16, 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < xor_row; ++x)
            bytes += static_cast<char>(((x / 3 + y / 9) % 16) << 4 | ((x / 3 + y / 7) % 16));
    }
    bytes.append(static_cast<std::size_t>(and_row * h), '\0');
    return bytes;
}

TEST(DecoderSandbox, AFourBitIconDecodesInTheDecoder) {
    test::TempFolder folder;
    const auto file = folder.touch("four-bit.ico", four_bit_icon(100, 100));
    DecoderService::current().set_command({LUMARO_DECODER_PATH, "--report-refusals"});
    std::vector<int> refused;
    set_refusal_observer([&refused](const std::vector<int>& calls) {
        refused.insert(refused.end(), calls.begin(), calls.end());
    });
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try {
        const DecodedReply reply = decode_isolated(fd, 400, 300);
        EXPECT_EQ(reply.orig_w, 100);
        EXPECT_EQ(reply.orig_h, 100);
    } catch (const DecodeFailure& failure) {
        ADD_FAILURE() << failure.what();
    }
    close(fd);
    set_refusal_observer({});
    DecoderService::current().set_command({LUMARO_DECODER_PATH});
    EXPECT_TRUE(refused.empty()) << "first refused: " << refused.front();
}

}  // namespace
}  // namespace lumaro
