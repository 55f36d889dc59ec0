// Printing through the application's menu actions: Page Setup before Print…
// in the File menu, its settings reaching the next print, the print running
// to a PDF behind the real progress panel, and that panel's Cancel leaving
// no file.

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QPageLayout>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

#include "AppTestFixture.h"
#include "app/AppWindowHost.h"
#include "app/AppWindows.h"
#include "app/MenuInstallers.h"
#include "app/OpenPipeline.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/WindowPrinting.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;

class AppPrintTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        pdf = home->path() / "out.pdf";
        savedLayout = window::WindowPrinting::sharedPageLayout();
        delegate->appWindows().windowHost = std::make_shared<PrintingHost>(*this);
    }
    // The application's host with the print dialog accepting, printing into
    // `pdf`, and Page Setup turning the page to landscape and accepting.
    struct PrintingHost final : app::AppWindowHost {
        explicit PrintingHost(AppPrintTest& test)
            : AppWindowHost(test.delegate->windowHostParts()), test(test) {}
        void presentPrintPanel(QWidget*, QPrinter& printer, const std::string&,
                               std::function<void(bool)> completion) override {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(test.pdf.string()));
            test.printedLayouts.push_back(printer.pageLayout());
            completion(true);
        }
        void presentPageSetup(QWidget* window, const QPageLayout& layout,
                              std::function<void(std::optional<QPageLayout>)> completion) override {
            test.setupSheetOf = window;
            if (test.realPageSetup) {
                AppWindowHost::presentPageSetup(window, layout, std::move(completion));
                return;
            }
            QPageLayout landscape = layout;
            landscape.setOrientation(QPageLayout::Landscape);
            completion(landscape);
        }
        AppPrintTest& test;
    };
    void TearDown() override {
        window::WindowPrinting::sharedPageLayout() = savedLayout;
        AppDelegateTest::TearDown();
    }
    Controller* open(const std::string& name, std::string_view bytes) {
        auto* controller = delegate->openDocument(file(name, bytes));
        if (!controller) return nullptr;
        controller->window()->resize(900, 500);
        if (!QTest::qWaitFor(
                [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 30000))
            return nullptr;
        return controller;
    }
    // The visible progress panel of a window (the dialog with Cancel).
    static QDialog* progressPanel(Controller* c) {
        for (auto* dialog : c->window()->findChildren<QDialog*>()) {
            if (dialog->isVisible() && dialog->findChild<QDialogButtonBox*>()) return dialog;
        }
        return nullptr;
    }
    // The visible page setup dialog of a window (the dialog with margin fields).
    static QDialog* pageSetupDialog(Controller* c) {
        for (auto* dialog : c->window()->findChildren<QDialog*>()) {
            if (dialog->isVisible() && dialog->findChild<QDoubleSpinBox*>("topMargin"))
                return dialog;
        }
        return nullptr;
    }
    static std::string pdfSize(const fs::path& path) {
        static const QRegularExpression box(
            QStringLiteral(R"(/MediaBox \[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\])"));
        const auto match = box.match(QString::fromLatin1(readFile(path)));
        return match.hasMatch() ? (match.captured(1) + "x" + match.captured(2)).toStdString() : "";
    }
    static std::string manyLines() {
        std::string text;
        for (int i = 0; i < 20'000; ++i) text += "2026-12-15 request " + std::to_string(i) + "\n";
        return text;
    }

    fs::path pdf;
    QWidget* setupSheetOf = nullptr;
    // Page Setup shows the application's own dialog instead of answering.
    bool realPageSetup = false;
    // The page settings of each print as its print dialog got them.
    std::vector<QPageLayout> printedLayouts;
    QPageLayout savedLayout;
};

TEST_F(AppPrintTest, PageSetupSitsBeforePrintAndShapesTheNextPrint) {
    auto menus = app::MenuInstallers::baseMenus();
    auto* fileMenu = app::MenuInstallers::findMenu(menus, "File");
    ASSERT_NE(fileMenu, nullptr);
    const int setup = app::MenuInstallers::indexOfItem(fileMenu->items, "Page Setup\u2026");
    ASSERT_GE(setup, 0);
    EXPECT_EQ(fileMenu->items[setup].action, "runPageLayout:");
    EXPECT_EQ(app::MenuInstallers::indexOfItem(fileMenu->items, "Print\u2026"), setup + 1);

    Controller* c = open("setup.log", "one line\n");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(delegate->perform("printDocument"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(pdf); }, 30000));
    const std::string portrait = pdfSize(pdf);
    ASSERT_FALSE(portrait.empty());

    ASSERT_TRUE(delegate->action("runPageLayout")->isEnabled());
    ASSERT_TRUE(delegate->perform("runPageLayout"));
    EXPECT_EQ(setupSheetOf, c->window());
    fs::remove(pdf);
    ASSERT_TRUE(delegate->perform("printDocument"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(pdf); }, 30000));
    const std::string landscape = pdfSize(pdf);
    // The same paper turned: width and height swap.
    const auto x = portrait.find('x');
    EXPECT_EQ(landscape, portrait.substr(x + 1) + "x" + portrait.substr(0, x));
}

// Page Setup's own dialog, window-modal on the window: it first shows
// margins a printer can print; landscape and margins of 25 mm chosen there
// reach the next print to a PDF (the paper turned, the printer's margins)
// and show when it opens again, and its Cancel keeps them.
TEST_F(AppPrintTest, ThePageSetupDialogsChoiceReachesTheNextPrintToAPDF) {
    window::WindowPrinting::sharedPageLayout() = window::WindowPrinting::defaultPageLayout();
    realPageSetup = true;
    Controller* c = open("setup.log", "one line\n");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(delegate->perform("printDocument"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(pdf); }, 30000));
    const std::string portrait = pdfSize(pdf);
    ASSERT_FALSE(portrait.empty());

    static constexpr const char* kMargins[] = {"topMargin", "bottomMargin", "leftMargin",
                                               "rightMargin"};
    ASSERT_TRUE(delegate->perform("runPageLayout"));
    QDialog* dialog = pageSetupDialog(c);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    for (const char* name : kMargins) {
        auto* field = dialog->findChild<QDoubleSpinBox*>(name);
        ASSERT_NE(field, nullptr) << name;
        EXPECT_NEAR(field->value(), 12.7, 0.05) << name;
        field->setValue(25);
    }
    auto* landscape = dialog->findChild<QRadioButton*>("landscape");
    ASSERT_NE(landscape, nullptr);
    landscape->click();
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageSetupDialog(c) == nullptr; }, 30000));

    fs::remove(pdf);
    ASSERT_TRUE(delegate->perform("printDocument"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(pdf); }, 30000));
    const auto x = portrait.find('x');
    EXPECT_EQ(pdfSize(pdf), portrait.substr(x + 1) + "x" + portrait.substr(0, x));
    ASSERT_FALSE(printedLayouts.empty());
    EXPECT_EQ(printedLayouts.back().orientation(), QPageLayout::Landscape);
    const QMarginsF printed = printedLayouts.back().margins(QPageLayout::Millimeter);
    EXPECT_NEAR(printed.top(), 25, 0.05);
    EXPECT_NEAR(printed.bottom(), 25, 0.05);
    EXPECT_NEAR(printed.left(), 25, 0.05);
    EXPECT_NEAR(printed.right(), 25, 0.05);

    // Opened again it shows the choice; Cancel changes nothing.
    ASSERT_TRUE(delegate->perform("runPageLayout"));
    dialog = pageSetupDialog(c);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QRadioButton*>("landscape")->isChecked());
    for (const char* name : kMargins)
        EXPECT_NEAR(dialog->findChild<QDoubleSpinBox*>(name)->value(), 25, 0.05) << name;
    dialog->findChild<QDoubleSpinBox*>("topMargin")->setValue(40);
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel),
                      Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageSetupDialog(c) == nullptr; }, 30000));
    EXPECT_EQ(window::WindowPrinting::sharedPageLayout().orientation(), QPageLayout::Landscape);
    EXPECT_NEAR(window::WindowPrinting::sharedPageLayout().margins(QPageLayout::Millimeter).top(),
                25, 0.05);
}

TEST_F(AppPrintTest, TheProgressPanelShowsWhileALongJobRunsAndCancelStopsIt) {
    Controller* c = open("long.log", manyLines());
    ASSERT_NE(c, nullptr);

    // Run to the end: the panel shows after the first page and closes.
    ASSERT_TRUE(delegate->perform("printDocument"));
    QDialog* panel = progressPanel(c);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progressPanel(c) == nullptr; }, 60000));
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_GT(fs::file_size(pdf), 10'000u);

    // Cancel before the second page: the job stops and the file is gone.
    fs::remove(pdf);
    ASSERT_TRUE(delegate->perform("printDocument"));
    panel = progressPanel(c);
    ASSERT_NE(panel, nullptr);
    auto* cancel = panel->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return progressPanel(c) == nullptr; }, 30000));
    EXPECT_FALSE(fs::exists(pdf));
}

}  // namespace
}  // namespace tavrin::test
