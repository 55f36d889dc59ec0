// tavrin-compare-shot LEFT RIGHT OUT.png [--size WxH] [--script STEPS]
//
// Opens LEFT as a document, compares it with the file RIGHT in a compare
// window offscreen, runs a short script and writes a PNG of the window.
// Settings live in a temporary folder of the tool's own. STEPS are
// separated by ";":
//   next | previous        the next or previous difference
//   whitespace | case      toggle "Ignore Whitespace" or "Ignore Case"
//   copy-left              copy the current difference into LEFT (not saved)
//   row:N                  scroll row N (1-based) to the top
//   activate               re-check the file and the document
//   theme:dark|light|system
//   wait:MS                let the event loop run for MS milliseconds

#include <QApplication>
#include <QCheckBox>

#include <cstdio>
#include <iostream>
#include <string>

#include "CompareBenchSupport.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "platform/MainLoop.h"
#include "render/EditorTheme.h"

namespace {

using namespace tavrin;
using compare::ui::DiffWindowController;

int usage() {
    std::cerr << "usage: tavrin-compare-shot LEFT RIGHT OUT.png [--size WxH] [--script STEPS]\n";
    return 2;
}

void settle(DiffWindowController& controller) {
    bench::processEventsUntil([&] { return !controller.computeInFlight(); }, 600);
}

bool runStep(DiffWindowController& controller, const std::string& step) {
    const auto colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name.empty()) return true;
    if (name == "next") {
        controller.nextDifference();
    } else if (name == "previous") {
        controller.previousDifference();
    } else if (name == "whitespace") {
        controller.whitespaceCheck()->click();
    } else if (name == "case") {
        controller.caseCheck()->click();
    } else if (name == "copy-left") {
        controller.copyChangeLeft();
    } else if (name == "activate") {
        controller.windowBecameActive();
    } else if (name == "row") {
        controller.contentView()->setOriginY((std::stoll(argument) - 1) *
                                             compare::ui::DiffContentView::kRowHeight);
    } else if (name == "theme") {
        auto preference = render::themePreferenceFromRaw(argument);
        if (!preference) return false;
        render::EditorTheme::setPreference(*preference);
    } else if (name == "wait") {
        bench::processEventsFor(std::stod(argument) / 1000.0);
    } else {
        std::cerr << "tavrin-compare-shot: unknown step " << step << "\n";
        return false;
    }
    settle(controller);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string left = argv[1];
    const std::string right = argv[2];
    const std::string out = argv[3];
    int width = 1200;
    int height = 760;
    std::string script;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
        } else if (option == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else {
            return usage();
        }
    }
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    int rc = 0;
    {
        auto doc = bench::openIndexed(left);
        if (!doc) return 1;
        DiffWindowController::present(doc, right);
        auto* controller = bench::waitForComparison(0, 600);
        if (!controller) {
            std::cerr << "tavrin-compare-shot: no comparison of " << right << "\n";
            rc = 1;
        } else {
            controller->window()->resize(width, height);
            bench::processEventsFor(0.05);
            std::string step;
            for (size_t i = 0; i <= script.size() && rc == 0; ++i) {
                if (i == script.size() || script[i] == ';') {
                    if (!runStep(*controller, step)) rc = 1;
                    step.clear();
                } else {
                    step += script[i];
                }
            }
            bench::processEventsFor(0.05);
            std::cerr << controller->counterText().toStdString() << " | "
                      << controller->noticeText().toStdString() << "\n";
            if (!controller->window()->grab().save(QString::fromStdString(out), "PNG")) {
                std::cerr << "tavrin-compare-shot: cannot write " << out << "\n";
                rc = 1;
            }
            controller->window()->close();
        }
        doc->tearDown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return rc;
}
