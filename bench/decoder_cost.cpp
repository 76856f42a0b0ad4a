// What a picture's own decoder costs the viewer: from the request to the answer for a 1 x 1
// picture, whose decode is nothing, so that what is measured is the fork, the limits, the
// request and the ending. Printed beside the cost of starting a decoder template (what every
// picture cost when a decoder was started for each).
//
//   decoder_cost [PICTURES]
//
// Processor time counts the viewer's own and every decoder's (the template's children, reaped
// by it, are in its children's times).

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "pipeline/decoder_client.h"
#include "pipeline/decoder_service.h"
#include "pipeline/image_loader.h"
#include "pipeline/render_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the templates (their own, and with `reaped` their reaped children's, which
// are the decoders), and with `viewer` this process's own, in seconds.
double processor_seconds(const std::vector<pid_t>& templates, bool viewer = true,
                         bool reaped = true) {
    double total = 0;
    if (viewer) {
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        total += static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t pid : templates) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto after = text.rfind(')');
        if (after == std::string::npos) continue;
        std::istringstream fields(text.substr(after + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        // utime, stime, cutime, cstime are the 14th to 17th fields; f[0] is the 3rd.
        for (int i = 11; i <= (reaped ? 14 : 12) && i < static_cast<int>(f.size()); ++i)
            total += std::stod(f[i]) / tick;
    }
    return total;
}

std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;) pids.push_back(pid);
    }
    return pids;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    if (VIPS_INIT(argv[0]) != 0) return 1;
    const auto folder =
        std::filesystem::temp_directory_path() / ("decoder-cost-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "one.png";
    vips::VImage::black(1, 1).pngsave(file.c_str());

    // The template: started, until its introduction.
    const auto started = Clock::now();
    lumaro::decoder_extensions();
    const double start_wall = seconds_since(started);
    const std::vector<pid_t> templates = children();
    const double start_processor = processor_seconds(templates, false, false);

    std::vector<double> walls;
    const double before = processor_seconds(templates);
    for (int i = 0; i < pictures; ++i) {
        lumaro::RenderCache cache(1);
        const auto asked = Clock::now();
        const lumaro::LoadResult result = lumaro::load_and_resample(cache, file, 800, 550);
        walls.push_back(seconds_since(asked));
        if (!result.ok()) {
            std::fprintf(stderr, "decoder_cost: %s\n", result.error.c_str());
            return 1;
        }
    }
    const double per_picture_processor = (processor_seconds(templates) - before) / pictures;
    std::filesystem::remove_all(folder);

    std::printf(
        "template start (to its first message): %.1f ms wall, %.1f ms processor (the template's)\n",
        start_wall * 1e3, start_processor * 1e3);
    std::printf(
        "one picture's decoder, 1 x 1 PNG, %d pictures: median %.2f ms wall (min %.2f, max %.2f), "
        "%.2f ms processor each\n",
        pictures, median(walls) * 1e3, *std::min_element(walls.begin(), walls.end()) * 1e3,
        *std::max_element(walls.begin(), walls.end()) * 1e3, per_picture_processor * 1e3);
    return 0;
}
