// ui-find-in-files-bench FOLDER QUERY [--patterns P] [--ignore-case] [--regex]
//                        [--open FILE] [--size WxH] [--keys] [--key-searches N]
//
// Times the Find in Files window the way a user meets it: the folder is
// chosen, the query typed and Search clicked; the scan runs on a background
// thread while the main thread keeps turning. Measured until the final
// status: the time to the first rows in the table and to the final status,
// the gaps between two turns of the main loop, and a frame of the window
// (its table growing) painted at every turn. With --open FILE, the file is
// opened as a document (index built first, not timed) and then All Open
// Documents is searched and timed the same way. Prints medians, 99th
// percentiles and maxima in milliseconds, and the process's peak memory.
// With --keys, the folder search runs again, N times (--key-searches,
// default 10), while Page Down keys are posted to the results table
// (delivered by the event loop), each timed to the window's flushed frame:
// one FRAMEROW line for bench/ui/frames.sh.

#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CompareBenchSupport.h"
#include "UiBenchSupport.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "platform/MainLoop.h"
#include "tools/ui/FindInFilesWindow.h"

namespace {

using namespace tavrin;
using tools::ui::FindInFilesWindow;

struct FolderAnswer final : tools::ui::FindInFilesPresenter {
    std::filesystem::path folder;
    void chooseFolder(QWidget*,
                      std::function<void(std::optional<std::filesystem::path>)> done) override {
        done(folder);
    }
    void confirmReplacement(
        QWidget*, const QString&, const QString&,
        std::function<void(std::optional<tools::ui::ReplaceAnswer>)> done) override {
        done(std::nullopt);
    }
    void showReport(QWidget*, const QString&, const QString&) override {}
};

struct OneDocument final : tools::OpenDocumentList {
    std::shared_ptr<document::TavrinDocument> document;
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override {
        if (!document) return {};
        return {document};
    }
};

void print(const char* what, const std::vector<double>& values) {
    std::printf("%-34s n=%-6zu median %7.3f  p99 %7.3f  max %7.3f ms\n", what, values.size(),
                bench::percentile(values, 0.5), bench::percentile(values, 0.99),
                bench::percentile(values, 1.0));
}

// Clicks Search and turns the main loop until the search ends, painting the
// window at every turn.
void timeSearch(FindInFilesWindow& window, const char* title) {
    std::vector<double> turns, frames;
    std::optional<double> firstRows;
    QElapsedTimer clock, turn, frame;
    clock.start();
    window.searchClicked();
    turn.start();
    bench::processEventsUntil(
        [&] {
            turns.push_back(static_cast<double>(turn.nsecsElapsed()) / 1e6);
            frame.start();
            window.repaint();
            frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
            if (!firstRows && window.model()->rowCount() > 0)
                firstRows = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            turn.restart();
            const auto& session = window.session();
            return !session.folderSearchRunning() && !session.status().starts_with("Searching");
        },
        3600);
    const double total = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::printf("%s\n", title);
    std::printf("  first rows after                  %9.1f ms\n", firstRows.value_or(-1));
    std::printf("  final status after                %9.1f ms  (%s)\n", total,
                window.statusLabel()->text().toStdString().c_str());
    print("  main-thread turns meanwhile", turns);
    print("  window frames meanwhile", frames);
}

// Clicks Search and, until the search ends, pages the results table with
// posted Page Down keys (Home every 50th), each timed to the flushed frame;
// `searches` times, as someone searching again and again would, since one
// search of a tree that reaches the match cap soon gives only a few frames.
void keysWhileSearching(FindInFilesWindow& window, const std::string& query, int searches) {
    bench::FlushProbe probe;
    auto* table = window.tableView();
    probe.watchPainted(table->viewport());
    std::vector<double> frames;
    int unflushed = 0;
    auto running = [&] {
        const auto& session = window.session();
        return session.folderSearchRunning() || session.status().starts_with("Searching");
    };
    for (int search = 0; search < searches; ++search) {
        window.searchClicked();
        table->setFocus();
        for (int i = 0; running(); ++i) {
            const int key = i % 50 == 49 ? Qt::Key_Home : Qt::Key_PageDown;
            const double ms = bench::keyToFlushedFrame(probe, table, key);
            if (ms < 0) {
                ++unflushed;
            } else {
                frames.push_back(ms);
            }
        }
    }
    std::printf("results table keys without a frame: %d, searches %d, rows %d\n", unflushed,
                searches, window.model()->rowCount());
    bench::printFrameRow("Find in Files results: Page Down while \"" + query + "\" rows arrive",
                         frames, "p99<8");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: ui-find-in-files-bench FOLDER QUERY [--patterns P] [--ignore-case] "
                     "[--regex] [--open FILE] [--size WxH] [--keys] [--key-searches N]\n");
        return 2;
    }
    std::string patterns = "*";
    bool ignoreCase = false, regex = false, keys = false;
    int keySearches = 10;
    std::optional<std::filesystem::path> openFile;
    int width = 900, height = 600;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--patterns" && i + 1 < argc) {
            patterns = argv[++i];
        } else if (option == "--ignore-case") {
            ignoreCase = true;
        } else if (option == "--regex") {
            regex = true;
        } else if (option == "--keys") {
            keys = true;
        } else if (option == "--key-searches" && i + 1 < argc) {
            keySearches = std::atoi(argv[++i]);
            if (keySearches < 1) return 2;
        } else if (option == "--open" && i + 1 < argc) {
            openFile = argv[++i];
        } else if (option == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
        } else {
            return 2;
        }
    }
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        auto presenter = std::make_shared<FolderAnswer>();
        presenter->folder = argv[1];
        auto documents = std::make_shared<OneDocument>();
        FindInFilesWindow::Services services;
        services.presenter = presenter;
        services.session.openDocuments = documents;
        FindInFilesWindow window(std::move(services));
        window.resize(width, height);
        window.showWindow();
        window.chooseFolder();
        window.globField()->setText(QString::fromStdString(patterns));
        window.queryField()->setText(QString::fromStdString(argv[2]));
        window.caseCheck()->setChecked(!ignoreCase);
        window.regexCheck()->setChecked(regex);
        bench::processEventsFor(0.05);
        timeSearch(window, "folder search");
        if (keys) keysWhileSearching(window, argv[2], keySearches);

        if (openFile) {
            QElapsedTimer clock;
            clock.start();
            documents->document = bench::openIndexed(*openFile);
            if (!documents->document) return 1;
            std::printf("document opened and indexed       %9.1f ms\n",
                        static_cast<double>(clock.nsecsElapsed()) / 1e6);
            window.scopePopup()->setCurrentIndex(1);
            window.scopeChanged();
            timeSearch(window, "all open documents");
            documents->document->tearDown();
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident %ld KiB\n", usage.ru_maxrss);
    return 0;
}
