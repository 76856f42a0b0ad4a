#pragma once

#include <QLayout>
#include <optional>
#include <vector>

namespace lumaro {

// Children side by side from the left, each as wide as it asks to be; a child that takes
// spare space gets the room left over. The row's minimum width holds every child at its width
// (one that takes spare space at its own minimum), so a window keeps its controls whole. A
// window system may still make a window narrower than its minimum: the row then leaves its
// children their widths in order and cuts the ones placed last, down to nothing. A child cut
// to nothing takes no focus until it has width again: Tab would otherwise land on a control
// that is not on screen, and Space press it.
class PackedRow final : public QLayout {
  public:
    PackedRow() = default;
    ~PackedRow() override;

    // `child` is placed after those added before, with `horizontal` pixels of outer spacing
    // left and right and `vertical` above and below; it keeps its natural height, centred,
    // unless it stretches vertically.
    void add(QWidget* child, int horizontal, int vertical, bool takes_spare_space = false);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

  private:
    struct Child {
        QLayoutItem* item;
        QMargins margins;
        bool takes_spare_space;
        // Its own focus policy while it is cut to nothing.
        std::optional<Qt::FocusPolicy> focus_policy_when_shown;
        int wanted_width() const;
        void follow_width(int width);
    };
    std::vector<Child> children_;
};

}  // namespace lumaro
