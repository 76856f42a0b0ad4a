/*
 * Lays out toolbar children from left to right and keeps keyboard focus off those squeezed out of
 * sight. The size queries add up the children's hints or minimums, spacing included, for the
 * enclosing layout, which then passes a rectangle to setGeometry. That pass shares out spare
 * width, trims what does not fit and tells each child its final width, from which its focus policy
 * follows.
 */
#include "app/packed_row.h"

#include <QWidget>
#include <algorithm>

namespace lumaro {

// The row owns its layout items, not the widgets in them: deleting a QWidgetItem leaves its widget
// alone. The loop ends when takeAt returns null for an empty row.
PackedRow::~PackedRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

int PackedRow::Child::wanted_width() const {
    return item->sizeHint().width() + margins.left() + margins.right();
}

// The saved policy doubles as the mark that the child is cut. Repeated layouts at zero width
// therefore do not overwrite it with NoFocus, and the first positive width restores it once.
void PackedRow::Child::follow_width(int width) {
    QWidget* widget = item->widget();
    if (widget == nullptr) return;
    if (width == 0 && !focus_policy_when_shown) {
        focus_policy_when_shown = widget->focusPolicy();
        widget->setFocusPolicy(Qt::NoFocus);
        // A new focus policy does not take the keyboard from a widget that already holds it.
        if (widget->window()->focusWidget() == widget) widget->clearFocus();
    } else if (width > 0 && focus_policy_when_shown) {
        widget->setFocusPolicy(*focus_policy_when_shown);
        focus_policy_when_shown.reset();
    }
}

void PackedRow::add(QWidget* child, int horizontal, int vertical, bool takes_spare_space) {
    addChildWidget(child);
    children_.push_back({new QWidgetItem(child),
                         QMargins(horizontal, vertical, horizontal, vertical), takes_spare_space,
                         std::nullopt});
    invalidate();
}

void PackedRow::addItem(QLayoutItem* item) {
    children_.push_back({item, {}, false, std::nullopt});
    invalidate();
}

int PackedRow::count() const { return static_cast<int>(children_.size()); }

QLayoutItem* PackedRow::itemAt(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return children_[static_cast<std::size_t>(index)].item;
}

// Ownership of the item passes to the caller.
QLayoutItem* PackedRow::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = children_[static_cast<std::size_t>(index)].item;
    children_.erase(children_.begin() + index);
    invalidate();
    return item;
}

QSize PackedRow::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const Child& child : children_) {
        width += child.wanted_width();
        height = std::max(
            height, child.item->sizeHint().height() + child.margins.top() + child.margins.bottom());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

QSize PackedRow::minimumSize() const {
    int width = 0;
    int height = 0;
    for (const Child& child : children_) {
        // Only a child that takes spare space may shrink below its size hint here.
        width += child.takes_spare_space ? child.item->minimumSize().width() +
                                               child.margins.left() + child.margins.right()
                                         : child.wanted_width();
        height = std::max(height, child.item->minimumSize().height() + child.margins.top() +
                                      child.margins.bottom());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

Qt::Orientations PackedRow::expandingDirections() const {
    for (const Child& child : children_) {
        if (child.takes_spare_space) return Qt::Horizontal;
    }
    return {};
}

void PackedRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());

    int wanted = 0;
    int takers = 0;
    for (const Child& child : children_) {
        wanted += child.wanted_width();
        if (child.takes_spare_space) ++takers;
    }
    int spare = takers > 0 ? std::max(0, inner.width() - wanted) : 0;
    int room = inner.width();
    int x = inner.left();
    for (Child& child : children_) {
        int strip = child.wanted_width();
        if (child.takes_spare_space) {
            // Dividing what is left by the takers still to come loses no pixel to rounding: 100
            // spare pixels among three takers become 33, 33 and 34.
            const int share = spare / takers--;
            strip += share;
            spare -= share;
        }
        // With 30 pixels of room, a child wanting 50 plus 5 either side gets a strip of 30 and a
        // width of 20. Once the room is used up, later children get zero.
        strip = std::clamp(strip, 0, std::max(0, room));
        // The spacing gives way before the child does, and a child cut to nothing has no width.
        const int left = std::min(child.margins.left(), strip);
        const int width = std::max(0, strip - child.margins.left() - child.margins.right());
        child.item->setGeometry(
            QRect(x + left, inner.top() + child.margins.top(), width,
                  inner.height() - child.margins.top() - child.margins.bottom()));
        child.follow_width(width);
        x += strip;
        room -= strip;
    }
}

}  // namespace lumaro
