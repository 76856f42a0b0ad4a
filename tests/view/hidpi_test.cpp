#include <cmath>

#include <vips/vips8>

#include "support/viewer_harness.h"

namespace lumaro::test {
namespace {

// The picture is fitted into the image area's size in the screen's own pixels and handed to
// Qt at that density, so it is neither enlarged by Qt nor reported at the wrong zoom. Runs at
// the ratio of the screen at hand: CTest runs it once more with QT_SCALE_FACTOR=2.
class HiDpi : public ViewerTest {
protected:
    TempFolder folder;
};

TEST_F(HiDpi, PicturesAreFittedInScreenPixels) {
    vips::VImage::black(3000, 2000).pngsave((folder.path() / "big.png").c_str());
    open(folder.path());
    const qreal ratio = viewer->image_label->devicePixelRatio();
    const QSize box(static_cast<int>(area().width() * ratio),
                    static_cast<int>(area().height() * ratio));

    const QPixmap shown = viewer->image_label->pixmap();
    EXPECT_EQ(shown.devicePixelRatio(), ratio);
    EXPECT_LE(shown.width(), box.width());
    EXPECT_LE(shown.height(), box.height());
    EXPECT_TRUE(shown.width() == box.width() || shown.height() == box.height())
        << shown.width() << " x " << shown.height() << " in " << box.width() << " x "
        << box.height();
    EXPECT_EQ(shown.deviceIndependentSize().toSize(),
              (QSizeF(shown.size()) / ratio).toSize());  // on screen: inside the area

    const auto keys = viewer->image_cache.keys_in_order();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front().container_w, box.width());
    EXPECT_EQ(keys.front().container_h, box.height());

    const int zoom =
        static_cast<int>(std::nearbyint(static_cast<double>(shown.width()) / 3000 * 100));
    EXPECT_TRUE(status().contains(QString("Zoom: %1%").arg(zoom))) << status().toStdString();
}

}  // namespace
}  // namespace lumaro::test
