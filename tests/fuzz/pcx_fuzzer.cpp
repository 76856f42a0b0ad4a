// Our own PCX reader, alone: any bytes in, a picture or an exception out, nothing else.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "decoder/pcx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    try {
        const lumaro::PcxLayout layout = lumaro::read_pcx_layout(file);
        if (layout.size() > (std::size_t{64} << 20)) return 0;  // keep runs fast
        std::vector<std::uint8_t> pixels(layout.size());
        lumaro::read_pcx(file, layout, pixels);
    } catch (const std::exception&) {
    }
    return 0;
}
