#pragma once
// The alerts and save panels of an editor window behind one interface, so
// that tests answer them without a modal loop and read every text. The Qt
// presenter runs them window-modal over the document window.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::window {

namespace fs = std::filesystem;

struct AlertRequest {
    std::string message;
    std::string informative;
    // Buttons in order; the first is the default. The answer is the index.
    std::vector<std::string> buttons;
    // A key sequence per button ("Ctrl+D"), empty for none.
    std::vector<std::string> shortcuts;
    bool informational = false;
    // A confirmation that only asks (the question icon).
    bool question = false;
    // The critical style (a very large or destructive request), shown with
    // the warning icon: an error icon would say that something failed.
    bool critical = false;
    // Buttons shown but not clickable (by index).
    std::vector<size_t> disabledButtons;
    // A text field under the texts (its placeholder), with check boxes
    // below it, all off; shown only through runFieldAlert.
    std::string fieldPlaceholder;
    // The field's text when it opens (selected).
    std::string fieldValue;
    std::vector<std::string> checkBoxes;
    int fieldWidth = 260;
};

// The answer of an alert with a field: the button, the text and each box.
struct AlertFieldAnswer {
    int button = -1;
    std::string text;
    std::vector<bool> checks;
};

struct SavePanelRequest {
    std::string suggestedName;
    fs::path directory;
    std::string message;
};

class WindowDialogs {
public:
    virtual ~WindowDialogs() = default;
    // Shows the alert; the completion gets the chosen button's index
    // (-1 when it was closed some other way).
    virtual void runAlert(QWidget* window, const AlertRequest& request,
                          std::function<void(int)> completion) = 0;
    // Shows an alert with a text field (first responder) and check boxes.
    // The Qt dialog unless replaced.
    virtual void runFieldAlert(QWidget* window, const AlertRequest& request,
                               std::function<void(AlertFieldAnswer)> completion);
    // Shows a save panel; the completion gets the chosen path or none.
    virtual void runSavePanel(QWidget* window, const SavePanelRequest& request,
                              std::function<void(std::optional<fs::path>)> completion) = 0;

    // The presenter new windows use (the Qt one unless replaced).
    static std::shared_ptr<WindowDialogs> shared();
    static void setShared(std::shared_ptr<WindowDialogs> dialogs);
};

// Window-modal QMessageBox and QFileDialog.
std::shared_ptr<WindowDialogs> makeQtWindowDialogs();

}  // namespace tavrin::window
