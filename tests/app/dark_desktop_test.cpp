#include <QDialog>
#include <QStyle>

#include <algorithm>
#include <cmath>

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// Contrast of two colours as WCAG 2 measures it, from 1 (none) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop, as a colour scheme such as qt6ct's "darker" gives one: light text on dark
// windows, buttons and fields.
QPalette dark_palette() {
    QPalette p(QColor("#fcfcfc"), QColor("#31363b"), QColor("#4d545b"), QColor("#1b1e20"),
               QColor("#2c3034"), QColor("#fcfcfc"), QColor("#fcfcfc"), QColor("#232629"),
               QColor("#31363b"));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#6e7175"));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#6e7175"));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor("#6e7175"));
    return p;
}

// Put in place before the viewer is built, and taken away after it has gone.
struct DarkApplicationPalette {
    DarkApplicationPalette() : before(QApplication::palette()) {
        QApplication::setPalette(dark_palette());
    }
    ~DarkApplicationPalette() { QApplication::setPalette(before); }
    QPalette before;
};

class DarkDesktop : private DarkApplicationPalette, public ViewerTest {
protected:
    void open_pictures(int count) {
        for (int i = 0; i < count; ++i) folder.add("sample.png", std::to_string(i) + ".png");
        open(folder.path());
    }
    TempFolder folder;
};

// Where the program fixes a colour, the one that goes with it reads on it (4.5 : 1, what text
// of this size needs) in an active and an inactive window, whatever the desktop's colours.
TEST_F(DarkDesktop, EveryFixedColourHasAPartnerThatReadsOnIt) {
    ASSERT_LT(contrast(QColor("#fcfcfc"), QColor("#f0f0f0")), 1.2);  // the fault it would be
    open_pictures(2);
    viewer->show_about();
    QApplication::processEvents();
    QLabel* credit = nullptr;
    for (auto* label : root->findChild<QDialog*>()->findChildren<QLabel*>()) {
        if (label->palette().color(QPalette::WindowText) == QColor("#555555")) credit = label;
    }
    ASSERT_NE(credit, nullptr);

    struct Pair {
        const char* what;
        std::function<void()> setup;
        QWidget* widget;
        QPalette::ColorRole background;
        QPalette::ColorRole text;
    };
    const std::vector<Pair> pairs{
        {"stopped slideshow button", [this] { viewer->stop_slideshow(); }, viewer->slideshow_btn,
         QPalette::Button, QPalette::ButtonText},
        {"running slideshow button", [this] { viewer->start_slideshow(); }, viewer->slideshow_btn,
         QPalette::Button, QPalette::ButtonText},
        {"path field", {}, viewer->path_entry, QPalette::Base, QPalette::Text},
        {"status line", {}, viewer->status_bar, QPalette::Window, QPalette::WindowText},
        {"image area", {}, viewer->image_label, QPalette::Window, QPalette::WindowText},
        {"About's credit line", {}, credit, QPalette::Window, QPalette::WindowText},
    };
    for (const Pair& pair : pairs) {
        if (pair.setup) pair.setup();
        const QPalette& palette = pair.widget->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_GE(contrast(palette.color(group, pair.background),
                               palette.color(group, pair.text)),
                      4.5)
                << pair.what << " " << group;
        }
    }
    viewer->stop_slideshow();
}

// What is painted, not only what the palette says: the button's text, at its strongest pixel,
// against the face around it, in both looks; disabled, the stopped look still shows its text.
TEST_F(DarkDesktop, TheSlideshowButtonsTextReadsOnScreen) {
    open_pictures(2);
    auto strongest = [](QWidget* button) {
        const QImage shot = button->grab().toImage();
        const QColor face = shot.pixelColor(3, shot.height() / 2);
        double best = 1;
        for (int y = 4; y < shot.height() - 4; ++y) {
            for (int x = 4; x < shot.width() - 4; ++x) {
                best = std::max(best, contrast(face, shot.pixelColor(x, y)));
            }
        }
        return best;
    };
    viewer->start_slideshow();
    EXPECT_GE(strongest(viewer->slideshow_btn), 4.5) << "running";
    viewer->stop_slideshow();
    EXPECT_GE(strongest(viewer->slideshow_btn), 4.5) << "stopped";
    viewer->slideshow_btn->setEnabled(false);
    EXPECT_GE(strongest(viewer->slideshow_btn), 1.5) << "stopped, disabled";
}

// The status line's border keeps its sunken look on the light line: dark above, light below.
TEST_F(DarkDesktop, TheStatusLinesBorderIsSunkenOnItsLightBackground) {
    const QImage shot = viewer->status_bar->grab().toImage();
    const QColor face("#f0f0f0");
    const QColor top = shot.pixelColor(shot.width() / 2, 0);
    const QColor bottom = shot.pixelColor(shot.width() / 2, shot.height() - 1);
    EXPECT_LT(top.lightness(), face.lightness());
    EXPECT_GE(bottom.lightness(), face.lightness());
}

}  // namespace
}  // namespace lumaro::test
