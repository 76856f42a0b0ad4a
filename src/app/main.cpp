#include <QApplication>
#include <QStyleFactory>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>

#include "app/after_first_paint.h"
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
    // The window's decoder starts first: its libraries load while Qt starts, and it tells the
    // viewer which formats it reads before the window is built.
    lumaro::start_thread_decoder();

    // The program takes no arguments: Qt gets the program name alone.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};

    qInstallMessageHandler(quiet_start_messages);
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(nullptr);
    // One look on every desktop; the slideshow button fills its face inside Fusion's frame.
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    QMainWindow root;
    lumaro::LumaroViewer app(&root);
    root.show();
    // The decoders that prepare the neighbours start once the window has been painted, one on
    // each worker: nothing competes with the first paint, and the first neighbours do not wait
    // for a process and its libraries.
    new lumaro::AfterFirstPaint(&root, [&app] {
        for (int worker = 0; worker < 2; ++worker) app.executor->submit([] { lumaro::start_thread_decoder(); });
    });
    return QApplication::exec();
}
