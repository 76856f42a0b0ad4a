// A tool of the build, not of the program: draws the program's SVG icon at a few sizes and
// writes their pixels as a C++ source file of the window's icon. The viewer then shows its
// icon without reading, or decoding, any file: from the build tree as well as installed, and
// without Qt's SVG module.
//
// Usage: icon_pixels ICON.svg OUTPUT.cpp SIZE...

#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "icon_pixels: %s%s\n", what.c_str(), vips_error_buffer());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: icon_pixels ICON.svg OUTPUT.cpp SIZE...\n");
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) fail("libvips does not start: ");
    const std::string svg = argv[1];
    const std::string output = argv[2];
    const std::string partial = output + ".part";

    std::string text =
        "// Made by icon_pixels from " + svg + " at build time.\n\n"
        "#include \"app/window_icon.h\"\n\nnamespace lumaro {\n\nnamespace {\n\n";
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) fail(std::string("not a size: ") + argv[i]);
        VipsImage* picture = nullptr;
        if (vips_thumbnail(svg.c_str(), &picture, size, "height", size, nullptr) != 0) {
            fail("cannot draw " + svg + ": ");
        }
        if (picture->Xsize != size || picture->Ysize != size || picture->Bands != 4 ||
            picture->BandFmt != VIPS_FORMAT_UCHAR) {
            fail("the icon is not square RGBA at " + std::to_string(size) + " pixels");
        }
        std::size_t length = 0;
        auto* bytes = static_cast<unsigned char*>(vips_image_write_to_memory(picture, &length));
        if (bytes == nullptr) fail("cannot read the drawn icon: ");
        text += "const unsigned char rgba_" + std::to_string(size) + "[] = {";
        for (std::size_t b = 0; b < length; ++b) {
            text += (b % 24 == 0 ? "\n    " : " ") + std::to_string(bytes[b]) + ",";
        }
        text += "\n};\n\n";
        g_free(bytes);
        g_object_unref(picture);
        sizes.push_back(size);
    }
    text += "}  // namespace\n\nconst std::vector<IconPixels>& window_icon_pixels() {\n"
            "    static const std::vector<IconPixels> pixels{";
    for (int size : sizes) {
        text += "{" + std::to_string(size) + ", rgba_" + std::to_string(size) + "}, ";
    }
    text += "};\n    return pixels;\n}\n\n}  // namespace lumaro\n";

    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0 || std::rename(partial.c_str(), output.c_str()) != 0) {
        fail("cannot write " + output);
    }
    vips_shutdown();
    return 0;
}
