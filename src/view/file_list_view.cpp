/*
 * Shows a list of names and reports selections the user makes. The view owns a flat string model
 * and listens to its selection model; a flag raised around the program's own changes silences the
 * callback. Mouse presses add the one case the selection signal misses.
 */
#include "view/file_list_view.h"

#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

namespace lumaro {

void FileListModel::set_names(QStringList names) {
    beginResetModel();
    names_ = std::move(names);
    endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // The rows belong to the invalid root index; a valid parent is a row, and rows have no
    // children.
    return parent.isValid() ? 0 : static_cast<int>(names_.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= names_.size()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
        return names_.at(index.row());
    }
    return {};
}

FileListView::FileListView(QWidget* parent) : QListView(parent), model_(new FileListModel(this)) {
    setModel(model_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Connected after setModel(), which gives the view a new selection model; a connection to an
    // earlier one would miss the changes.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!programmatic_) notify_user_selection();
    });
}

void FileListView::set_names(QStringList names) {
    // The signal is delivered directly, within the call that causes it, so the flag need only stay
    // up until that call returns.
    programmatic_ = true;
    model_->set_names(std::move(names));
    programmatic_ = false;
}

void FileListView::select_row(int row) {
    programmatic_ = true;
    const QModelIndex index = model_->index(row);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    scrollTo(index);
    programmatic_ = false;
}

std::vector<int> FileListView::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    // Qt promises no order for selectedRows().
    std::sort(rows.begin(), rows.end());
    return rows;
}

int FileListView::row_count() const { return model_->rowCount(); }

void FileListView::mousePressEvent(QMouseEvent* event) {
    // A press on the row already selected changes no selection, so no selectionChanged
    // comes; the user still chose that row.
    const QModelIndex hit = indexAt(event->position().toPoint());
    // Read before the base class handles the press: afterwards a newly selected row would also
    // look reselected, and the callback would run twice.
    const bool reselect = hit.isValid() && selectionModel()->isSelected(hit) &&
                          event->button() == Qt::LeftButton;
    QListView::mousePressEvent(event);
    if (reselect) notify_user_selection();
}

void FileListView::notify_user_selection() {
    if (on_user_selection) on_user_selection();
}

}  // namespace lumaro
