#pragma once

#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace lumaro {

// The About window, not yet shown, with one row for each of `extensions`. A new window each
// time: it deletes itself when closed, and nothing of it stays with its parent.
QDialog* make_about_window(QWidget* parent, const std::vector<std::string>& extensions);

}  // namespace lumaro
