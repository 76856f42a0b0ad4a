// The About window and its table of supported formats.

#include <QBoxLayout>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "about/about_window.h"
#include "catalogue/format_catalogue.h"

namespace lumaro {

namespace {

// Plain text is set because a QLabel otherwise guesses whether its text is rich text. The label
// belongs to `parent`; the caller still has to place it in a layout.
QLabel* header_label(const QString& text, QWidget* parent, int points, QFont::Weight weight,
                     bool italic = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font("Helvetica", points, weight);
    font.setItalic(italic);
    label->setFont(font);
    return label;
}

}  // namespace

// Builds one column from top to bottom: headings, table, button. Each widget is a child of the
// dialog and the inner layouts join `column`, so deleting the dialog frees them all. The caller
// shows it. An empty `extensions` leaves just the table's column titles.
QDialog* make_about_window(QWidget* parent, const std::vector<std::string>& extensions) {
    // A new window each time; closing it destroys it and nothing of it stays with the viewer.
    auto* about_win = new QDialog(parent);
    about_win->setAttribute(Qt::WA_DeleteOnClose);
    about_win->setWindowTitle("About Lumaro Viewer");
    about_win->resize(620, 450);

    // No margins or spacing here: each section sets its own, and the gaps are added by hand.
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
    // Its grey reads on a light background. The desktop's may be dark, so the line brings the
    // light one of the style's own palette with it.
    QPalette palette = credit->palette();
    palette.setColor(QPalette::WindowText, QColor("#555555"));
    palette.setColor(QPalette::Window, credit->style()->standardPalette().color(QPalette::Window));
    credit->setPalette(palette);
    // A label doesn't fill its background by default, so without this the Window colour set above
    // would not show.
    credit->setAutoFillBackground(true);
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
    // The rows have no children, so the space for expand arrows goes.
    tree->setRootIsDecorated(false);
    // A tree stretches its last column by default, which would override the 430 below. The columns
    // take 130 + 430 = 560 of the 590 pixels that the 620 wide window leaves between its side
    // margins; the rest is for the scroll bar and frame.
    tree->header()->setStretchLastSection(false);
    tree->setColumnWidth(0, 130);
    tree->setColumnWidth(1, 430);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setAccessibleName("Supported formats");
    // Rows keep the order of `extensions`, duplicates included; ".png" shows as "*.png".
    for (const auto& ext : extensions) {
        const QString mask = QString::fromStdString("*" + ext);
        const QString desc = QString::fromUtf8(format_description(ext).data(),
                                               static_cast<qsizetype>(format_description(ext).size()));
        // The item is made without a parent; the tree takes ownership here.
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{mask, desc}));
    }
    table_frame->addWidget(tree);
    // The only stretch in the column, so the table takes the extra height when the window grows.
    column->addLayout(table_frame, 1);

    auto* close = new QPushButton("Close", about_win);
    // Follows font and style: with 7 pixel characters and a margin of 5, 10 * 7 + 2 * 5 = 80
    // pixels.
    close->setFixedWidth(close->fontMetrics().averageCharWidth() * 10 +
                         2 * close->style()->pixelMetric(QStyle::PM_ButtonMargin));
    QObject::connect(close, &QPushButton::clicked, about_win, &QDialog::close);
    column->addSpacing(10);
    column->addWidget(close, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    return about_win;
}

}  // namespace lumaro
