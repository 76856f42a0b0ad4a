// Opening the About window over the viewer.

#include <QDialog>
#include <QMainWindow>

#include "about/about_window.h"
#include "app/input_grab.h"
#include "app/lumaro_viewer.h"

namespace lumaro {

void LumaroViewer::show_about() {
    QDialog* about_win = make_about_window(root, supported_exts);
    // The main window takes no input until this one is gone; its close control still works.
    new MainWindowInputGrab(root, about_win);
    about_win->show();
}

}  // namespace lumaro
