// Runs every file of a picture corpus through the loader, as the viewer would, with decoders
// that report every system call their sandbox refuses (--report-refusals), and prints one line
// per outcome class, every refused call with the files it was refused in, and a summary.
//
//   corpus_check FOLDER [-v] [--without-landlock]
//
// FOLDER has a MANIFEST.tsv (path, extension, source, expected, label, bytes, sha256); without
// one, every file in it is run, its expected outcome unknown. -v prints every file's outcome.
// --without-landlock runs the decoders on a kernel made to refuse Landlock (sandbox_launcher),
// where seccomp refuses opening files instead.
//
// Exits 1 when the viewer's side would have crashed or hung, a failure came without a
// message, the sandbox refused a call that is not on the reviewed list below, or a file
// labelled valid was lost to the sandbox: its decoder killed by a signal, or refused.

#include <seccomp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/decoder_client.h"
#include "pipeline/decoder_service.h"
#include "pipeline/image_loader.h"
#include "pipeline/reply_check.h"

namespace {

// Refusals known to be harmless: the library recovers, and the picture decodes the same.
// Each was seen over the corpora and its library's source read. Anything else fails the run:
// a call the allow-list lacks, to be added to its group or, if it reaches outside the
// process, reviewed here with its reason.
struct HarmlessRefusal {
    const char* call;
    bool only_without_landlock;
    const char* reason;
};
constexpr HarmlessRefusal kHarmless[] = {
    {"openat", false,
     "ORC first tries a file in /tmp for the vector code it compiles, then maps anonymous memory "
     "(orc/orccodemem.c); opening for writing is refused"},
    {"openat", true,
     "without Landlock every opening is refused: glibc counts processors by sched_getaffinity "
     "instead of /sys, GLib seeds its random numbers without /dev/urandom, ImageMagick finds its "
     "coders already loaded, Qt loads no image plugin beyond the icon one"},
    {"sched_getaffinity", false,
     "dav1d counts processors by the calling thread's id (pthread_getaffinity_np) when libheif "
     "decodes tiles in threads of its own; seccomp cannot tell that id from another process's, "
     "and dav1d decodes each tile in one thread"},
    {"sched_setattr", false,
     "GLib 2.74's first shared thread pool copies its creator's scheduling onto new threads by "
     "thread id; refused, it starts them from a spawner thread"},
};

const HarmlessRefusal* reviewed(const std::string& call, bool without_landlock) {
    const HarmlessRefusal* found = nullptr;
    for (const auto& harmless : kHarmless) {
        if (call != harmless.call || (harmless.only_without_landlock && !without_landlock))
            continue;
        if (found == nullptr || harmless.only_without_landlock) found = &harmless;
    }
    return found;
}

std::string call_name(int number) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
    std::string text = name != nullptr ? name : "system call " + std::to_string(number);
    std::free(name);
    return text;
}

struct Entry {
    std::string path;
    std::string expected;
};

struct Outcome {
    std::string kind;
    std::string message;
    double ms = 0;
    std::set<int> refused;
};

std::string classify(const lumaro::LoadResult& result) {
    if (result.ok()) return "loaded";
    const std::string& m = result.error;
    // The viewer's stand-in for a decoder's silence counts as silence.
    if (m.empty() || m == lumaro::kFailedWithoutWords) return "failed without a message";
    if (m.starts_with("The decoder stopped unexpectedly (signal"))
        return "decoder killed by a signal";
    if (m.starts_with("The decoder stopped unexpectedly")) return "decoder exited";
    if (m.starts_with("The decoder's sandbox is incomplete")) return "decoder refused (sandbox)";
    if (m.starts_with("The decoder waited more than") ||
        m.ends_with("of processor time and was stopped")) {
        return "decoder timed out (stopped)";
    }
    if (m.starts_with("The decoder needed more than") ||
        m.starts_with("The decoder ran out of memory")) {
        return "decoder out of memory (stopped)";
    }
    if (m.starts_with("The decoder started more than") ||
        m.starts_with("The decoder could not start a thread")) {
        return "decoder out of threads (stopped)";
    }
    return "failed with a message";
}

std::vector<Entry> read_entries(const std::filesystem::path& root) {
    std::vector<Entry> entries;
    std::ifstream manifest(root / "MANIFEST.tsv");
    if (!manifest) {
        for (const auto& file : std::filesystem::recursive_directory_iterator(root)) {
            if (file.is_regular_file())
                entries.push_back(
                    {std::filesystem::relative(file.path(), root).string(), "unknown"});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.path < b.path; });
        return entries;
    }
    std::string line;
    std::getline(manifest, line);  // column names
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string ext, source;
        std::getline(fields, e.path, '\t');
        std::getline(fields, ext, '\t');
        std::getline(fields, source, '\t');
        std::getline(fields, e.expected, '\t');
        if (!e.path.empty()) entries.push_back(e);
    }
    return entries;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path root;
    bool verbose = false, without_landlock = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-v") {
            verbose = true;
        } else if (arg == "--without-landlock") {
            without_landlock = true;
        } else if (root.empty() && !arg.starts_with("-")) {
            root = arg;
        } else {
            root.clear();
            break;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: corpus_check FOLDER [-v] [--without-landlock]\n");
        return 2;
    }
    const std::vector<Entry> entries = read_entries(root);

    if (without_landlock) {
        lumaro::DecoderService::current().set_command({LUMARO_SANDBOX_LAUNCHER_PATH, "--without", "landlock", "--",
                                     LUMARO_DECODER_PATH, "--report-refusals"});
    } else {
        lumaro::DecoderService::current().set_command({LUMARO_DECODER_PATH, "--report-refusals"});
    }
    std::vector<Outcome> outcomes(entries.size());
    // The observer is called on the loading thread, after each answer.
    static thread_local Outcome* loading = nullptr;
    lumaro::set_refusal_observer([](const std::vector<int>& refused) {
        if (loading != nullptr) loading->refused.insert(refused.begin(), refused.end());
    });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Each thread has its own decoder process, as the viewer's threads do.
        for (std::size_t i; (i = next++) < entries.size();) {
            lumaro::RenderCache cache(12);
            loading = &outcomes[i];
            const auto start = std::chrono::steady_clock::now();
            const auto result = lumaro::load_and_resample(cache, root / entries[i].path, 1068, 580);
            outcomes[i].ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            loading = nullptr;
            outcomes[i].kind = classify(result);
            outcomes[i].message = result.error;
            if (verbose) {
                std::string refused;
                for (int call : outcomes[i].refused) refused += " " + call_name(call);
                std::printf("%s\t%s\t%.0f ms\t%s%s%s\n", entries[i].path.c_str(),
                            outcomes[i].kind.c_str(), outcomes[i].ms, result.error.c_str(),
                            refused.empty() ? "" : "\trefused:", refused.c_str());
            }
        }
    };
    const auto wall = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) threads.emplace_back(work);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

    std::map<std::string, int> counts;
    std::vector<std::size_t> valid_not_loaded, lost_to_sandbox;
    std::map<int, std::vector<std::size_t>> refused_in;
    std::size_t slowest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ++counts[outcomes[i].kind];
        const bool valid = entries[i].expected == "valid";
        if (valid && outcomes[i].kind != "loaded") valid_not_loaded.push_back(i);
        if (valid && (outcomes[i].kind == "decoder killed by a signal" ||
                      outcomes[i].kind == "decoder refused (sandbox)")) {
            lost_to_sandbox.push_back(i);
        }
        for (int call : outcomes[i].refused) refused_in[call].push_back(i);
        if (outcomes[i].ms > outcomes[slowest].ms) slowest = i;
    }
    std::printf("sandbox: %s; decoders report refused calls\n",
                without_landlock ? "without Landlock (seccomp refuses opening files)"
                                 : "Landlock and seccomp");
    for (const auto& [kind, count] : counts) {
        std::printf("%-34s %5d\n", kind.c_str(), count);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (outcomes[i].kind == kind && kind != "loaded" && kind != "failed with a message") {
                std::printf("    %s: %s\n", entries[i].path.c_str(), outcomes[i].message.c_str());
            }
        }
    }
    std::printf("labelled valid but not loaded       %5zu\n", valid_not_loaded.size());
    for (std::size_t i : valid_not_loaded) {
        std::printf("    %s: %s\n", entries[i].path.c_str(), outcomes[i].message.c_str());
    }

    int unreviewed = 0;
    std::printf("refused system calls                %5zu\n", refused_in.size());
    for (const auto& [call, files] : refused_in) {
        const std::string name = call_name(call);
        const HarmlessRefusal* harmless = reviewed(name, without_landlock);
        if (harmless == nullptr) ++unreviewed;
        std::printf("    %s (%d) in %zu files: %s\n", name.c_str(), call, files.size(),
                    harmless != nullptr ? harmless->reason : "NOT REVIEWED");
        const std::size_t shown =
            harmless != nullptr && !verbose ? std::min<std::size_t>(files.size(), 3) : files.size();
        for (std::size_t k = 0; k < shown; ++k)
            std::printf("        %s\n", entries[files[k]].path.c_str());
        if (shown < files.size()) std::printf("        and %zu more\n", files.size() - shown);
    }
    std::printf("valid files lost to the sandbox     %5zu\n", lost_to_sandbox.size());
    for (std::size_t i : lost_to_sandbox) {
        std::printf("    %s: %s\n", entries[i].path.c_str(), outcomes[i].message.c_str());
    }

    rusage children{}, self{};
    getrusage(RUSAGE_CHILDREN, &children);
    getrusage(RUSAGE_SELF, &self);
    std::printf("files %zu in %.1f s; slowest %s (%.0f ms)\n", entries.size(), seconds,
                entries.empty() ? "-" : entries[slowest].path.c_str(),
                entries.empty() ? 0.0 : outcomes[slowest].ms);
    std::printf("peak memory: decoder processes %.0f MB, this process %.0f MB\n",
                children.ru_maxrss / 1024.0, self.ru_maxrss / 1024.0);

    const int silent = counts["failed without a message"];
    std::printf(
        "viewer crashes 0, viewer hangs 0, failures without a message %d, unreviewed refusals %d, "
        "valid files lost to the sandbox %zu\n",
        silent, unreviewed, lost_to_sandbox.size());
    return silent > 0 || unreviewed > 0 || !lost_to_sandbox.empty() ? 1 : 0;
}
