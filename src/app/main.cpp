#include <QApplication>
#include <QStyleFactory>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <vector>

#include "app/after_first_paint.h"
#include "app/lumaro_viewer.h"
#include "pipeline/decoder_client.h"
#include "pipeline/decoder_service.h"

namespace {

// While the application starts, Qt's words about the window system are held back: they are
// printed only if it cannot start, followed by one line of ours on what to do about it.
std::vector<QString>& start_messages() {
    static std::vector<QString> messages;
    return messages;
}

// What the user can do, read from what Qt said: a platform plugin it could not find (Wayland's
// is a package of its own), a display or a Wayland session it could not connect to.
const char* advice(const QString& said) {
    if (said.contains(QLatin1String("Could not find the Qt platform plugin \"wayland\""))) {
        return "lumaro-viewer: install the package qt6-wayland for Wayland, or unset "
               "QT_QPA_PLATFORM to let Qt use another window system.\n";
    }
    if (said.contains(QLatin1String("Could not find the Qt platform plugin"))) {
        return "lumaro-viewer: unset QT_QPA_PLATFORM, or set it to one of the available "
               "platform plugins named above.\n";
    }
    if (said.contains(QLatin1String("platform plugin \"wayland\" in"))) {
        return "lumaro-viewer: no Wayland session could be reached; unset QT_QPA_PLATFORM to let "
               "Qt use another window system.\n";
    }
    if (said.contains(QLatin1String("connect to display"), Qt::CaseInsensitive)) {
        return "lumaro-viewer: a graphical session is needed; no display could be opened.\n";
    }
    return "lumaro-viewer: no window system could be reached through the platform plugins "
           "named above.\n";
}

void hold_start_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString category = QString::fromUtf8(context.category != nullptr ? context.category : "");
    start_messages().push_back(category.isEmpty() || category == QLatin1String("default")
                                   ? message
                                   : category + QLatin1String(": ") + message);
    if (type == QtFatalMsg) {
        QString said;
        for (const QString& line : start_messages()) said += line + QLatin1Char('\n');
        std::fputs(said.toLocal8Bit().constData(), stderr);
        std::fputs(advice(said), stderr);
        std::_Exit(1);
    }
}

}  // namespace

int main(int, char** argv) {
    // Owns every decoder and their watch; it outlives the window, and on the way out ends the
    // decoders and joins the watch.
    lumaro::DecoderService decoders;
    // The window's decoder starts first: its libraries load while Qt starts, and it tells the
    // viewer which formats it reads before the window is built.
    lumaro::start_thread_decoder();

    // The program takes no arguments: Qt gets the program name alone.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};

    // While Qt starts it looks in the session's runtime folder for the file that marks a
    // Flatpak sandbox and, where the session names no such folder (sudo, ssh, a minimal
    // session), first makes itself one under the temporary folder. The program writes nothing,
    // folders included, and keeps nothing temporary: its temporary folder is one in which
    // nothing can be made.
    qputenv("TMPDIR", "/dev/null");

    qInstallMessageHandler(hold_start_messages);
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(nullptr);
    start_messages().clear();
    // One look on every desktop; the slideshow button fills its face inside Fusion's frame.
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    QMainWindow root;
    lumaro::LumaroViewer app(&root);
    root.show();
    // The decoders that prepare the neighbours start once the window has been painted, one on
    // each worker: nothing competes with the first paint, and the first neighbours do not wait
    // for a process and its libraries. Each task waits for the others, so that no worker takes
    // two of them while another takes none.
    new lumaro::AfterFirstPaint(&root, [&app] {
        constexpr auto workers = lumaro::LumaroViewer::worker_threads;
        const auto all_started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers));
        for (std::size_t worker = 0; worker < workers; ++worker) {
            app.executor->submit([all_started] {
                lumaro::start_thread_decoder();
                all_started->arrive_and_wait();
            });
        }
    });
    return QApplication::exec();
}
