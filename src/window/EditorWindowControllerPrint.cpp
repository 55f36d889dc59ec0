// Printing: the whole document up to 10 MiB, otherwise the first pane's
// selection or the lines around its visible area, as plain monospaced text
// through the print dialog, painted a few pages per turn of the main loop
// behind a progress panel with Cancel. Page Setup edits the page settings
// that every print starts from.

#include <QPrinter>

#include <algorithm>

#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/PrintJob.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

std::string decoded(const storage::PieceTableSnapshot& pieces, uint64_t start, uint64_t end) {
    return pieces.string({start, end});
}

// Paints the next few pages of a job on a later turn of the main loop,
// so the window and the panel's Cancel answer in between.
void continuePrinting(std::shared_ptr<PrintJob> job, std::shared_ptr<PrintProgressPanel> panel) {
    platform::mainLoop().post([job = std::move(job), panel = std::move(panel)] {
        for (int page = 0; page < PrintJob::kPagesPerSlice && job->paintPage(); ++page) {
        }
        if (job->isFinished() || job->isCancelled()) {
            panel->close();
            return;
        }
        panel->update(job->pagesPainted(), job->fraction());
        continuePrinting(job, panel);
    });
}

// Prints the text into the printer: the first page at once, and when there
// are more, the rest a slice at a time behind the progress panel.
void startPrinting(WindowHost& host, QWidget* window, const std::string& title,
                   std::shared_ptr<QPrinter> printer, std::string text) {
    auto job = std::make_shared<PrintJob>(std::move(printer), std::move(text));
    if (!job->begin() || !job->paintPage()) return;
    std::weak_ptr<PrintJob> weakJob = job;
    std::shared_ptr<PrintProgressPanel> panel = host.presentPrintProgress(window, title, [weakJob] {
        if (auto running = weakJob.lock()) running->cancel();
    });
    panel->update(job->pagesPainted(), job->fraction());
    continuePrinting(std::move(job), std::move(panel));
}

}  // namespace

QPageLayout& EditorWindowController::sharedPageLayout() {
    static QPageLayout layout = QPrinter(QPrinter::HighResolution).pageLayout();
    return layout;
}

void EditorWindowController::runPageLayout(WindowHost& host, QWidget* window) {
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    printer->setPageLayout(sharedPageLayout());
    host.presentPageSetup(window, *printer, [printer](bool accepted) {
        if (accepted) sharedPageLayout() = printer->pageLayout();
    });
}

void EditorWindowController::printDocument() {
    probe("printDocument");
    const auto snapshot = document_->snapshot();
    const uint64_t total = snapshot.pieces().totalLength;
    if (total <= kPrintFullLimit) {
        printText(decoded(snapshot.pieces(), 0, total));
        return;
    }
    const storage::Selection selection = editorView_->selection();
    AlertRequest alert{
        "File too large to print in full",
        "\u201C" + fileName() + "\u201D is " +
            platform::formatByteCount(static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX)),
                                      platform::kUnitsKBtoGB) +
            ". Print the current selection or the visible range instead.",
        {"Print Visible Range", "Print Selection", "Cancel"},
        {},
        false};
    if (selection.anchor == selection.head) alert.disabledButtons.push_back(1);
    QPointer<EditorWindowController> weakSelf = this;
    dialogs_->runAlert(window_, alert, [weakSelf, selection](int response) {
        if (!weakSelf || weakSelf->isWindowClosed) return;
        if (response == 0) {
            weakSelf->printText(weakSelf->visibleRangeText());
        } else if (response == 1 && selection.anchor != selection.head) {
            const auto pieces = weakSelf->document_->snapshot().pieces();
            const uint64_t start = std::min(selection.anchor, selection.head);
            const uint64_t end =
                std::min(std::max(selection.anchor, selection.head), pieces.totalLength);
            weakSelf->printText(start < end ? decoded(pieces, start, end) : std::string());
        }
    });
}

std::string EditorWindowController::visibleRangeText() const {
    auto* pane = qobject_cast<render::TextPane*>(editorView_->widget());
    if (!pane) return {};
    const auto snapshot = document_->snapshot();
    const auto& lines = snapshot.lines();
    const auto& renderer = editorView_->renderer();
    // The rows of the view and two viewport heights either side.
    const auto rows = renderer.visibleRowRange(pane->visibleDocRect());
    if (rows.empty() || lines.lineCount() == 0) return {};
    const int64_t firstLine = renderer.lineForRow(rows.lower).value_or(rows.lower);
    const int64_t lastLine = std::min(renderer.lineForRow(rows.upper - 1).value_or(rows.upper - 1),
                                      lines.lineCount() - 1);
    const auto start = lines.lineStart(firstLine);
    if (!start || lastLine < firstLine) return {};
    const uint64_t end = lines.lineEnd(lastLine).value_or(snapshot.pieces().totalLength);
    if (*start >= end) return {};
    return decoded(document_->snapshot().pieces(), *start, end);
}

void EditorWindowController::printText(const std::string& text) {
    probe("printText");
    if (text.empty()) {
        showMessage("Nothing to print");
        return;
    }
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    printer->setPageLayout(sharedPageLayout());
    printer->setDocName(QString::fromStdString(fileName()));
    QPointer<EditorWindowController> weakSelf = this;
    auto body = std::make_shared<std::string>(text);
    host_->presentPrintPanel(
        window_, *printer, *body,
        [weakSelf, host = host_, printer, body, title = fileName()](bool accepted) {
            if (!accepted) return;
            startPrinting(*host, weakSelf ? weakSelf->window_.data() : nullptr, title, printer,
                          std::move(*body));
        });
}

}  // namespace tavrin::window
