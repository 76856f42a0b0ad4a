#include "decoder/decoding_library.h"

#include <iconv.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vips/vips8>

#include "decoder/magick_core.h"
#include "decoder/sandbox.h"

// After GLib's headers, which use Qt's keyword "signals" as a name.
#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace lumaro::decoder {

namespace {

// ImageMagick starts on the first picture that reaches it (libvips's loader, or a TIFF that
// libvips refuses), reading its policy, its configuration and every coder module (libvips
// asks for all of them, "*", so that its threads never load one at the same time); its
// configuration lists are read when first asked. All of it now, the same way. Fonts (type.xml,
// fontconfig) are left out: they are for drawing text, never for reading a picture.
void start_image_magick() {
    // Bytes that do not look like any picture.
    constexpr std::uint8_t kNoPicture[16] = {'l', 'u', 'm', 'a', 'r', 'o'};
    MagickCoreGenesis("lumaro-decoder", MagickFalse);
    ExceptionInfo* exception = AcquireExceptionInfo();
    GetMagickInfo("*", exception);
    // ImageMagick 7 builds its table of signatures on the first look at bytes, and asserts when
    // the table is listed before that.
    GetMagicInfo(kNoPicture, sizeof kNoPicture, exception);
    std::size_t count = 0;
    const auto release = [](const void* list) {
        if (list != nullptr) RelinquishMagickMemory(const_cast<void*>(list));
    };
    release(GetCoderInfoList("*", &count, exception));
    release(GetColorInfoList("*", &count, exception));
    release(GetConfigureInfoList("*", &count, exception));
    release(GetDelegateInfoList("*", &count, exception));
    release(GetLocaleInfoList("*", &count, exception));
    release(GetLogInfoList("*", &count, exception));
    release(GetMagicInfoList("*", &count, exception));
    release(GetMimeInfoList("*", &count, exception));
    release(GetPolicyInfoList("*", &count, exception));
    DestroyExceptionInfo(exception);
    // libvips's own start of ImageMagick runs once, when its loader first looks at bytes
    // that no other reader claims.
    vips_foreign_find_load_buffer(kNoPicture, sizeof kNoPicture);
    vips_error_clear();
}

// A 1 x 1 icon of 32 bits: reading it loads Qt's icon plugin (and the folder of image plugins
// it is found in) and Qt's logging rules, which its plugins consult.
void start_qt_image_readers() {
    // clang-format off
    static const std::uint8_t kIcon[] = {
        0, 0, 1, 0, 1, 0,                                   // an icon directory of one entry
        1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0,  // 1 x 1, 32 bits, 48 bytes at 22
        40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,   // its bitmap: 1 x (1 + mask)
        0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x20, 0x40, 0x80, 0xff,                             // the pixel
        0, 0, 0, 0};                                        // the mask's row
    // clang-format on
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(kIcon), sizeof kIcon);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader(&buffer, "ico").read();
}

// glibc reads its table of character-set modules on the first conversion (GLib converts
// messages through it); and the time zone on the first local time (ImageMagick's dates).
void start_c_library() {
    const iconv_t conversion = iconv_open("UTF-8", "ISO-8859-1");
    if (conversion != reinterpret_cast<iconv_t>(-1)) iconv_close(conversion);
    tzset();
}

}  // namespace

void start_decoding_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("lumaro-decoder") != 0) {
            throw std::runtime_error("the image library could not start: " +
                                     std::string(vips_error_buffer()));
        }
        g_log_set_handler(
            "VIPS", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        vips_cache_set_max(0);
        vips_concurrency_set(1);

        // libheif loads its decoder plugins (Debian 13 packs libde265, dav1d and aom as
        // plugins) on its first use, unless started; it is never ended.
        heif_init(nullptr);
        if (!landlock_available()) start_image_magick();
        start_qt_image_readers();
        start_c_library();
    });
}

void set_decoding_threads(int threads) { vips_concurrency_set(std::max(threads, 1)); }

}  // namespace lumaro::decoder
