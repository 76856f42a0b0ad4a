// libspng against libvips's own PNG reader (libpng, which the decoder uses), file by file:
// whether each accepts or refuses the file, whether their pixels agree, and how long a fit
// into the benchmark box takes each way. Usage: png_readers CORPUS_FOLDER [PNG...]
//
// CORPUS_FOLDER holds a MANIFEST.tsv (path, extension, source, expected, ...); every PNG it
// lists is tried, as found and cut short at several lengths, at a box smaller than the
// picture (the reducing path) and at one larger (the picture at its own size). The decoder's
// own fit stands for libvips; libspng's rows go through the same fit. The corpus's pictures
// and the files named after it (the 24 MP photographs) are timed. Prints what disagrees, then
// a summary.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "reader_files.h"
#include "decoder/decoding_library.h"
#include "decoder/picture_decoder.h"
#include "wire/protocol.h"
#include "spng_reader.h"

namespace {

using vips::VImage;
using namespace lumaro::bench;

struct Outcome {
    bool ok = false;
    std::string error;
    VImage image;  // when ok
};

template <class F>
Outcome attempt(F&& f) {
    Outcome outcome;
    try {
        outcome.image = f();
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome.error = e.what();
        while (!outcome.error.empty() && outcome.error.back() == '\n') outcome.error.pop_back();
        if (auto nl = outcome.error.find('\n'); nl != std::string::npos) outcome.error.resize(nl);
        vips_error_clear();
    }
    return outcome;
}

// libvips's reader: the whole picture decoded, for the pixels; and the decoder's own fit.
Outcome libvips_decode(const MemoryFile& file) {
    return attempt([&] {
        lseek(file.fd(), 0, SEEK_SET);
        return VImage::pngload_source(vips::VSource::new_from_descriptor(file.fd()),
                                      VImage::option()
                                          ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                          ->set("fail_on", VIPS_FAIL_ON_ERROR))
            .copy_memory();
    });
}

Outcome libvips_fit(const MemoryFile& file, int box_w, int box_h) {
    return attempt(
        [&] {
            return lumaro::fit_picture(file.bytes(), file.fd(), box_w, box_h, lumaro::RowReaders::skip).picture;
        });
}

Outcome spng_decode(const MemoryFile& file) {
    return attempt(
        [&] { return lumaro::bench::decode_png_with_spng(file.bytes(), file.fd()).copy_memory(); });
}

// What the decoder does with a picture its own readers decoded: Lanczos into the box when it
// is larger (alpha premultiplied meanwhile, the rows marked as read top to bottom), then
// 8-bit samples.
Outcome spng_fit(const MemoryFile& file, int box_w, int box_h) {
    return attempt([&] {
        VImage image = lumaro::bench::decode_png_with_spng(file.bytes(), file.fd());
        if (image.width() > box_w || image.height() > box_h) {
            const auto target =
                lumaro::decoder::fit_inside(image.width(), image.height(), box_w, box_h);
            VImage rows = image.copy();
            rows.set("vips-sequential", 1);
            const bool alpha = rows.has_alpha();
            const VipsBandFormat format = rows.format();
            if (alpha) rows = rows.premultiply();
            rows = rows.resize(static_cast<double>(target.w) / image.width(),
                               VImage::option()
                                   ->set("vscale", static_cast<double>(target.h) / image.height())
                                   ->set("kernel", VIPS_KERNEL_LANCZOS3));
            if (alpha) rows = rows.unpremultiply().cast(format);
            image = rows;
        }
        if (image.format() != VIPS_FORMAT_UCHAR) {
            image = image.colourspace(image.bands() <= 2 ? VIPS_INTERPRETATION_B_W
                                                         : VIPS_INTERPRETATION_sRGB);
        }
        return image.copy_memory();
    });
}

// Largest difference of two decodes of one file, sample by sample; -1 when their layouts
// differ.
double difference(const VImage& a, const VImage& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands() ||
        a.format() != b.format()) {
        return -1;
    }
    return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max();
}

std::string layout(const VImage& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height()) + "x" +
           std::to_string(image.bands()) + (image.format() == VIPS_FORMAT_USHORT ? "/16" : "/8");
}

struct Tally {
    int files = 0, both_load = 0, both_refuse = 0, pixels_differ = 0;
    int only_libvips_refuses = 0, only_spng_refuses = 0;
    int cuts = 0, cuts_both_refuse = 0, cuts_only_libvips_refuses = 0, cuts_only_spng_refuses = 0;
    int valid_refused = 0, corrupt_loaded = 0;
    int timed = 0;
    double libvips_cpu_ms = 0, spng_cpu_ms = 0;  // over the corpus's pictures both read
};

// Processor time of one fit, median of three after a first one.
template <class Fit>
double fit_cpu_ms(Fit&& fit, const MemoryFile& file) {
    fit(file, lumaro::bench::kBoxW, lumaro::bench::kBoxH);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        const double start = process_ms();
        fit(file, lumaro::bench::kBoxW, lumaro::bench::kBoxH);
        times.push_back(process_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

void compare(const std::string& name, const std::string& expected, const Bytes& bytes,
             Tally& tally) {
    ++tally.files;
    const MemoryFile file(bytes);
    const Outcome theirs = libvips_decode(file);
    const Outcome ours = spng_decode(file);
    // At both box sizes, through the decoder's path and through libvips's thumbnail path.
    bool ours_fit_ok = true, theirs_fit_ok = true;
    std::string ours_fit_error, theirs_fit_error;
    for (const auto& [w, h] : {std::pair{40, 30}, std::pair{4000, 4000}}) {
        const Outcome a = spng_fit(file, w, h);
        const Outcome b = libvips_fit(file, w, h);
        if (!a.ok && ours_fit_ok) ours_fit_error = a.error;
        if (!b.ok && theirs_fit_ok) theirs_fit_error = b.error;
        ours_fit_ok = ours_fit_ok && a.ok;
        theirs_fit_ok = theirs_fit_ok && b.ok;
    }
    const bool theirs_ok = theirs.ok && theirs_fit_ok;
    const bool ours_ok = ours.ok && ours_fit_ok;
    if (theirs_ok && ours_ok) {
        ++tally.both_load;
        if (double(theirs.image.width()) * theirs.image.height() <= 16e6) {
            ++tally.timed;
            tally.libvips_cpu_ms += fit_cpu_ms(libvips_fit, file);
            tally.spng_cpu_ms += fit_cpu_ms(spng_fit, file);
        }
        const double d = difference(ours.image, theirs.image);
        if (d != 0) {
            ++tally.pixels_differ;
            std::printf("PIXELS   %s: spng %s, libvips %s, largest difference %g\n", name.c_str(),
                        layout(ours.image).c_str(), layout(theirs.image).c_str(), d);
        }
    } else if (!theirs_ok && !ours_ok) {
        ++tally.both_refuse;
    } else if (!theirs_ok) {
        ++tally.only_libvips_refuses;
        std::printf("SPNG LOADS  %s (%s): libvips: %s\n", name.c_str(), expected.c_str(),
                    (theirs.ok ? theirs_fit_error : theirs.error).c_str());
    } else {
        ++tally.only_spng_refuses;
        std::printf("SPNG REFUSES %s (%s): %s\n", name.c_str(), expected.c_str(),
                    (ours.ok ? ours_fit_error : ours.error).c_str());
    }
    if (expected == "valid" && !ours_ok) ++tally.valid_refused;
    if (expected == "corrupt" && ours_ok) {
        ++tally.corrupt_loaded;
        std::printf("CORRUPT LOADS %s\n", name.c_str());
    }

    // The same file cut short: at fractions of its length, and just before its end chunk.
    // Not for the giants: each cut would take seconds.
    if (!theirs_ok || bytes.size() < 64 ||
        double(theirs.image.width()) * theirs.image.height() > 16e6)
        return;
    std::vector<std::size_t> lengths;
    for (int percent : {10, 25, 40, 50, 60, 75, 90, 95, 99})
        lengths.push_back(bytes.size() * percent / 100);
    for (std::size_t back : {1, 4, 12, 13, 20}) lengths.push_back(bytes.size() - back);
    for (std::size_t length : lengths) {
        if (length <= 8) continue;
        ++tally.cuts;
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const MemoryFile short_file(cut);
        const bool theirs_refuse =
            !libvips_fit(short_file, 40, 30).ok || !libvips_fit(short_file, 4000, 4000).ok;
        const Outcome small = spng_fit(short_file, 40, 30);
        const Outcome large = spng_fit(short_file, 4000, 4000);
        const bool ours_refuse = !small.ok || !large.ok;
        if (theirs_refuse && ours_refuse) {
            ++tally.cuts_both_refuse;
        } else if (theirs_refuse) {
            ++tally.cuts_only_libvips_refuses;
            std::printf("CUT LOADS %s at %zu of %zu bytes (small box %s, large box %s)\n",
                        name.c_str(), length, bytes.size(), small.ok ? "loads" : "refuses",
                        large.ok ? "loads" : "refuses");
        } else if (ours_refuse) {
            ++tally.cuts_only_spng_refuses;
            std::printf("cut refused by spng only: %s at %zu of %zu bytes: %s\n", name.c_str(),
                        length, bytes.size(), (small.ok ? large.error : small.error).c_str());
        }
    }
}

void time_fits(const std::filesystem::path& path) {
    const Bytes bytes = read_file(path);
    const MemoryFile file(bytes);
    std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
    for (int i = 0; i < 6; ++i) {
        double w = wall_ms(), c = process_ms();
        const Outcome a = libvips_fit(file, lumaro::bench::kBoxW, lumaro::bench::kBoxH);
        if (i > 0) theirs_wall.push_back(wall_ms() - w), theirs_cpu.push_back(process_ms() - c);
        w = wall_ms(), c = process_ms();
        const Outcome b = spng_fit(file, lumaro::bench::kBoxW, lumaro::bench::kBoxH);
        if (i > 0) ours_wall.push_back(wall_ms() - w), ours_cpu.push_back(process_ms() - c);
        if (!a.ok || !b.ok) {
            std::printf("%s: %s%s\n", path.filename().c_str(), a.error.c_str(), b.error.c_str());
            return;
        }
    }
    std::printf("| %s | %.0f / %.0f | %.0f / %.0f | %.2f |\n", path.filename().c_str(),
                median(theirs_wall), median(theirs_cpu), median(ours_wall), median(ours_cpu),
                median(theirs_cpu) / median(ours_cpu));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_readers CORPUS_FOLDER [PNG...]\n");
        return 2;
    }
    lumaro::decoder::start_decoding_library();
    const std::filesystem::path root = argv[1];
    std::ifstream manifest(root / "MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);
    Tally tally;
    std::vector<double> corpus_theirs, corpus_ours;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string path, ext, source, expected;
        std::getline(fields, path, '\t');
        std::getline(fields, ext, '\t');
        std::getline(fields, source, '\t');
        std::getline(fields, expected, '\t');
        if (ext != "png") continue;
        compare(path, expected, read_file(root / path), tally);
    }
    std::printf(
        "\n%d PNGs: both load %d (pixels differ in %d), both refuse %d, only libvips refuses %d, "
        "only libspng refuses %d; labelled valid but refused by libspng %d, labelled corrupt but "
        "loaded %d\n",
        tally.files, tally.both_load, tally.pixels_differ, tally.both_refuse,
        tally.only_libvips_refuses, tally.only_spng_refuses, tally.valid_refused,
        tally.corrupt_loaded);
    std::printf(
        "fit into %d x %d, processor time over the %d pictures both read (up to 16 MP): libvips "
        "%.0f ms, "
        "libspng %.0f ms\n",
        lumaro::bench::kBoxW, lumaro::bench::kBoxH, tally.timed, tally.libvips_cpu_ms,
        tally.spng_cpu_ms);
    std::printf(
        "%d cut-short versions of files libvips loads: both refuse %d, only libvips refuses %d, "
        "only libspng refuses %d\n\n",
        tally.cuts, tally.cuts_both_refuse, tally.cuts_only_libvips_refuses,
        tally.cuts_only_spng_refuses);

    if (argc > 2) {
        std::printf("Fit into %d x %d, median of 5, wall / processor ms:\n\n", lumaro::bench::kBoxW,
                    lumaro::bench::kBoxH);
        std::printf(
            "| file | libvips (libpng) | libspng | processor time, libvips / libspng "
            "|\n|---|---|---|---|\n");
        for (int i = 2; i < argc; ++i) time_fits(argv[i]);
    }
    return tally.only_libvips_refuses + tally.cuts_only_libvips_refuses + tally.pixels_differ > 0
               ? 1
               : 0;
}
