// libjpeg and libpng read straight into the decoder's row fit, against libvips's readers with
// its resize, file by file: whether each accepts or refuses the file (cut short at several
// lengths too), how far their pixels are apart, how many files the row readers took and how
// many they left to libvips, and the time of a fit each way.
// Usage: row_readers CORPUS_FOLDER [FILE...]
//
// CORPUS_FOLDER holds a MANIFEST.tsv (path, extension, source, expected, ...); every JPEG and
// PNG it lists is tried at a box smaller than the picture and at one larger. The files named
// after it (the 24 MP photographs) are timed. Exits 1 when the row readers load a file that
// libvips refuses, or refuse one it loads.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "reader_files.h"
#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"
#include "decoder/row_readers.h"

namespace {

using lumaro::RowReaders;
using vips::VImage;
using namespace lumaro::bench;

struct Outcome {
    bool ok = false;
    std::string error;
    VImage image;
};

Outcome fit(const MemoryFile& file, int box_w, int box_h, RowReaders readers) {
    Outcome outcome;
    try {
        outcome.image = lumaro::fit_picture(file.bytes(), file.fd(), box_w, box_h, readers).picture;
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome.error = e.what();
        vips_error_clear();
    }
    return outcome;
}

// Whether the row reader took the file itself rather than leaving it to libvips.
bool taken_by_rows(const std::string& ext, const MemoryFile& file, int box_w, int box_h) {
    try {
        return (ext == "png" ? lumaro::decoder::fit_png_by_rows(file.bytes(), file.fd(), box_w, box_h)
                             : lumaro::decoder::fit_jpeg_by_rows(file.bytes(), file.fd(), box_w, box_h))
            .has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Largest and mean difference, sample by sample, as the window shows them (colour multiplied
// by alpha: the colour of a transparent pixel is never seen); -1 when the layouts differ.
std::pair<double, double> difference(VImage a, VImage b) {
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands()) return {-1, -1};
    if (a.bands() == 4) {
        a = a.premultiply();
        b = b.premultiply();
    }
    const VImage d = (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs();
    return {d.max(), d.avg()};
}

struct Tally {
    int files = 0, taken = 0, both_load = 0, both_refuse = 0, only_rows_load = 0, only_rows_refuse = 0;
    int cuts = 0, cuts_disagree = 0;
    double worst = 0, mean_sum = 0;
    int compared = 0;
    double rows_cpu = 0, libvips_cpu = 0;
};

void compare(const std::string& name, const std::string& ext, const Bytes& bytes, Tally& tally) {
    ++tally.files;
    const MemoryFile file(bytes);
    bool all_agree = true, theirs_ok_all = true;
    for (const auto& [w, h] : {std::pair{40, 30}, std::pair{870, 581}, std::pair{4000, 4000}}) {
        const Outcome ours = fit(file, w, h, RowReaders::use);
        const Outcome theirs = fit(file, w, h, RowReaders::skip);
        theirs_ok_all = theirs_ok_all && theirs.ok;
        if (ours.ok && theirs.ok) {
            const auto [worst, mean] = difference(ours.image, theirs.image);
            ++tally.compared;
            tally.mean_sum += mean;
            tally.worst = std::max(tally.worst, worst);
            if (worst < 0 || worst > 24 || mean > 1.0) {
                std::printf("PIXELS %s at %dx%d: largest difference %g, mean %.3f\n", name.c_str(), w, h, worst, mean);
            }
        } else if (ours.ok != theirs.ok) {
            all_agree = false;
            std::printf("%s %s at %dx%d: %s\n", ours.ok ? "ONLY ROWS LOAD" : "ONLY ROWS REFUSE", name.c_str(), w, h,
                        (ours.ok ? theirs.error : ours.error).c_str());
            (ours.ok ? tally.only_rows_load : tally.only_rows_refuse)++;
        } else if (ours.error != theirs.error) {
            std::printf("MESSAGE %s: %s | %s\n", name.c_str(), ours.error.c_str(), theirs.error.c_str());
        }
    }
    if (all_agree) (theirs_ok_all ? tally.both_load : tally.both_refuse)++;
    if (taken_by_rows(ext, file, 870, 581)) {
        ++tally.taken;
        double start = process_ms();
        fit(file, 870, 581, RowReaders::use);
        tally.rows_cpu += process_ms() - start;
        start = process_ms();
        fit(file, 870, 581, RowReaders::skip);
        tally.libvips_cpu += process_ms() - start;
    }
    if (!theirs_ok_all || bytes.size() < 64 || bytes.size() > 4'000'000) return;
    for (int percent : {10, 40, 60, 90, 99}) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * percent / 100));
        const MemoryFile short_file(cut);
        ++tally.cuts;
        for (const auto& [w, h] : {std::pair{40, 30}, std::pair{4000, 4000}}) {
            const Outcome ours = fit(short_file, w, h, RowReaders::use);
            const Outcome theirs = fit(short_file, w, h, RowReaders::skip);
            if (ours.ok != theirs.ok) {
                ++tally.cuts_disagree;
                std::printf("CUT %s at %d%%, %dx%d: %s\n", name.c_str(), percent, w, h,
                            ours.ok ? "only the row reader loads" : ours.error.c_str());
                break;
            }
        }
    }
}

void time_fits(const std::filesystem::path& path) {
    const Bytes bytes = read_file(path);
    const MemoryFile file(bytes);
    std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
    for (int i = 0; i < 6; ++i) {
        double w = wall_ms(), c = process_ms();
        const Outcome a = fit(file, 870, 581, RowReaders::skip);
        if (i > 0) theirs_wall.push_back(wall_ms() - w), theirs_cpu.push_back(process_ms() - c);
        w = wall_ms(), c = process_ms();
        const Outcome b = fit(file, 870, 581, RowReaders::use);
        if (i > 0) ours_wall.push_back(wall_ms() - w), ours_cpu.push_back(process_ms() - c);
        if (!a.ok || !b.ok) {
            std::printf("%s: %s%s\n", path.filename().c_str(), a.error.c_str(), b.error.c_str());
            return;
        }
    }
    std::printf("| %s | %.0f / %.0f | %.0f / %.0f |\n", path.filename().c_str(), median(theirs_wall),
                median(theirs_cpu), median(ours_wall), median(ours_cpu));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: row_readers CORPUS_FOLDER [FILE...]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    lumaro::decoder::start_decoding_library();
    const std::filesystem::path root = argv[1];
    Tally tally;
    if (root != "-") {
        std::ifstream manifest(root / "MANIFEST.tsv");
        std::string line;
        std::getline(manifest, line);
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            std::string path, ext;
            std::getline(fields, path, '\t');
            std::getline(fields, ext, '\t');
            if (ext != "png" && ext != "jpg" && ext != "jpeg") continue;
            compare(path, ext, read_file(root / path), tally);
        }
        std::printf("\n%d JPEGs and PNGs: the row readers took %d; both load %d, both refuse %d, only the row "
                    "readers load %d, only they refuse %d (counted per box)\n",
                    tally.files, tally.taken, tally.both_load, tally.both_refuse, tally.only_rows_load,
                    tally.only_rows_refuse);
        std::printf("pixels: %d fits compared, largest difference %g, mean of the mean differences %.3f\n",
                    tally.compared, tally.worst, tally.compared > 0 ? tally.mean_sum / tally.compared : 0.0);
        std::printf("%d cut-short versions, disagreeing %d\n", tally.cuts, tally.cuts_disagree);
        std::printf("processor time over the files the row readers took, fit into 870 x 581: row readers %.0f ms, "
                    "libvips %.0f ms\n\n",
                    tally.rows_cpu, tally.libvips_cpu);
    }
    if (argc > 2) {
        std::printf("Fit into 870 x 581, median of 5, wall / processor ms:\n\n| file | libvips | row readers |\n|---|---|---|\n");
        for (int i = 2; i < argc; ++i) time_fits(argv[i]);
    }
    return tally.only_rows_load + tally.only_rows_refuse + tally.cuts_disagree > 0 ? 1 : 0;
}
