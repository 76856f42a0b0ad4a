#include "app/lumaro_viewer.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

#include "app/display_text.h"
#include "app/drop_down.h"
#include "app/packed_row.h"
#include "app/window_icon.h"
#include "app/window_wait.h"
#include "base/trace.h"
#include "catalogue/format_catalogue.h"
#include "pipeline/decoder_client.h"
#include "slideshow/slideshow_button.h"
#include "view/file_list_view.h"
#include "view/image_area.h"
#include "view/status_line.h"

namespace lumaro {

namespace {

QStringList to_qstrings(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& t : texts) list << QString::fromStdString(t);
    return list;
}

// Calls `handler` for each event of `kind1` or `kind2` that reaches the watched widget.
class EventHook final : public QObject {
  public:
    EventHook(QWidget* watched, QEvent::Type kind1, QEvent::Type kind2,
              std::function<void(QEvent*)> handler)
        : QObject(watched), kind1_(kind1), kind2_(kind2), handler_(std::move(handler)) {
        watched->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == kind1_ || event->type() == kind2_) handler_(event);
        return false;
    }

  private:
    QEvent::Type kind1_;
    QEvent::Type kind2_;
    std::function<void(QEvent*)> handler_;
};

QFrame* vertical_separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return line;
}

void set_colours(QWidget* widget, QPalette::ColorRole background, const char* background_colour,
                 QPalette::ColorRole text, const char* text_colour) {
    QPalette palette = widget->palette();
    palette.setColor(background, QColor(background_colour));
    palette.setColor(text, QColor(text_colour));
    widget->setPalette(palette);
}

// A click on a toolbar control leaves the keyboard where it was, on the list as a rule, so that
// the arrow keys go on stepping through the pictures; Tab still reaches every control. (A
// button holding the keyboard would pass an arrow key on to its neighbour, the filter.)
void toolbar_control(QWidget* control) { control->setFocusPolicy(Qt::TabFocus); }

// The extensions the decoder reads. Where no decoder can be started at all, every extension
// of the table: the folder's pictures are listed as usual, and each one says why it cannot be
// shown, rather than the folder looking empty.
std::set<std::string> decodable_extensions() {
    std::set<std::string> readable = decoder_extensions();
    if (readable.empty()) {
        for (const auto& row : COMMON_FORMAT_DESCRIPTIONS) readable.emplace(row.extension);
    }
    return readable;
}

}  // namespace

void LumaroViewer::set_enabled(QPushButton* button, bool enabled) {
    // Qt would hand it to the next control in the row, the filter's drop-down.
    if (!enabled && root->focusWidget() == button) file_listbox->setFocus(Qt::OtherFocusReason);
    button->setEnabled(enabled);
}

LumaroViewer::LumaroViewer(QMainWindow* root_window, Platform platform)
    : root(root_window),
      executor(platform.executor ? std::move(platform.executor)
                                 : std::make_unique<WorkerPool>(worker_threads,
                                                                [] {
                                                                    // Neighbours are prepared with
                                                                    // what the window's own
                                                                    // decoding leaves of the
                                                                    // machine.
                                                                    set_thread_decode_priority(
                                                                        DecodePriority::background);
                                                                })),
      supported_exts(supported_extensions(decodable_extensions())),
      format_masks(lumaro::format_masks(supported_exts)),
      filter_var(QString::fromStdString(format_masks.front())),
      delay_options{"2 Seconds", "3 Seconds", "4 Seconds", "5 Seconds", "6 Seconds"},
      delay_var(delay_options.at(1)),
      chooser_(platform.chooser ? std::move(platform.chooser) : make_qt_folder_chooser()),
      timers_(platform.timers ? std::move(platform.timers) : make_qt_timer_service()),
      window_wait_(std::make_unique<WindowWait>(root)) {
    root->setWindowTitle("Lumaro Viewer");
    root->resize(1100, 650);
    // The About window and the folder chooser show it too: a window without an icon of its
    // own shows its parent's.
    root->setWindowIcon(window_icon());
    build_widgets();
}

LumaroViewer::~LumaroViewer() {
    // A worker waiting on its decoder is released as soon as the decoder is gone, so the
    // pool's threads end at once instead of when their pictures are done.
    stop_all_decoders();
    executor.reset();
    allow_decoders_again();
}

void LumaroViewer::build_widgets() {
    // The widgets live on the main window's central surface; the main window itself is what
    // the desktop (and a screen reader) knows as the application's window.
    auto* surface = new QWidget(root);
    root->setCentralWidget(surface);
    auto* window = new QVBoxLayout(surface);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(0);

    // Toolbar row: 10 px from the window's sides, 5 px from its top. Its controls set the
    // window's minimum width, the path field with the least room it can show; the list and the
    // image area need less.
    auto* top_frame = new PackedRow;
    top_frame->setContentsMargins(10, 5, 10, 5);
    window->addLayout(top_frame);

    auto* open_btn = new QPushButton("Open Folder", surface);
    toolbar_control(open_btn);
    top_frame->add(open_btn, 5, 0);

    prev_btn = new QPushButton("◄ Previous", surface);
    prev_btn->setEnabled(false);
    toolbar_control(prev_btn);
    top_frame->add(prev_btn, 5, 0);

    next_btn = new QPushButton("Next ►", surface);
    next_btn->setEnabled(false);
    toolbar_control(next_btn);
    top_frame->add(next_btn, 5, 0);

    top_frame->add(vertical_separator(surface), 8, 2);

    format_dropdown = new DropDown(22, surface);
    format_dropdown->addItems(to_qstrings(format_masks));
    // Qt's bridge to the Linux accessibility bus names a drop-down after its current entry;
    // what it chooses travels as the description there, and as the name elsewhere.
    format_dropdown->setAccessibleName("Format filter");
    format_dropdown->setAccessibleDescription("Format filter");
    filter_var.bind([this](const QString& text) { format_dropdown->setCurrentText(text); });
    toolbar_control(format_dropdown);
    top_frame->add(format_dropdown, 5, 0);

    top_frame->add(vertical_separator(surface), 8, 2);

    slideshow_btn = new SlideshowButton("▶ Play Slideshow", surface);
    slideshow_btn->setEnabled(false);
    toolbar_control(slideshow_btn);
    top_frame->add(slideshow_btn, 5, 0);

    delay_dropdown = new DropDown(11, surface);
    delay_dropdown->addItems(delay_options);
    delay_dropdown->setAccessibleName("Slideshow delay");
    delay_dropdown->setAccessibleDescription("Slideshow delay");
    delay_var.bind([this](const QString& text) { delay_dropdown->setCurrentText(text); });
    toolbar_control(delay_dropdown);
    top_frame->add(delay_dropdown, 5, 0);

    auto* about_btn = new QPushButton("About", surface);
    toolbar_control(about_btn);
    top_frame->add(about_btn, 5, 0);

    top_frame->add(vertical_separator(surface), 8, 2);

    path_entry = new QLineEdit(surface);
    path_entry->setReadOnly(true);
    path_entry->setAccessibleName("Folder path");
    set_colours(path_entry, QPalette::Base, "#ffffff", QPalette::Text, "#333333");
    path_var.bind([this](const QString& text) {
        path_entry->setText(text);
        // Keep the end of a long path in view: it names the folder.
        path_entry->end(false);
    });
    top_frame->add(path_entry, 5, 0, true);

    // The status line keeps its height at the bottom; in a low window the main area
    // gives up height first. Between its border, on the line's outer edge, and the text:
    // 10 px at either side and 3 above and below.
    status_bar = new StatusLine("No folder loaded", 10, 3, surface);
    status_bar->setTextFormat(Qt::PlainText);
    status_bar->setWordWrap(false);
    status_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_bar->setFont(QFont("Helvetica", 9, QFont::Bold));
    status_bar->setAutoFillBackground(true);
    set_colours(status_bar, QPalette::Window, "#f0f0f0", QPalette::WindowText, "#222222");
    // Ignored width: a long status text is cut at the right instead of widening the window.
    status_bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // One line of its own font, whatever the text: a character that comes from a taller
    // fallback font (a symbol, a script Helvetica lacks) would otherwise make the line taller
    // and the picture area lower, and every picture would be fitted and cached anew.
    status_bar->setFixedHeight(status_bar->fontMetrics().height() + 2 * (StatusLine::border + 3));
    // Its accessible name is its text, so a screen reader reads the status itself.
    status_bar->setAccessibleDescription("Status line");

    auto* main_frame = new QHBoxLayout;
    main_frame->setContentsMargins(10, 5, 10, 5);
    main_frame->setSpacing(0);
    window->addLayout(main_frame, 1);
    window->addWidget(status_bar);

    file_listbox = new FileListView(surface);
    file_listbox->setFixedWidth(200);
    file_listbox->setAccessibleName("Picture files");
    auto* list_frame = new QHBoxLayout;
    list_frame->setContentsMargins(0, 0, 10, 0);
    list_frame->addWidget(file_listbox);
    main_frame->addLayout(list_frame);

    image_label = new QLabel(surface);
    show_text(image_label, "No folder selected");
    image_label->setTextFormat(Qt::PlainText);
    image_label->setAlignment(Qt::AlignCenter);
    image_label->setWordWrap(true);
    image_label->setAutoFillBackground(true);
    set_colours(image_label, QPalette::Window, "#1e1e1e", QPalette::WindowText, "#ffffff");
    // The picture is fitted to the area, never the area to the picture.
    image_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    image_label->setMinimumSize(0, 0);
    main_frame->addWidget(image_label, 1);
    LUMARO_TRACE_PAINTS(image_label);

    WindowWait& wait = *window_wait_;
    wait.connect_control(open_btn, &QPushButton::clicked, "open_folder", [this] {
        // A folder that was listed gives its list the keyboard, so that the arrow keys step
        // through it at once.
        QObject listing;
        bool listed = false;
        QObject::connect(file_listbox->model(), &QAbstractItemModel::modelReset, &listing,
                         [&listed] { listed = true; });
        open_folder();
        if (listed) file_listbox->setFocus(Qt::OtherFocusReason);
    });
    wait.connect_control(prev_btn, &QPushButton::clicked, "show_prev", [this] { show_prev(); });
    wait.connect_control(next_btn, &QPushButton::clicked, "show_next", [this] { show_next(); });
    wait.connect_control(
        format_dropdown, &QComboBox::activated, "on_filter_change",
        [this](int picked) {
            filter_var.set(format_dropdown->itemText(picked));
            on_filter_change(picked);
        },
        [this] { format_dropdown->setCurrentText(filter_var.get()); });
    wait.connect_control(slideshow_btn, &QPushButton::clicked, "toggle_slideshow",
                         [this] { toggle_slideshow(); });
    wait.connect_control(
        delay_dropdown, &QComboBox::activated, "delay pick",
        [this](int picked) { delay_var.set(delay_dropdown->itemText(picked)); },
        [this] { delay_dropdown->setCurrentText(delay_var.get()); });
    wait.connect_control(about_btn, &QPushButton::clicked, "show_about", [this] { show_about(); });
    file_listbox->on_user_selection = [this] {
        window_wait_->control(
            "on_select_file", [this] { on_select_file(nullptr); },
            [this] {
                // Selected from outside while held: the row of the picture on show comes back.
                if (current_index >= 0) file_listbox->select_row(static_cast<int>(current_index));
            });
    };
    new EventHook(image_label, QEvent::Resize, QEvent::Move, [this](QEvent*) {
        // The area has its new size at once; the viewer refits the picture in its turn.
        window_wait_->call("on_window_resize", [this] { on_window_resize(nullptr); });
    });
}

}  // namespace lumaro
