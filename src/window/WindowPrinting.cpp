/*
 * Prints text taken from the document, its selection or the lines around the view. printDocument
 * chooses the text by size, printText opens the print panel, and an accepted panel starts a
 * PrintJob that paints its first page at once and the rest in slices posted to the main loop. From
 * the panel on, the callbacks own the printer, the text and the job themselves, so the print does
 * not depend on the WindowPrinting object. One static page layout is shared by all windows:
 * printText copies it into each new printer, and an accepted page setup replaces it.
 */
#include "window/WindowPrinting.h"

#include <QPointer>
#include <QPrinter>

#include <algorithm>

#include <QMainWindow>
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/PrintJob.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// Offsets are those of the piece table and end is exclusive: 0 and totalLength give the whole
// text.
std::string decoded(const storage::PieceTableSnapshot& pieces, uint64_t start, uint64_t end) {
    return pieces.string({start, end});
}

// Paints the next few pages of a job on a later turn of the main loop,
// so the window and the panel's Cancel answer in between.
void continuePrinting(std::shared_ptr<PrintJob> job, std::shared_ptr<PrintProgressPanel> panel) {
    // The posted closure owns the job and the panel. When a turn ends without posting another,
    // these references go with it.
    platform::mainLoop().post([job = std::move(job), panel = std::move(panel)] {
        for (int page = 0; page < PrintJob::kPagesPerSlice && job->paintPage(); ++page) {
        }
        // A Cancel pressed between two turns is noticed here, after the next turn's loop.
        // Returning without posting again is what ends the chain.
        if (job->isFinished() || job->isCancelled()) {
            panel->close();
            return;
        }
        panel->update(job->pagesPainted(), job->fraction());
        // This queues the next slice and returns, so the stack does not grow with the number of
        // pages.
        continuePrinting(job, panel);
    });
}

// Prints the text into the printer: the first page at once, and when there
// are more, the rest a slice at a time behind the progress panel.
void startPrinting(WindowHost& host, QWidget* window, const std::string& title,
                   std::shared_ptr<QPrinter> printer, std::string text) {
    auto job = std::make_shared<PrintJob>(std::move(printer), std::move(text));
    if (!job->begin() || !job->paintPage()) return;
    // The panel's Cancel holds the job weakly, so the panel does not keep a finished job alive and
    // a late press does nothing.
    std::weak_ptr<PrintJob> weakJob = job;
    std::shared_ptr<PrintProgressPanel> panel = host.presentPrintProgress(window, title, [weakJob] {
        if (auto running = weakJob.lock()) running->cancel();
    });
    panel->update(job->pagesPainted(), job->fraction());
    continuePrinting(std::move(job), std::move(panel));
}

}  // namespace

// Only references are kept, so all three ports must outlive this object.
WindowPrinting::WindowPrinting(WindowText& text, WindowMessages& messages, WindowShell& shell)
    : text_(text), messages_(messages), shell_(shell) {}

WindowPrinting::~WindowPrinting() = default;

QPageLayout WindowPrinting::defaultPageLayout() {
    // The default printer's paper, with margins every printer can print
    // (the printer's own defaults may be a few points, inside the area many
    // printers cannot reach).
    QPageLayout layout = QPrinter(QPrinter::HighResolution).pageLayout();
    // The units must be set first: minimumMargins and setMargins both work in the layout's current
    // units, and the constant is in millimetres.
    layout.setUnits(QPageLayout::Millimeter);
    const QMarginsF least = layout.minimumMargins();
    // Each side is decided alone: a printer that needs 4 mm on the left gets 12.7, one that needs
    // 15 mm gets 15. Margins below the printer's minimum would be refused by setMargins.
    layout.setMargins(QMarginsF(std::max(kDefaultMarginMillimetres, least.left()),
                                std::max(kDefaultMarginMillimetres, least.top()),
                                std::max(kDefaultMarginMillimetres, least.right()),
                                std::max(kDefaultMarginMillimetres, least.bottom())));
    return layout;
}

QPageLayout& WindowPrinting::sharedPageLayout() {
    // Built on the first call and kept from then on, so a later change of default printer does not
    // alter it. That call needs the application object to exist, because QPrinter does.
    static QPageLayout layout = defaultPageLayout();
    return layout;
}

void WindowPrinting::runPageLayout(WindowHost& host, QWidget* window) {
    // An absent or invalid layout leaves the settings as they were. The callback captures nothing,
    // so it may run after the window has gone.
    host.presentPageSetup(window, sharedPageLayout(), [](std::optional<QPageLayout> chosen) {
        if (chosen && chosen->isValid()) sharedPageLayout() = *chosen;
    });
}

void WindowPrinting::printDocument() {
    shell_.probe("printDocument");
    const auto snapshot = text_.document()->snapshot();
    const uint64_t total = snapshot.pieces().totalLength;
    // The limit itself still prints in full: 10,485,760 prints at once, 10,485,761 asks.
    if (total <= kPrintFullLimit) {
        printText(decoded(snapshot.pieces(), 0, total));
        return;
    }
    // Taken before the alert, so the answer applies to what was selected when the question
    // appeared.
    const storage::Selection selection = text_.editorView().selection();
    AlertRequest alert{
        "File too large to print in full",
        "\u201C" + shell_.fileName() + "\u201D is " +
            platform::formatByteCount(static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX)),
                                      platform::kUnitsKBtoGB) +
            ". Print the current selection or the visible range instead.",
        {"Print Visible Range", "Print Selection", "Cancel"},
        {},
        false};
    // Index 1 is Print Selection, which has nothing to print when anchor and head coincide.
    if (selection.anchor == selection.head) alert.disabledButtons.push_back(1);
    messages_.runAlert(alert, alive_.guard([this, selection](int response) {
        if (shell_.isClosed()) return;
        // Responses are indexes into the button list, so Cancel (2) matches neither branch and
        // prints nothing.
        if (response == 0) {
            printText(visibleRangeText());
        } else if (response == 1 && selection.anchor != selection.head) {
            // The document may have changed while the alert was open, so the old offsets are
            // clamped to the new length. A selection of 11,000,000 to 12,000,000 in a text now
            // 11,500,000 long prints up to its end; in one of 10,000,000, start passes end and
            // printText gets an empty string.
            const auto pieces = text_.document()->snapshot().pieces();
            const uint64_t start = std::min(selection.anchor, selection.head);
            const uint64_t end =
                std::min(std::max(selection.anchor, selection.head), pieces.totalLength);
            printText(start < end ? decoded(pieces, start, end) : std::string());
        }
    }));
}

std::string WindowPrinting::visibleRangeText() const {
    auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget());
    if (!pane) return {};
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const auto& renderer = text_.editorView().renderer();
    // The rows of the view and two viewport heights either side.
    const auto rows = renderer.visibleRowRange(pane->visibleDocRect());
    if (rows.empty() || lines.lineCount() == 0) return {};
    const int64_t firstLine = renderer.lineForRow(rows.lower).value_or(rows.lower);
    const int64_t lastLine = std::min(renderer.lineForRow(rows.upper - 1).value_or(rows.upper - 1),
                                      lines.lineCount() - 1);
    const auto start = lines.lineStart(firstLine);
    if (!start || lastLine < firstLine) return {};
    // A last line without a known end runs to the end of the document.
    const uint64_t end = lines.lineEnd(lastLine).value_or(snapshot.pieces().totalLength);
    if (*start >= end) return {};
    return decoded(text_.document()->snapshot().pieces(), *start, end);
}

void WindowPrinting::printText(const std::string& text) {
    shell_.probe("printText");
    if (text.empty()) {
        messages_.showMessage("Nothing to print");
        return;
    }
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    printer->setPageLayout(sharedPageLayout());
    printer->setDocName(QString::fromStdString(shell_.fileName()));
    // On the heap because the panel gets a reference to the text while the callback keeps it
    // alive. The callback moves the text out, so it can start only one print.
    auto body = std::make_shared<std::string>(text);
    // The print runs even when the window has gone meanwhile (then with no
    // window to show its progress on).
    shell_.host().presentPrintPanel(
        shell_.window(), *printer, *body,
        [window = QPointer<QWidget>(shell_.window()), host = shell_.hostPointer(), printer, body,
         title = shell_.fileName()](bool accepted) {
            if (!accepted) return;
            // Nothing here goes through this object, which may be gone by now. The QPointer gives
            // null once the widget has been deleted.
            startPrinting(*host, window.data(), title, printer, std::move(*body));
        });
}

}  // namespace tavrin::window
