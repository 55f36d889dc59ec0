#pragma once
// The dialogs of the log commands behind one presenter, so that tests
// answer them without a modal loop and read every text: Go To, Timestamp
// Format…, Extract Incident Window and the bookmark note. The Qt presenter
// runs them window-modal over the document window.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::lognav::ui {

struct GoToDialogRequest {
    std::string title;  // "Go To" or "Go to Time"
    std::string informative;
    std::string placeholder;
};

struct TimestampFormatRequest {
    std::string informative;
    std::vector<std::string> formatItems;  // "Auto-detect" and the format titles
    int selectedFormat = 0;
    std::vector<std::string> zoneItems;
    int selectedZone = 0;
    std::string yearText;
};
struct TimestampFormatAnswer {
    int formatIndex = 0;
    int zoneIndex = 0;
    std::string yearText;
};

struct IncidentWindowRequest {
    std::string informative;
    bool secondsEnabled = false;
    int unit = 0;  // 0 lines, 1 seconds
    std::string before = "50";
    std::string after = "50";
};
struct IncidentWindowAnswer {
    int unit = 0;
    std::string before;
    std::string after;
};

struct BookmarkNoteRequest {
    std::string message;
    std::string informative;
    std::string text;
    bool offerRemove = false;
};
struct BookmarkNoteAnswer {
    enum class Button { save, cancel, removeNote };
    Button button = Button::cancel;
    std::string text;
};

class LogNavDialogs {
public:
    virtual ~LogNavDialogs() = default;
    // The field's text when the user chose "Go"; none when cancelled.
    virtual void runGoTo(QWidget* window, const GoToDialogRequest& request,
                         std::function<void(std::optional<std::string>)> completion) = 0;
    virtual void runTimestampFormat(
        QWidget* window, const TimestampFormatRequest& request,
        std::function<void(std::optional<TimestampFormatAnswer>)> completion) = 0;
    virtual void runIncidentWindow(
        QWidget* window, const IncidentWindowRequest& request,
        std::function<void(std::optional<IncidentWindowAnswer>)> completion) = 0;
    virtual void runBookmarkNote(QWidget* window, const BookmarkNoteRequest& request,
                                 std::function<void(BookmarkNoteAnswer)> completion) = 0;

    // The presenter new windows use (the Qt one unless replaced).
    static std::shared_ptr<LogNavDialogs> shared();
    static void setShared(std::shared_ptr<LogNavDialogs> dialogs);
};

std::shared_ptr<LogNavDialogs> makeQtLogNavDialogs();

// Texts the dialogs show.
inline constexpr const char* kGoToTimePlaceholder = "12:34:56 \u00b7 2026-09-04 12:34 \u00b7 +5m";
inline constexpr const char* kGoToPlaceholder = "Line \u00b7 50% \u00b7 b1234 \u00b7 r1234";
inline constexpr const char* kSyslogYearPlaceholder = "Year for syslog lines (they carry none)";
inline constexpr const char* kNotePlaceholder = "What happened here";

}  // namespace tavrin::lognav::ui
