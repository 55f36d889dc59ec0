#pragma once
// A print of plain text in the fixed-pitch font, painted page by page so that
// the main loop can paint a few pages per turn, show how far it is and stop
// it between two pages.

#include <QFont>
#include <QPainter>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QPrinter;
class QTextLayout;
class QWidget;

namespace tavrin::window {

class PrintJob : public std::enable_shared_from_this<PrintJob> {
public:
    // Longest piece of one line laid out at once (bytes): a longer line is
    // laid out piece by piece, the unfinished last row carried to the next.
    static constexpr size_t kLayoutPieceBytes = 16 * 1024;
    // Pages painted per turn of the main loop.
    static constexpr int kPagesPerSlice = 4;

    PrintJob(std::shared_ptr<QPrinter> printer, std::string text);
    ~PrintJob();
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    // Opens the printer; false when it cannot be opened (nothing is printed).
    bool begin();
    // Paints the next page; false when the text is used up (the job is then
    // finished and the printer closed).
    bool paintPage();
    // Stops the job between pages: what was painted is thrown away (asked of
    // the print system, and a half-written output file is removed).
    void cancel();

    int pagesPainted() const { return pagesPainted_; }
    // How much of the text has been painted, 0 … 1.
    double fraction() const;
    bool isFinished() const { return finished_; }
    bool isCancelled() const { return cancelled_; }

    // Paints everything at once; the number of pages (0 when the printer
    // could not be opened).
    static int printAll(const std::shared_ptr<QPrinter>& printer, const std::string& text);

private:
    // Makes sure a laid-out row is waiting; false at the end of the text.
    bool nextRowReady();
    void layOutNextPiece();
    void finish();

    std::shared_ptr<QPrinter> printer_;
    std::string text_;
    QFont font_;
    QPainter painter_;
    double pageHeight_ = 0;
    double pageWidth_ = 0;
    double tabWidth_ = 0;
    // Where the next piece of text starts, and the unfinished row carried
    // over from a line laid out piece by piece.
    size_t offset_ = 0;
    QString carried_;
    std::unique_ptr<QTextLayout> layout_;
    int row_ = 0;
    int rows_ = 0;
    int pagesPainted_ = 0;
    bool finished_ = false;
    bool cancelled_ = false;
};

// The panel shown while a print of more than one page runs.
class PrintProgressPanel {
public:
    virtual ~PrintProgressPanel() = default;
    virtual void update(int pagesPainted, double fraction) = 0;
    virtual void close() = 0;
};

// The default panel: a window-modal dialog with the job's title, the page
// being printed, a bar and Cancel, which calls `cancel`.
std::unique_ptr<PrintProgressPanel> makePrintProgressPanel(QWidget* window,
                                                           const std::string& title,
                                                           std::function<void()> cancel);

}  // namespace tavrin::window
