// Printing: the whole document up to 10 MiB, otherwise the first pane's
// selection or the lines around its visible area, as plain monospaced text
// through the print dialog.

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>

#include <algorithm>

#include "platform/ByteCountFormatter.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"

namespace tavrin::window {

namespace {

// The application's print settings: each print starts from a copy.
QPageLayout& sharedPageLayout() {
    static QPageLayout layout = QPrinter().pageLayout();
    return layout;
}

std::string decoded(const storage::PieceTableSnapshot& pieces, uint64_t start, uint64_t end) {
    return pieces.string({start, end});
}

}  // namespace

std::function<void(QWidget*, QPrinter&, const std::string&, std::function<void(bool)>)>&
EditorWindowController::printPanelPresenter() {
    static std::function<void(QWidget*, QPrinter&, const std::string&, std::function<void(bool)>)>
        presenter = [](QWidget* window, QPrinter& printer, const std::string&,
                       std::function<void(bool)> completion) {
            auto* dialog = new QPrintDialog(&printer, window);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
            QObject::connect(dialog, &QDialog::finished, dialog,
                             [completion = std::move(completion)](int result) {
                                 completion(result == QDialog::Accepted);
                             });
            dialog->open();
        };
    return presenter;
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
    printPanelPresenter()(window_, *printer, *body, [weakSelf, printer, body](bool accepted) {
        if (!accepted) return;
        renderPrintout(*printer, *body);
    });
}

int EditorWindowController::renderPrintout(QPrinter& printer, const std::string& text) {
    QTextDocument document;
    document.documentLayout()->setPaintDevice(&printer);
    QFont font = render::fixedPitchFont();
    font.setPointSizeF(10);
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    // The text wraps at the printable width and flows down page by page
    // from the top left of each printable area.
    const QRectF page = printer.pageRect(QPrinter::DevicePixel);
    document.setPageSize(page.size());
    document.setPlainText(QString::fromStdString(text));
    QPainter painter;
    if (!painter.begin(&printer)) return 0;
    const int pages = document.pageCount();
    for (int index = 0; index < pages; ++index) {
        if (index > 0) printer.newPage();
        const QRectF band(0, index * page.height(), page.width(), page.height());
        painter.save();
        painter.translate(0, -band.top());
        document.drawContents(&painter, band);
        painter.restore();
    }
    painter.end();
    return pages;
}

}  // namespace tavrin::window
