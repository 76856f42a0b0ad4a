// Opens a folder of 100,000 pictures in the real viewer (offscreen): the listing, the suffix
// tests, the sort by lower-cased name, the filling of the list and the first picture, as
// one "Open Folder" does them. Then a filter change over the same list, and a scroll to the
// end of the list. Median of 5 each.

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/lumaro_viewer.h"
#include "corpus.h"
#include "fixed_folder.h"
#include "view/file_list_view.h"

namespace {

template <class Step>
double median_ms(Step step) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        step();
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("LUMARO_BENCH_CORPUS");
    const std::filesystem::path corpus = dir ? dir : "bench-corpus";
    const auto folder = corpus / "folder100k";
    if (!std::filesystem::exists(folder / "zz_099999.png")) {
        std::filesystem::create_directories(folder);
        // Mixed case and extensions, as a camera folder that was renamed by hand has.
        const char* exts[] = {".png", ".JPG", ".jpeg", ".webp", ".Tif"};
        for (int i = 0; i < 100000; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%06d%s", i % 3 ? "IMG" : "zz", (i * 7919) % 100000,
                          exts[i % 5]);
            std::ofstream(folder / name);
        }
        std::ofstream(folder / "zz_099999.png");
        // The picture shown first: a real one, sorting before every other name.
        std::filesystem::copy_file(lumaro::bench::make_corpus(corpus)[7].path, folder / "0000.bmp",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    QApplication app(argc, argv);
    QMainWindow root;
    lumaro::Platform platform;
    platform.chooser = std::make_unique<lumaro::bench::FixedFolder>(folder);
    lumaro::LumaroViewer viewer(&root, std::move(platform));
    root.show();
    QApplication::processEvents();

    const double open = median_ms([&] {
        viewer.open_folder();
        QApplication::processEvents();
    });
    std::printf("open a folder of %zu pictures (list, sort, fill, first picture): %.0f ms\n",
                viewer.all_image_files.size(), open);
    const double filter = median_ms([&] {
        viewer.apply_filter();
        QApplication::processEvents();
    });
    std::printf("apply the filter again over them (with the first picture): %.0f ms\n", filter);
    const double scroll = median_ms([&] {
        auto* bar = viewer.file_listbox->verticalScrollBar();
        bar->setValue(bar->value() == bar->maximum() ? 0 : bar->maximum());
        viewer.file_listbox->viewport()->repaint();
    });
    std::printf("scroll the list from one end to the other and paint it: %.1f ms\n", scroll);
    return 0;
}
