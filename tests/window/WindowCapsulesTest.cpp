// The floating capsule's drawing: the same pixels as its shadows, pill and
// border filled in one go, over the pane and over nothing, at device pixel
// ratios 1 and 2, in a few sizes.

#include <QGraphicsEffect>
#include <QPainter>
#include <QPainterPath>

#include <string>

#include "UiTestSupport.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "window/WindowCapsules.h"

namespace tavrin::test {
namespace {

using window::FloatingCapsule;

// The capsule's look drawn whole, each part over the last.
void paintWhole(QPainter& painter, QSize size, QColor background, QColor border) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(QRect(QPoint(), size)).adjusted(1.5, 1.0, -1.5, -3.0);
    const int radius = FloatingCapsule::kCornerRadius;
    for (int i = 3; i >= 1; --i) {
        QPainterPath shadow;
        shadow.addRoundedRect(body.translated(0, i), radius, radius);
        painter.fillPath(shadow, QColor(0, 0, 0, 20));
    }
    QPainterPath pill;
    pill.addRoundedRect(body, radius, radius);
    painter.fillPath(pill, background);
    painter.setPen(QPen(border, 1.0));
    painter.drawPath(pill);
}

// The number of pixels that differ, and the first of them.
std::string difference(const QImage& expected, const QImage& actual) {
    if (expected.size() != actual.size()) return "sizes differ";
    int count = 0;
    std::string first;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            if (expected.pixel(x, y) == actual.pixel(x, y)) continue;
            if (count++ == 0) {
                first = " first at (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
                        QColor::fromRgba(expected.pixel(x, y)).name(QColor::HexArgb).toStdString() +
                        " expected, " +
                        QColor::fromRgba(actual.pixel(x, y)).name(QColor::HexArgb).toStdString();
            }
        }
    }
    return count == 0 ? "" : std::to_string(count) + " pixels differ," + first;
}

TEST(FloatingCapsuleTest, PaintsTheSamePixelsAsTheWholeDrawing) {
    uiApplication();
    QWidget host;
    host.resize(900, 600);
    FloatingCapsule capsule(QStringLiteral("Load previous 10 MB"), FloatingCapsule::Edge::top, {},
                            &host);
    // The fade's effect would draw nothing at opacity 0; the drawing itself
    // is what is compared.
    capsule.graphicsEffect()->setEnabled(false);
    QColor border = render::toQColor(render::EditorTheme::current().mutedText);
    border.setAlphaF(0.35f);
    const struct {
        const char* name;
        QColor backdrop;
    } backdrops[] = {{"over the pane", QColor(250, 249, 246)},
                     {"over a dark pane", QColor(30, 31, 34)},
                     {"over nothing", Qt::transparent}};
    for (const QSize size : {QSize(220, 36), QSize(180, 28), QSize(400, 90)}) {
        capsule.setFixedSize(size);
        ASSERT_EQ(capsule.size(), size);
        for (const auto& backdrop : backdrops) {
            for (const int dpr : {1, 2}) {
                SCOPED_TRACE(std::string(backdrop.name) + ", " + std::to_string(size.width()) +
                             "x" + std::to_string(size.height()) + ", ratio " +
                             std::to_string(dpr));
                const auto canvas = [&] {
                    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(dpr);
                    image.fill(backdrop.backdrop);
                    return image;
                };
                QImage expected = canvas();
                {
                    QPainter painter(&expected);
                    paintWhole(painter, size, capsule.backgroundColor(), border);
                }
                QImage actual = canvas();
                // The capsule's own drawing, without its title button.
                capsule.render(&actual, QPoint(), QRegion(), QWidget::RenderFlags());
                EXPECT_EQ(difference(expected, actual), "");
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::test
