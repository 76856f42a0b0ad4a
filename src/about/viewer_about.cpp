// The About window and its table of supported formats.

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTreeWidget>
#include <QWindow>

#include "app/lumaro_viewer.h"
#include "catalogue/format_catalogue.h"

namespace lumaro {

namespace {

QLabel* header_label(const QString& text, QWidget* parent, int points, QFont::Weight weight,
                     bool italic = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font("Helvetica", points, weight);
    font.setItalic(italic);
    label->setFont(font);
    return label;
}

// Keeps the pointer and the keyboard away from the main window for as long as it lives, as an
// application-modal window would, and raises its owner when the main window is clicked.
// Modality itself will not do: Qt drops the window manager's close request (WM_DELETE_WINDOW)
// to a window that a modal one blocks, window-modal or application-modal, and the main
// window's close control must end the program while the About window is open.
class MainWindowInputGrab final : public QObject {
public:
    MainWindowInputGrab(QWidget* main_window, QWidget* owner)
        : QObject(owner), main_window_(main_window), owner_(owner) {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!is_input(event->type()) || !in_main_window(receiver)) return false;
        if (event->type() == QEvent::MouseButtonPress) {
            owner_->raise();
            owner_->activateWindow();
        }
        return true;
    }

private:
    static bool is_input(QEvent::Type type) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::Enter:
        case QEvent::HoverEnter:
        case QEvent::HoverMove:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
        }
    }

    // The main window's own surface, where the window system delivers its input, and every
    // widget inside it.
    bool in_main_window(QObject* receiver) const {
        if (receiver->isWindowType()) return receiver == main_window_->windowHandle();
        if (!receiver->isWidgetType()) return false;
        return static_cast<QWidget*>(receiver)->window() == main_window_;
    }

    QWidget* main_window_;
    QWidget* owner_;
};

}  // namespace

void LumaroViewer::show_about() {
    // A new window each time; closing it destroys it and nothing of it stays with the viewer.
    auto* about_win = new QDialog(root);
    about_win->setAttribute(Qt::WA_DeleteOnClose);
    about_win->setWindowTitle("About Lumaro Viewer");
    about_win->resize(620, 450);
    // The main window takes no input until this one is gone; its close control still works.
    new MainWindowInputGrab(root, about_win);

    auto* column = new QVBoxLayout(about_win);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header_frame = new QVBoxLayout;
    header_frame->setContentsMargins(15, 10, 15, 10);
    header_frame->setSpacing(0);
    header_frame->addWidget(
        header_label("Orvane - Lumaro Viewer 1.4", about_win, 11, QFont::Bold), 0, Qt::AlignLeft);
    auto* credit = header_label("Coded in C++, programmed with an AI coding assistant", about_win,
                                10, QFont::Normal, true);
    QPalette palette = credit->palette();
    palette.setColor(QPalette::WindowText, QColor("#555555"));
    credit->setPalette(palette);
    header_frame->addSpacing(2);
    header_frame->addWidget(credit, 0, Qt::AlignLeft);
    header_frame->addSpacing(10);
    header_frame->addWidget(header_label("Supported Common File Formats Reference:", about_win, 9,
                                         QFont::Bold),
                            0, Qt::AlignLeft);
    column->addLayout(header_frame);

    auto* table_frame = new QHBoxLayout;
    table_frame->setContentsMargins(15, 5, 15, 5);
    auto* tree = new QTreeWidget(about_win);
    tree->setColumnCount(2);
    tree->setHeaderLabels({"Extension / Mask", "Format Description"});
    tree->setRootIsDecorated(false);
    tree->header()->setStretchLastSection(false);
    tree->setColumnWidth(0, 130);
    tree->setColumnWidth(1, 430);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setAccessibleName("Supported formats");
    for (const auto& ext : supported_exts) {
        const QString mask = QString::fromStdString("*" + ext);
        const QString desc = QString::fromUtf8(format_description(ext).data(),
                                               static_cast<qsizetype>(format_description(ext).size()));
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{mask, desc}));
    }
    table_frame->addWidget(tree);
    column->addLayout(table_frame, 1);

    auto* close = new QPushButton("Close", about_win);
    close->setFixedWidth(close->fontMetrics().averageCharWidth() * 10 +
                         2 * close->style()->pixelMetric(QStyle::PM_ButtonMargin));
    QObject::connect(close, &QPushButton::clicked, about_win, &QDialog::close);
    column->addSpacing(10);
    column->addWidget(close, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    about_win->show();
}

}  // namespace lumaro
