#pragma once
// The Find in Files window: scope, folder, file-name patterns, query and
// options, Search/Stop, Replace…, the status line with the skip report, and
// the result table (file, line, preview), read on demand from the session's
// rows. The window shows a FindInFilesSession and forwards its actions to
// it; alerts and the folder panel go through a presenter. Closing the window
// hides it; its state stays for the next show().

#include <QAbstractTableModel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/OwnerToken.h"
#include "tools/FindInFilesSession.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tavrin::tools::ui {

// The answers of the replacement's confirmation.
struct ReplaceAnswer {
    std::string replacement;
    bool keepBackups = true;
};

// Dialogs of the window: a test answers them without a modal loop.
class FindInFilesPresenter {
public:
    virtual ~FindInFilesPresenter() = default;
    // A folder panel; `done` gets the folder, or none when cancelled.
    virtual void chooseFolder(QWidget* window,
                              std::function<void(std::optional<fs::path>)> done) = 0;
    // The confirmation: message, list, a "Replace with" field and the
    // "Keep .bak backups" checkbox (on), buttons "Replace" and "Cancel".
    virtual void confirmReplacement(QWidget* window, const QString& message,
                                    const QString& informative,
                                    std::function<void(std::optional<ReplaceAnswer>)> done) = 0;
    // An alert with one "OK" button.
    virtual void showReport(QWidget* window, const QString& message,
                            const QString& informative) = 0;
};

// The presenter on Qt's dialogs (window-modal).
class QtFindInFilesPresenter final : public FindInFilesPresenter {
public:
    void chooseFolder(QWidget* window, std::function<void(std::optional<fs::path>)> done) override;
    void confirmReplacement(QWidget* window, const QString& message, const QString& informative,
                            std::function<void(std::optional<ReplaceAnswer>)> done) override;
    void showReport(QWidget* window, const QString& message, const QString& informative) override;
};

// The rows of the session as a table: "File", "Line" (1-based), "Match".
class FindInFilesTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FindInFilesTableModel(std::shared_ptr<FindInFilesSession> session,
                                   QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Takes the session's matches: rows appended to the same matches arrive
    // as inserted rows (the view keeps its current row, selection and
    // scroll position); cleared or replaced matches reset the model.
    void reload();

private:
    std::shared_ptr<FindInFilesSession> session_;
    // The rows the view was told of, and the matches they belong to.
    int rows_ = 0;
    uint64_t generation_ = 0;
};

class FindInFilesWindow final : public QWidget {
    Q_OBJECT
public:
    struct Services {
        FindInFilesSession::Services session;
        std::shared_ptr<FindInFilesPresenter> presenter;  // Qt's dialogs when absent
        // Opens a file at a 1-based line (or brings its window forward).
        std::function<void(const fs::path& file, int64_t line)> openAtLine;
        // The folder of the front document, when there is one: the Folder
        // field shows it until the user types or chooses a folder.
        std::function<std::optional<fs::path>()> frontDocumentFolder;
    };
    explicit FindInFilesWindow(Services services, QWidget* parent = nullptr);
    ~FindInFilesWindow() override;

    // Shows the window, raises it and focuses the query field; the Folder
    // field follows the front document until the user set it.
    void showWindow();
    // The entry from the find bar: fills the controls, selects All Open
    // Documents and searches them (a running folder search is cancelled).
    void present(const QString& query, bool caseSensitive, bool regex);

    FindInFilesSession& session() { return *session_; }
    // Controls, for the tests and the application's wiring.
    QComboBox* scopePopup() const { return scopePopup_; }
    QLineEdit* pathField() const { return pathField_; }
    QPushButton* chooseButton() const { return chooseButton_; }
    QLineEdit* globField() const { return globField_; }
    QLineEdit* queryField() const { return queryField_; }
    QCheckBox* caseCheck() const { return caseCheck_; }
    QCheckBox* regexCheck() const { return regexCheck_; }
    QPushButton* searchButton() const { return searchButton_; }
    QPushButton* replaceButton() const { return replaceButton_; }
    QPushButton* skipsButton() const { return skipsButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QTableView* tableView() const { return tableView_; }
    FindInFilesTableModel* model() const { return model_; }

    // Actions.
    void searchClicked();
    void chooseFolder();
    void scopeChanged();
    void rowDoubleClicked(int row);
    void skipsClicked();
    void replaceClicked();

private:
    // The session changed: shows it now, or once per turn of the main loop
    // while a folder search hands over its rows.
    void sessionChanged();
    void refresh();
    FindInFilesPresenter& presenter();
    // The front document's folder (the home folder without one), unless
    // the user typed or chose a folder.
    void followFrontDocument();

    std::shared_ptr<FindInFilesSession> session_;
    Services services_;
    QComboBox* scopePopup_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QLineEdit* globField_ = nullptr;
    QLineEdit* queryField_ = nullptr;
    QCheckBox* caseCheck_ = nullptr;
    QCheckBox* regexCheck_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QPushButton* replaceButton_ = nullptr;
    QPushButton* skipsButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QTableView* tableView_ = nullptr;
    FindInFilesTableModel* model_ = nullptr;
    bool folderSetByUser_ = false;
    bool placed_ = false;
    bool refreshPending_ = false;
    // Changes and answers that come after the window has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::tools::ui
