// Every panel, window and alert of the application, opened the way a user
// opens it, on a 1600 × 1000 screen: in the light theme, in the dark theme
// and at 1.5 times the default font size nothing is cut (labels, buttons,
// combo boxes, column headers, numbers in cells; a cut cell shows an
// ellipsis), every window lies on the screen, badges are readable, toggles
// look different on and off and the menus' unchecked check boxes are seen. At
// twice the scale (QT_SCALE_FACTOR=2, an 800 × 500 screen to the windows)
// the editor window with the find and replace bar, the filter bar and the
// Filter panel open lies within the screen's area and nothing in it is cut.
//
// The screen's size is the platform's: each pass runs in a child process
// of this test binary started on an offscreen screen of that size.

#include <QApplication>
#include <QMainWindow>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <map>

#include "AppTestFixture.h"
#include "PanelTour.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/CommandRouter.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"

namespace tavrin::test {
namespace {

constexpr const char* kPassVariable = "TAVRIN_PANEL_LAYOUT_PASS";
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

class PanelLayoutTest : public AppHomeTest {};

constexpr double kScaleFactor = 2;

// The scaled pass: the editor window on the screen at twice the scale, its
// bars and the Filter panel open, in both themes.
void runScaledPass(const fs::path& folder) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->availableGeometry().size(),
              QSize(kScreenWidth, kScreenHeight) / kScaleFactor);
    const PanelTourFiles files = writePanelTourFiles(folder);
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        app::AppDelegate delegate;
        delegate.editorThemePicked(theme);
        auto* log = delegate.openDocument(files.log);
        ASSERT_NE(log, nullptr);
        QWidget* window = log->window();
        (void)QTest::qWaitFor(
            [log] { return log->tavrinDocument()->snapshot().lines().isComplete; }, 30000);
        auto& router = delegate.router();
        // The find bar with its replace row, then the Filter panel (which
        // opens the filter bar too).
        router.perform("performFindPanelAction", 12);
        router.perform("openFilterPanel");
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
        ASSERT_TRUE(window->isVisible());
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || top->windowType() == Qt::ToolTip) continue;
            for (const auto& line : layoutProblems(*top))
                ADD_FAILURE() << "scaled pass, " << top->windowTitle().toStdString() << ": "
                              << line;
        }
    }
}

// One pass in this process: the theme and font it names, every screen of
// the tour checked.
void runPass(const std::string& pass, const fs::path& folder) {
    if (pass == "scaled") {
        runScaledPass(folder);
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->availableGeometry().size(), QSize(kScreenWidth, kScreenHeight));
    // The application's own style and palettes, as it installs them at launch.
    app::installApplicationLook(*qApp);
    if (pass == "large") {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * 1.5);
        QApplication::setFont(font);
    }
    std::map<std::string, std::vector<std::string>> problems;
    PanelTourReport report;
    bool menusChecked = false;
    {
        app::AppDelegate delegate;
        delegate.editorThemePicked(pass == "dark" ? "dark" : "light");
        const PanelTourFiles files = writePanelTourFiles(folder);
        report = runPanelTour(delegate, files, [&](const std::string& name, QWidget& window) {
            auto found = layoutProblems(window);
            if (!found.empty()) problems[name] = std::move(found);
        });
        // The menus once the tour is over (a menu opened takes the focus
        // from the window the tour's steps act on), over an editor window.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || !qobject_cast<QMainWindow*>(top)) continue;
            auto found = menuCheckBoxProblems(*top);
            if (!found.empty()) problems["menus"] = std::move(found);
            menusChecked = true;
            break;
        }
    }
    EXPECT_GT(report.screens, 60);
    EXPECT_TRUE(menusChecked);
    EXPECT_TRUE(report.stepsWithoutScreen.empty())
        << "steps that showed nothing: " << ::testing::PrintToString(report.stepsWithoutScreen);
    for (const auto& [screenName, lines] : problems) {
        std::string text;
        for (const auto& line : lines) text += "\n  " + line;
        ADD_FAILURE() << pass << " pass, " << screenName << ":" << text;
    }
}

TEST_F(PanelLayoutTest, EveryScreenFitsItsContentsInBothThemesAndAtALargeFont) {
    if (const char* pass = std::getenv(kPassVariable)) {
        runPass(pass, home->path() / "documents");
        return;
    }
    const fs::path config = home->path() / "screen.json";
    std::ofstream(config) << "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, "
                             "\"width\": "
                          << kScreenWidth << ", \"height\": " << kScreenHeight
                          << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}";
    for (const char* pass : {"light", "dark", "large", "scaled"}) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (std::string(pass) == "scaled")
            environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(kScaleFactor));
        environment.insert(
            QStringLiteral("QT_QPA_PLATFORM"),
            QStringLiteral("offscreen:configfile=") + QString::fromStdString(config.string()));
        environment.insert(QString::fromLatin1(kPassVariable), QString::fromLatin1(pass));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=PanelLayoutTest.*"),
                     QStringLiteral("--gtest_color=no")});
        ASSERT_TRUE(child.waitForStarted(30000));
        ASSERT_TRUE(child.waitForFinished(600000)) << pass;
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << pass;
        EXPECT_EQ(child.exitCode(), 0) << pass << " pass:\n" << child.readAll().toStdString();
    }
}

}  // namespace
}  // namespace tavrin::test
