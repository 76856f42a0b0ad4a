// Makes the benchmark's two sets of twenty 24-megapixel photographs (JPEG and PNG) once, and
// prints their folders, one a line, for the window benchmark to open.

#include <cstdio>
#include <cstdlib>

#include "corpus.h"

int main() {
    const char* dir = std::getenv("LUMARO_BENCH_CORPUS");
    const std::filesystem::path corpus = dir ? dir : "bench-corpus";
    for (const char* ext : {"jpg", "png"}) {
        std::printf("%s\n",
                    std::filesystem::absolute(lumaro::bench::make_photo_set(corpus, ext)).c_str());
    }
    return 0;
}
