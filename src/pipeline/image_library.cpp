#include "pipeline/image_library.h"

#include <vips/vips8>

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "decoder/magick_core.h"

namespace lumaro {

void start_image_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("lumaro-viewer") != 0) {
            throw std::runtime_error("the image library could not start: " +
                                     std::string(vips_error_buffer()));
        }
        // The viewer only lists loaders and wraps the pixels its decoders hand back.
        vips_cache_set_max(0);
    });
}

namespace {

struct LoaderScan {
    std::set<std::string> extensions;
    bool magick = false;
    bool jpeg = false;
};

void* note_loader(GType type, void* data) {
    // Blocking a loader family flags its concrete classes, not the abstract base.
    if (G_TYPE_IS_ABSTRACT(type)) return nullptr;
    auto* scan = static_cast<LoaderScan*>(data);
    auto* klass = static_cast<VipsForeignClass*>(g_type_class_ref(type));
    const auto* operation = reinterpret_cast<VipsOperationClass*>(klass);
    if (operation->flags & VIPS_OPERATION_BLOCKED) return nullptr;

    const std::string_view nickname = reinterpret_cast<VipsObjectClass*>(klass)->nickname;
    scan->magick |= nickname.starts_with("magickload");
    scan->jpeg |= nickname.starts_with("jpegload");
    if (klass->suffs != nullptr) {
        for (const char* const* s = klass->suffs; *s != nullptr; ++s) scan->extensions.insert(*s);
    }
    return nullptr;
}

// ImageMagick maps a file's extension to the format of the same name.
void add_magick_formats(std::set<std::string>& extensions) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    size_t count = 0;
    const MagickInfo** infos = GetMagickInfoList("*", &count, exception);
    for (size_t i = 0; infos != nullptr && i < count; ++i) {
        if (GetImageDecoder(infos[i]) == nullptr || infos[i]->name == nullptr) continue;
        std::string ext = ".";
        for (const char* c = infos[i]->name; *c != '\0'; ++c) {
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
        extensions.insert(std::move(ext));
    }
    if (infos != nullptr) RelinquishMagickMemory(static_cast<void*>(infos));
    DestroyExceptionInfo(exception);
}

}  // namespace

std::set<std::string> library_extensions() {
    start_image_library();
    LoaderScan scan;
    vips_type_map_all(g_type_from_name("VipsForeignLoad"), note_loader, &scan);
    if (scan.magick) add_magick_formats(scan.extensions);
    // JFIF is the JPEG file format under another name; the JPEG loader reads it.
    if (scan.jpeg) scan.extensions.insert(".jfif");
    return scan.extensions;
}

}  // namespace lumaro
