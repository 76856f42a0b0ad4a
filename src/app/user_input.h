#pragma once

#include <QEvent>

namespace lumaro {

// What the window system tells a window about the window itself: it is to be painted, it was
// uncovered, resized, moved, shown, hidden, activated, asked to close, put on another screen.
// Nothing the viewer does depends on it, and the window must have it to stay whole.
inline bool window_housekeeping(QEvent::Type type) {
    switch (type) {
        case QEvent::Expose:
        case QEvent::Paint:
        case QEvent::UpdateRequest:
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::WindowStateChange:
        case QEvent::Close:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::PlatformSurface:
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::FocusAboutToChange:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::ActivationChange:
        case QEvent::ApplicationStateChange:
        case QEvent::ScreenChangeInternal:
        case QEvent::ThemeChange:
        case QEvent::ApplicationPaletteChange:
        case QEvent::PaletteChange:
        case QEvent::ApplicationFontChange:
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::LocaleChange:
        case QEvent::KeyboardLayoutChange:
        case QEvent::OrientationChange:
            return true;
        default:
            return false;
    }
}

// What the user does to a window: every input event (pointer, keys, wheel, touch, a context
// menu), and whatever else the window system sends that is not the window's housekeeping
// (a drag, a drop). The window's wait holds it, and a window above the main one keeps it away.
inline bool from_the_user(const QEvent* event) {
    return event->isInputEvent() || (event->spontaneous() && !window_housekeeping(event->type()));
}

}  // namespace lumaro
