/*
 * Turns UTF-8 text into printed pages, one page per call, so that a caller can stop in between.
 * After begin() opens the printer and measures the page, paintPage() takes its rows through
 * nextRowReady(), which lays out more text once the current layout's rows are used up. A job ends
 * through finish() or cancel(), and both close the painter if it is open. The progress panel is
 * not tied to the job: it is handed page counts and fractions, and reports a stop through its
 * callback.
 */
#include "window/PrintJob.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontMetricsF>
#include <QLabel>
#include <QPointer>
#include <QPrinter>
#include <QProgressBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "render/ui/FixedPitchFont.h"

namespace tavrin::window {

namespace {

// Printed text: the fixed-pitch font at 10 points, tab stops every 8 columns.
constexpr double kPrintPointSize = 10;
constexpr int kTabColumns = 8;

// UTF-8 continuation bytes start with the bits 10: of é (C3 A9), A9 & C0 gives 80, while C3 & C0
// gives C0.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

PrintJob::PrintJob(std::shared_ptr<QPrinter> printer, std::string text)
    : printer_(std::move(printer)), text_(std::move(text)) {}

PrintJob::~PrintJob() {
    // A job dropped before its end is abandoned, not printed in part.
    if (!finished_) cancel();
}

bool PrintJob::begin() {
    font_ = render::fixedPitchFont();
    font_.setPointSizeF(kPrintPointSize);
    if (!painter_.begin(printer_.get())) return false;
    // The painter's origin is the top left of the printable area.
    const QRectF page = printer_->pageRect(QPrinter::DevicePixel);
    pageWidth_ = page.width();
    pageHeight_ = page.height();
    tabWidth_ =
        QFontMetricsF(font_, printer_.get()).horizontalAdvance(QLatin1Char(' ')) * kTabColumns;
    return true;
}

void PrintJob::layOutNextPiece() {
    const size_t lineEnd = std::min(text_.find('\n', offset_), text_.size());
    size_t pieceEnd = lineEnd;
    const bool partial = lineEnd - offset_ > kLayoutPieceBytes;
    if (partial) {
        // Steps back to the first byte of a character the cut would split, since each piece is
        // decoded on its own. At least one byte is kept, so offset_ advances even through
        // malformed text.
        pieceEnd = offset_ + kLayoutPieceBytes;
        while (pieceEnd > offset_ + 1 && isContinuationByte(text_[pieceEnd])) --pieceEnd;
    }
    size_t contentEnd = pieceEnd;
    if (!partial && contentEnd > offset_ && text_[contentEnd - 1] == '\r') --contentEnd;
    QString line = carried_ + QString::fromUtf8(text_.data() + offset_,
                                                static_cast<qsizetype>(contentEnd - offset_));
    carried_.clear();
    // A whole line takes its newline with it, so a newline that ends the text adds no blank row.
    offset_ = partial ? pieceEnd : std::min(lineEnd + 1, text_.size());

    layout_ = std::make_unique<QTextLayout>(line, font_, printer_.get());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(tabWidth_);
    layout_->setTextOption(option);
    layout_->beginLayout();
    for (QTextLine row = layout_->createLine(); row.isValid(); row = layout_->createLine())
        row.setLineWidth(pageWidth_);
    layout_->endLayout();
    rows_ = layout_->lineCount();
    row_ = 0;
    // The rest of the line follows: its last row may still grow, so it is
    // laid out again with the next piece.
    if (partial && rows_ > 1) {
        carried_ = line.mid(layout_->lineAt(rows_ - 1).textStart());
        // The carried row is left out of this layout's count, or its text would print twice.
        --rows_;
    }
}

bool PrintJob::nextRowReady() {
    while (!layout_ || row_ >= rows_) {
        if (offset_ >= text_.size() && carried_.isEmpty()) return false;
        layOutNextPiece();
    }
    return true;
}

bool PrintJob::paintPage() {
    if (finished_ || cancelled_ || !painter_.isActive()) return false;
    if (!nextRowReady()) {
        finish();
        return false;
    }
    // The painter opens the first page itself. A row is known to be waiting here, so no blank page
    // is added at the end.
    if (pagesPainted_ > 0) printer_->newPage();
    double y = 0;
    while (nextRowReady()) {
        // Fetched anew for each row, because nextRowReady() may have replaced the layout a
        // QTextLine points into.
        const QTextLine row = layout_->lineAt(row_);
        // A row taller than the page is still painted at the top; breaking there would leave it
        // waiting forever.
        if (y > 0 && y + row.height() > pageHeight_) break;
        row.draw(&painter_, QPointF(0, y - row.y()));
        y += row.height();
        ++row_;
    }
    ++pagesPainted_;
    // The last page also returns false, so callers count pages with pagesPainted().
    if (!nextRowReady()) {
        finish();
        return false;
    }
    return true;
}

void PrintJob::finish() {
    finished_ = true;
    layout_.reset();
    if (painter_.isActive()) painter_.end();
}

void PrintJob::cancel() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    layout_.reset();
    if (!painter_.isActive()) return;
    // The abort comes before end(), which would otherwise complete the job.
    printer_->abort();
    painter_.end();
    // Closing the printer completes the file it writes: a cancelled print
    // leaves none behind.
    const QString output = printer_->outputFileName();
    if (!output.isEmpty()) QFile::remove(output);
}

// Follows offset_, which moves when a piece is laid out, so it can run ahead of the rows painted.
// Empty text counts as done, which avoids dividing by zero.
double PrintJob::fraction() const {
    if (finished_ || text_.empty()) return 1.0;
    return static_cast<double>(offset_) / static_cast<double>(text_.size());
}

int PrintJob::printAll(const std::shared_ptr<QPrinter>& printer, const std::string& text) {
    PrintJob job(printer, text);
    if (!job.begin()) return 0;
    while (job.paintPage()) {
    }
    return job.pagesPainted();
}

namespace {

class PrintProgressDialog final : public PrintProgressPanel {
public:
    PrintProgressDialog(QWidget* window, const std::string& title, std::function<void()> cancel) {
        dialog_ = new QDialog(window);
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        dialog_->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        dialog_->setWindowTitle(QStringLiteral("Printing"));
        auto* layout = new QVBoxLayout(dialog_);
        auto* heading = new QLabel(
            QStringLiteral("Printing \u201C%1\u201D\u2026").arg(QString::fromStdString(title)),
            dialog_);
        page_ = new QLabel(dialog_);
        bar_ = new QProgressBar(dialog_);
        bar_->setRange(0, 1000);
        bar_->setTextVisible(false);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog_);
        layout->addWidget(heading);
        layout->addWidget(page_);
        layout->addWidget(bar_);
        layout->addWidget(buttons);
        // Cancel, Escape and closing the panel all stop the job.
        QObject::connect(dialog_, &QDialog::rejected, dialog_, [this, cancel = std::move(cancel)] {
            // close() also makes the dialog emit rejected, which must not cancel the job.
            if (!closing_) cancel();
        });
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog_, &QDialog::reject);
        dialog_->open();
    }
    ~PrintProgressDialog() override { close(); }

    void update(int pagesPainted, double fraction) override {
        // page_ and bar_ belong to the dialog, which deletes itself once closed, so they are used
        // only while the QPointer still holds it.
        if (!dialog_) return;
        page_->setText(QStringLiteral("Page %1").arg(pagesPainted));
        bar_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
    }
    void close() override {
        closing_ = true;
        if (dialog_) dialog_->close();
        dialog_ = nullptr;
    }

private:
    QPointer<QDialog> dialog_;
    QLabel* page_ = nullptr;
    QProgressBar* bar_ = nullptr;
    bool closing_ = false;
};

}  // namespace

std::unique_ptr<PrintProgressPanel> makePrintProgressPanel(QWidget* window,
                                                           const std::string& title,
                                                           std::function<void()> cancel) {
    return std::make_unique<PrintProgressDialog>(window, title, std::move(cancel));
}

}  // namespace tavrin::window
