// Opening a folder and narrowing it by the format filter.

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <utility>

#include "app/display_text.h"
#include "app/lumaro_viewer.h"
#include "base/trace.h"
#include "catalogue/folder_scan.h"
#include "pipeline/decoder_client.h"
#include "view/file_list_view.h"
#include "view/image_area.h"

namespace lumaro {

void LumaroViewer::open_folder() {
    stop_slideshow();
    auto folder = chooser_->choose_folder(root);
    LUMARO_TRACE_POINT(CLICK_HANDLED);
    if (!folder) return;

    selected_folder = std::move(*folder);
    image_cache.clear();
    path_var.set(display_text(selected_folder.native()));
    // A folder that cannot be listed throws here and ends the operation; the lists and the
    // view keep what they showed.
    all_image_files = scan_picture_files(selected_folder, supported_exts);
    apply_filter();
}

void LumaroViewer::apply_filter() {
    const std::string mask = filter_var.get().toStdString();
    image_cache.clear();
    filtered_image_files = filter_by_mask(all_image_files, mask);

    QStringList names;
    names.reserve(static_cast<qsizetype>(filtered_image_files.size()));
    for (const auto& path : filtered_image_files) {
        names << display_text(path.filename().native());
    }
    file_listbox->set_names(std::move(names));

    if (!filtered_image_files.empty()) {
        current_index = 0;
        // The list and the path have changed, and with a new folder the area the dialog
        // covered: painted while the first picture decodes, they leave only the picture to
        // paint once it arrives.
        const WhileDecoding paint_window([this, painted = false]() mutable {
            if (!std::exchange(painted, true)) root->repaint();
        });
        update_view();
        set_enabled(slideshow_btn, true);
    } else {
        current_index = -1;
        show_text(image_label, "No images found matching selected filter.");
        status_bar->setText("Folder: " + display_text(selected_folder.native()) +
                            " | No matching files found.");
        set_enabled(prev_btn, false);
        set_enabled(next_btn, false);
        set_enabled(slideshow_btn, false);
    }
}

void LumaroViewer::on_filter_change(int /*picked*/) {
    if (selected_folder.empty()) return;
    stop_slideshow();
    apply_filter();
}

}  // namespace lumaro
