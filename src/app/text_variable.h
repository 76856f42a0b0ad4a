#pragma once

#include <QString>

#include <functional>
#include <utility>

namespace lumaro {

// A text value shared by one control and the operations: the control shows it, a pick in
// the control sets it, operations read it.
class TextVariable {
public:
    explicit TextVariable(QString value = {}) : value_(std::move(value)) {}

    const QString& get() const { return value_; }

    void set(QString value) {
        value_ = std::move(value);
        if (bound_) bound_(value_);
    }

    // `show` is called with each new value, and once now.
    void bind(std::function<void(const QString&)> show) {
        bound_ = std::move(show);
        bound_(value_);
    }

private:
    QString value_;
    std::function<void(const QString&)> bound_;
};

}  // namespace lumaro
