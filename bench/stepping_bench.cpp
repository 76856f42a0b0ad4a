// Steps through 100 pictures of 24 megapixels in the real viewer, at a brisk reading pace,
// with preloading on the two workers, and reports how long each step held the window and
// the process's peak memory. Runs on Qt's offscreen platform (bench/run.sh sets it).

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <QMainWindow>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <cstdio>
#include <cstdlib>

#include "app/lumaro_viewer.h"
#include "corpus.h"
#include "family_memory.h"
#include "fixed_folder.h"

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("LUMARO_BENCH_CORPUS");
    const std::filesystem::path corpus = dir ? dir : "bench-corpus";
    const auto files = lumaro::bench::make_corpus(corpus);

    // 100 names for one photograph: every name is a separate cache key, so each is decoded.
    const auto folder = corpus / "step100";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo%03d.jpg", i);
        if (!std::filesystem::exists(folder / name)) {
            std::filesystem::create_symlink(std::filesystem::absolute(files[0].path), folder / name);
        }
    }
    const int pace_ms = argc > 1 ? std::atoi(argv[1]) : 300;

    QApplication app(argc, argv);
    QMainWindow root;
    lumaro::Platform platform;
    platform.chooser = std::make_unique<lumaro::bench::FixedFolder>(folder);
    lumaro::LumaroViewer viewer(&root, std::move(platform));
    root.show();
    QApplication::processEvents();

    lumaro::bench::FamilyMemory family;
    QElapsedTimer clock;
    clock.start();
    viewer.open_folder();
    const double first_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    std::vector<double> steps;
    int misses = 0;
    const QSize area = viewer.image_label->size();
    for (int i = 1; i < 100; ++i) {
        QThread::msleep(static_cast<unsigned long>(pace_ms));  // the user looks at the picture
        QApplication::processEvents();
        const bool cached = viewer.image_cache.contains(
            {viewer.filtered_image_files[static_cast<std::size_t>(i)], area.width(), area.height()});
        misses += cached ? 0 : 1;
        clock.restart();
        viewer.show_next();
        steps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("area %dx%d, a step every %d ms\n", area.width(), area.height(), pace_ms);
    std::printf("open folder + first picture: %.1f ms\n", first_ms);
    std::printf("99 steps: median %.2f ms, p95 %.2f ms, max %.1f ms, %d not prepared in time\n",
                percentile(steps, 0.5), percentile(steps, 0.95), percentile(steps, 1.0), misses);
    std::printf("peak RSS: viewer %.0f MB; viewer and its decoder processes together %.0f MB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0, family.peak_mb());
    return 0;
}
