#pragma once
// Printing of an editor window: the whole document up to 10 MiB, otherwise
// the first pane's selection or the lines around its visible area, as plain
// monospaced text through the print dialog, painted a few pages per turn of
// the main loop behind a progress panel with Cancel. Page Setup edits the
// page settings that every print starts from. Owned by the window
// controller; main thread only.

#include <cstdint>
#include <string>

#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

class QPageLayout;
class QWidget;

namespace tavrin::window {

class WindowHost;

class WindowPrinting final {
public:
    WindowPrinting(WindowText& text, WindowMessages& messages, WindowShell& shell);
    ~WindowPrinting();
    WindowPrinting(const WindowPrinting&) = delete;
    WindowPrinting& operator=(const WindowPrinting&) = delete;

    static constexpr uint64_t kPrintFullLimit = 10'485'760;
    // Prints the document, or above 10 MiB asks for the first pane's
    // selection or the lines around its visible area instead.
    void printDocument();
    // Prints plain text through the print dialog ("Nothing to print" when empty).
    void printText(const std::string& text);
    // The lines of the first pane's view and two screens either side.
    std::string visibleRangeText() const;
    // The margins of the default page settings, on every side (half an inch).
    static constexpr double kDefaultMarginMillimetres = 12.7;
    // The default printer's paper in its default orientation, with margins
    // of 12.7 mm (or the printer's least margins when they are wider).
    static QPageLayout defaultPageLayout();
    // The application's page settings (paper, orientation, margins), kept
    // for the session: every print starts from a copy, Page Setup edits them.
    static QPageLayout& sharedPageLayout();
    // Page Setup: the host's page setup dialog, window-modal on `window`
    // when there is one; accepting it changes the shared page settings.
    static void runPageLayout(WindowHost& host, QWidget* window);

private:
    WindowText& text_;
    WindowMessages& messages_;
    WindowShell& shell_;
    // The print alert's answer reaches the printing only while it exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
