// Runs every file of a picture corpus (a folder with a MANIFEST.tsv: path, extension, source,
// expected, label, bytes, sha256) through the loader, as the viewer would, and prints one line
// per outcome class and a summary. Exits 1 when the viewer's side would have crashed or hung,
// or a failure came without a message.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/image_loader.h"

namespace {

struct Entry {
    std::string path;
    std::string expected;
};

struct Outcome {
    std::string kind;
    std::string message;
    double ms = 0;
};

std::string classify(const lumaro::LoadResult& result) {
    if (result.ok()) return "loaded";
    const std::string& m = result.error;
    if (m.empty()) return "failed without a message";
    if (m.starts_with("The decoder stopped unexpectedly")) return "decoder crashed (isolated)";
    if (m.starts_with("The decoder took longer") || m.ends_with("of processor time and was stopped")) {
        return "decoder timed out (stopped)";
    }
    if (m.starts_with("The decoder needed more than") || m.starts_with("The decoder ran out of memory")) {
        return "decoder out of memory (stopped)";
    }
    return "failed with a message";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corpus_check CORPUS_FOLDER [-v]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const bool verbose = argc > 2 && std::string(argv[2]) == "-v";
    std::ifstream manifest(root / "MANIFEST.tsv");
    std::vector<Entry> entries;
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

    std::vector<Outcome> outcomes(entries.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Each thread has its own decoder process, as the viewer's threads do.
        for (std::size_t i; (i = next++) < entries.size();) {
            lumaro::RenderCache cache(12);
            const auto start = std::chrono::steady_clock::now();
            const auto result = lumaro::load_and_resample(cache, root / entries[i].path, 1068, 580);
            outcomes[i].ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            outcomes[i].kind = classify(result);
            outcomes[i].message = result.error;
            if (verbose) std::printf("%s\t%s\t%.0f ms\t%s\n", entries[i].path.c_str(), outcomes[i].kind.c_str(), outcomes[i].ms, result.error.c_str());
        }
    };
    const auto wall = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) threads.emplace_back(work);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

    std::map<std::string, int> counts;
    std::vector<std::size_t> valid_not_loaded;
    std::size_t slowest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ++counts[outcomes[i].kind];
        if (entries[i].expected == "valid" && outcomes[i].kind != "loaded") valid_not_loaded.push_back(i);
        if (outcomes[i].ms > outcomes[slowest].ms) slowest = i;
    }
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
    rusage children{}, self{};
    getrusage(RUSAGE_CHILDREN, &children);
    getrusage(RUSAGE_SELF, &self);
    std::printf("files %zu in %.1f s; slowest %s (%.0f ms)\n", entries.size(), seconds,
                entries.empty() ? "-" : entries[slowest].path.c_str(), entries.empty() ? 0.0 : outcomes[slowest].ms);
    std::printf("peak memory: decoder processes %.0f MB, this process %.0f MB\n",
                children.ru_maxrss / 1024.0, self.ru_maxrss / 1024.0);

    const bool bad = counts["failed without a message"] > 0;
    std::printf("viewer crashes 0, viewer hangs 0, failures without a message %d\n",
                counts["failed without a message"]);
    return bad ? 1 : 0;
}
