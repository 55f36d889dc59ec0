// tavrin-panels-shot OUTDIR [--pass light|dark|large]... [--size WxH]
//
// Opens every panel, window and alert of the application offscreen, one
// after the other as the layout test does, and writes a PNG of each to
// OUTDIR as PASS-SCREEN.png, so that a person can look at every screen in
// one folder. The passes are the light theme, the dark theme and the light
// theme at 1.5 times the default font size (all three unless named). The
// screen is 1600 × 1000 unless --size says otherwise. Whatever the layout
// checks find (a cut label, a window off the screen, a badge too faint) is
// printed, one line each; the exit status is 1 when something was found.

#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "PanelTour.h"
#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "window/EditorWindowController.h"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

int usage() {
    std::cerr << "usage: tavrin-panels-shot OUTDIR [--pass light|dark|large]... [--size WxH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const fs::path out = argv[1];
    std::vector<std::string> passes;
    int width = 1600;
    int height = 1000;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--pass" && i + 1 < argc) {
            passes.emplace_back(argv[++i]);
            if (passes.back() != "light" && passes.back() != "dark" && passes.back() != "large")
                return usage();
        } else if (option == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
        } else {
            return usage();
        }
    }
    if (passes.empty()) passes = {"light", "dark", "large"};
    std::error_code error;
    fs::create_directories(out, error);
    if (error) {
        std::cerr << "tavrin-panels-shot: cannot make " << out << ": " << error.message() << "\n";
        return 1;
    }

    const fs::path home = bench::prepareToolEnvironment();
    if (std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
        const fs::path config = home / "screen.json";
        std::ofstream(config) << "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, "
                                 "\"width\": "
                              << width << ", \"height\": " << height
                              << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    }
    bench::BenchApplication application(argv[0]);
    const QFont defaultFont = QApplication::font();
    int found = 0;
    int written = 0;
    for (const std::string& pass : passes) {
        QFont font = defaultFont;
        if (pass == "large") font.setPointSizeF(font.pointSizeF() * 1.5);
        QApplication::setFont(font);
        app::AppDelegate delegate;
        delegate.editorThemePicked(pass == "dark" ? "dark" : "light");
        const auto files = test::writePanelTourFiles(home / ("documents-" + pass));
        const auto report =
            test::runPanelTour(delegate, files, [&](const std::string& screen, QWidget& window) {
                const fs::path png = out / (pass + "-" + screen + ".png");
                if (window.grab().save(QString::fromStdString(png.string()), "PNG")) {
                    ++written;
                } else {
                    std::cerr << "tavrin-panels-shot: cannot write " << png << "\n";
                }
                for (const auto& problem : test::layoutProblems(window)) {
                    std::cout << pass << " " << screen << ": " << problem << "\n";
                    ++found;
                }
            });
        for (const auto& step : report.stepsWithoutScreen)
            std::cout << pass << " " << step << ": showed no window\n";
    }
    std::cout << written << " screens written to " << out.string() << ", " << found
              << " problems\n";
    return found == 0 ? 0 : 1;
}
