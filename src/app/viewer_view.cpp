// Putting the current picture on screen with its status line.

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <cmath>

#include "app/display_text.h"
#include "app/lumaro_viewer.h"
#include "app/window_wait.h"
#include "base/trace.h"
#include "view/file_list_view.h"
#include "view/image_area.h"
#include "view/picture_image.h"

namespace lumaro {

void LumaroViewer::update_view() {
    const auto count = static_cast<std::ptrdiff_t>(filtered_image_files.size());
    if (current_index < 0 || current_index >= count) return;

    file_listbox->select_row(static_cast<int>(current_index));
    display_image(filtered_image_files[static_cast<std::size_t>(current_index)]);
    set_enabled(prev_btn, current_index > 0);
    set_enabled(next_btn, current_index < count - 1);
}

void LumaroViewer::display_image(const std::filesystem::path& filepath) {
    // The box is the area in the screen's own pixels: on a screen of two device pixels per
    // pixel a picture fitted to the area's size in pixels would be enlarged twice by Qt, soft,
    // and its zoom figure would not be the one on screen.
    const qreal ratio = image_label->devicePixelRatio();
    int container_w = image_label->width();
    int container_h = image_label->height();
    if (container_w <= 1 || container_h <= 1) {
        // Not laid out yet.
        container_w = 800;
        container_h = 550;
    } else {
        // Rounded down, so that the picture never needs more room than the area has.
        container_w = static_cast<int>(std::floor(container_w * ratio));
        container_h = static_cast<int>(std::floor(container_h * ratio));
    }

    LoadResult result =
        LoadResult::success(image_cache.look_up({filepath, container_w, container_h}));
    if (!result.ok()) {
        // Until the picture comes, the window says which one it waits for rather than what it
        // showed before (no folder, another picture's status). A text on show is replaced at
        // once; a picture stays until the wait has lasted a moment, so that a quick step goes
        // from picture to picture with no text between.
        const auto say_loading = [this, &filepath] { show_loading(filepath); };
        if (image_label->pixmap().isNull()) say_loading();
        const WindowWait::Load waiting(*window_wait_, say_loading);
        result = _load_and_resample(filepath, container_w, container_h);
    }

    if (!result.ok()) {
        // Whatever its source (a library, the system, a path named in it), the message shows
        // as text on its own line.
        show_text(image_label, "Error loading image:\n" + display_text(result.error));
        status_bar->setText("Error reading file: " + display_text(filepath.filename().native()));
        return;
    }

    const ImagePayload& payload = *result.payload;
    // The pixmap shares the decoder's answer memory, no copy; Qt shows it one picture pixel to
    // one screen pixel.
    QPixmap picture = QPixmap::fromImage(wrap_picture(payload.display_img));
    picture.setDevicePixelRatio(ratio);
    show_picture(image_label, picture, display_text(payload.filename));
    LUMARO_TRACE_POINT(PIXMAP_SET);

    const QString prefix = slideshow_running ? QStringLiteral("[SLIDESHOW RUNNING]  ") : QString();
    // Concatenation, not QString::arg: a file name may itself contain "%1".
    status_bar->setText(
        prefix + "File " + QString::number(current_index + 1) + " of " +
        QString::number(filtered_image_files.size()) + ": " + display_text(payload.filename) +
        "  |  Dimensions: " + QString::number(payload.orig_w) + " x " +
        QString::number(payload.orig_h) + " px  |  Zoom: " + QString::number(payload.zoom_pct) +
        "%  |  Format: " + QString::fromStdString(payload.format) +
        "  |  Size: " + QString::fromStdString(payload.size));

    _trigger_predictive_preload(container_w, container_h);
}

void LumaroViewer::show_loading(const std::filesystem::path& filepath) {
    const QString name = display_text(filepath.filename().native());
    show_line(image_label, "Loading " + name + "…");
    status_bar->setText("Loading file " + QString::number(current_index + 1) + " of " +
                        QString::number(filtered_image_files.size()) + ": " + name + "…");
}

}  // namespace lumaro
