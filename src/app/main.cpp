#include <QApplication>
#include <QStyleFactory>
#include <QTimer>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>

#include "app/lumaro_viewer.h"
#include "pipeline/decoder_client.h"

namespace {

// Without a display Qt prints a page about platform plugins and aborts; say it in one line.
void quiet_start_messages(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        std::fputs("lumaro-viewer: a graphical session is needed; no display could be opened.\n",
                   stderr);
        std::_Exit(1);
    }
}

}  // namespace

int main(int, char** argv) {
    // The program takes no arguments: Qt gets the program name alone.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};

    // While Qt starts it looks in the session's runtime folder for the file that marks a
    // Flatpak sandbox and, where the session names no such folder (sudo, ssh, a minimal
    // session), first makes itself one under the temporary folder. The program writes nothing,
    // folders included, and keeps nothing temporary: its temporary folder is one in which
    // nothing can be made.
    qputenv("TMPDIR", "/dev/null");

    qInstallMessageHandler(quiet_start_messages);
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(nullptr);
    // One look on every desktop; the slideshow button fills its face inside Fusion's frame.
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    QMainWindow root;
    lumaro::LumaroViewer app(&root);
    root.show();
    // Once the window is up, the window's decoder starts, so the first picture does not wait
    // for a process and its libraries.
    QTimer::singleShot(0, &root, [] { lumaro::start_thread_decoder(); });
    return QApplication::exec();
}
