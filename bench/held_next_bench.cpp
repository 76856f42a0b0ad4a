// A user holding Next through big photographs, in the real viewer with its decoder processes
// and its two preloading workers: 15 steps, each issued as soon as the previous picture is on
// screen, through 20 different 24-megapixel JPEGs and then PNGs. Beside it, the floor: the same
// steps with each picture decoded alone (no preloading). Also the first picture after "Open
// Folder", a step to a prepared neighbour, and the peak memory of the whole process tree.
// Runs on Qt's offscreen platform (bench/run.sh sets it).

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/lumaro_viewer.h"
#include "corpus.h"
#include "family_memory.h"
#include "fixed_folder.h"
#include "pipeline/decoder_client.h"

namespace {

using namespace lumaro;

// Queues nothing: every step decodes its picture alone.
class NoPreloading final : public TaskExecutor {
public:
    void submit(std::function<void()>) override {}
};

struct Run {
    double first_ms = 0;
    std::vector<double> steps;
    double prepared_ms = 0;
    double peak_mb = 0;
    double peak_pss_mb = 0;

    double total() const {
        double sum = 0;
        for (double s : steps) sum += s;
        return sum;
    }
    double median() const {
        std::vector<double> v = steps;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

double elapsed_ms(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

Run hold_next(const std::filesystem::path& folder, bool preloading) {
    QMainWindow root;
    Platform platform;
    platform.chooser = std::make_unique<bench::FixedFolder>(folder);
    if (!preloading) platform.executor = std::make_unique<NoPreloading>();
    Run run;
    {
        LumaroViewer viewer(&root, std::move(platform));
        root.resize(1100, 650);
        root.show();
        QApplication::processEvents();
        // As the program does once its window is up; a person takes longer than this to
        // reach "Open Folder".
        start_thread_decoder();
        QThread::msleep(1000);
        QApplication::processEvents();

        bench::FamilyMemory family;
        QElapsedTimer clock;
        clock.start();
        viewer.open_folder();
        run.first_ms = elapsed_ms(clock);
        for (int i = 0; i < 15; ++i) {
            QApplication::processEvents();  // the picture reaches the screen
            clock.restart();
            viewer.show_next();
            run.steps.push_back(elapsed_ms(clock));
        }
        // The user stops and looks; then one more step, to a neighbour prepared meanwhile.
        // Queued work for pictures already passed runs first, so that may take a while.
        const QSize area = viewer.image_label->size();
        const auto next = viewer.filtered_image_files[static_cast<std::size_t>(viewer.current_index) + 1];
        for (int waited = 0; waited < 300 && !viewer.image_cache.contains({next, area.width(), area.height()});
             ++waited) {
            QThread::msleep(100);
        }
        QApplication::processEvents();
        clock.restart();
        viewer.show_next();
        run.prepared_ms = elapsed_ms(clock);
        run.peak_mb = family.peak_mb();
        run.peak_pss_mb = family.peak_proportional_mb();
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("LUMARO_BENCH_CORPUS");
    const std::filesystem::path corpus = dir ? dir : "bench-corpus";
    QApplication app(argc, argv);

    std::printf("| 24 MP set | first picture (ms) | held Next: median step / 15 steps (ms) | "
                "floor, each decoded alone: median / 15 steps (ms) | held / floor | "
                "prepared step (ms) | peak memory, viewer + decoders: resident / proportional (MB) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const char* ext : {"jpg", "png"}) {
        const auto folder = bench::make_photo_set(corpus, ext);
        const Run floor = hold_next(folder, false);
        const Run held = hold_next(folder, true);
        std::printf("| %s | %.0f | %.0f / %.0f | %.0f / %.0f | %.2f | %.1f | %.0f / %.0f |\n",
                    ext[0] == 'j' ? "JPEG" : "PNG", held.first_ms, held.median(), held.total(),
                    floor.median(), floor.total(), held.total() / floor.total(), held.prepared_ms,
                    held.peak_mb, held.peak_pss_mb);
        std::fflush(stdout);
    }
    return 0;
}
