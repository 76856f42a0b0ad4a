#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStringList>

#include <functional>
#include <vector>

namespace lumaro {

// The rows of the file list: one base name per picture. A plain model with uniform rows
// keeps folders of 100,000 pictures quick to fill and to scroll.
class FileListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void set_names(QStringList names);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QStringList names_;
};

// A single-selection list that tells the user's selections apart from the program's own:
// `on_user_selection` runs for a click or a key that selects a row (a click on the row
// already selected included), never for select_row() or set_names().
class FileListView final : public QListView {
public:
    explicit FileListView(QWidget* parent = nullptr);

    void set_names(QStringList names);
    // Clears the selection, selects `row` and scrolls it into view.
    void select_row(int row);
    std::vector<int> selected_rows() const;
    int row_count() const;

    std::function<void()> on_user_selection;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void notify_user_selection();

    FileListModel* model_;
    bool programmatic_ = false;
};

}  // namespace lumaro
