// The timed, wrapping slideshow.

#include <QComboBox>
#include <QPushButton>
#include <QStyle>

#include "app/lumaro_viewer.h"
#include "app/window_wait.h"
#include "base/trace.h"

namespace lumaro {

namespace {

// Text and background change together, and nothing else: the button keeps the frame of its
// neighbours and a size that follows its text. The button paints its face in the palette's
// colour as it is (see SlideshowButton). Both backgrounds are light whatever the desktop's
// colours, so the text takes the colours of the style's own light palette, to which they
// belong, instead of the desktop's, which may be light text for dark buttons.
void set_button_look(QPushButton* button, const char* text, const char* background) {
    button->setText(QString::fromUtf8(text));
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, QColor(background));
    const QPalette light = button->style()->standardPalette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::ButtonText, light.color(group, QPalette::ButtonText));
    }
    button->setPalette(palette);
}

}  // namespace

void LumaroViewer::toggle_slideshow() {
    if (slideshow_running) {
        stop_slideshow();
    } else {
        start_slideshow();
    }
}

void LumaroViewer::start_slideshow() {
    if (filtered_image_files.empty()) return;
    slideshow_running = true;
    set_button_look(slideshow_btn, "⏸ Stop Slideshow", "#ffcccc");
    advance_slideshow();
}

void LumaroViewer::stop_slideshow() {
    slideshow_running = false;
    if (slideshow_timer_id) {
        timers_->cancel(*slideshow_timer_id);
        slideshow_timer_id.reset();
    }
    set_button_look(slideshow_btn, "▶ Play Slideshow", "#f0f0f0");
    if (!filtered_image_files.empty() && current_index >= 0) update_view();
}

void LumaroViewer::advance_slideshow() {
    if (!slideshow_running) return;
    const auto last = static_cast<std::ptrdiff_t>(filtered_image_files.size()) - 1;
    current_index = current_index < last ? current_index + 1 : 0;
    update_view();

    // "3 Seconds" -> 3000 ms; read at every tick, so a new choice applies from the next one.
    const QString delay = delay_var.get();
    const int seconds = delay.left(delay.indexOf(' ')).toInt();
    // Marked before the timer takes its own start, so that the marks never shorten its delay.
    LUMARO_TRACE_POINT(TICK_ARMED);
    slideshow_timer_id = timers_->start_one_shot(std::chrono::milliseconds(seconds * 1000), [this] {
        window_wait_->call("advance_slideshow", [this] {
            LUMARO_TRACE_POINT(TICK_FIRED);
            advance_slideshow();
        });
    });
}

}  // namespace lumaro
