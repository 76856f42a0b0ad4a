// Previous, Next, choosing a row, and fitting the picture anew after a resize.

#include "app/lumaro_viewer.h"
#include "app/window_wait.h"
#include "base/trace.h"
#include "view/file_list_view.h"

namespace lumaro {

void LumaroViewer::show_prev() {
    if (current_index > 0) {
        --current_index;
        update_view();
    }
}

void LumaroViewer::show_next() {
    LUMARO_TRACE_POINT(CLICK_HANDLED);
    if (current_index < static_cast<std::ptrdiff_t>(filtered_image_files.size()) - 1) {
        ++current_index;
        update_view();
    }
}

void LumaroViewer::on_select_file(const QEvent* /*event*/) {
    // Read before the slideshow stops: stopping shows, and so re-selects, the previous row.
    const std::vector<int> rows = file_listbox->selected_rows();
    if (rows.empty()) return;
    const int row = rows.front();
    if (slideshow_running) stop_slideshow();
    current_index = row;
    update_view();
}

void LumaroViewer::on_window_resize(const QEvent* /*event*/) {
    if (current_index < 0 || filtered_image_files.empty()) return;
    if (resize_timer_id) timers_->cancel(*resize_timer_id);
    // One refit per resize gesture: a drag sends many size changes in a row.
    resize_timer_id = timers_->start_one_shot(std::chrono::milliseconds(100), [this] {
        window_wait_->call("resize refresh", [this] { update_view(); });
    });
}

}  // namespace lumaro
