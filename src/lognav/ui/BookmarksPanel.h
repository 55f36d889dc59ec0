#pragma once
// The floating bookmarks panel of an editor window: Line, Time, Level, Text
// and an editable Note per bookmark, a count line and the buttons Remove,
// Extract Window… and Copy as Incident Notes. It holds no bookmark logic:
// it reads the document's store and changes it only through the store's
// operations. Reloads that arrive while a note is edited or committed wait
// until the edit ends, so the table never reloads under an open editor.

#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lognav/BookmarkStore.h"
#include "lognav/IncidentNotes.h"
#include "platform/OwnerToken.h"

class QLabel;
class QPushButton;

namespace tavrin::lognav::ui {

// The computed cells of one bookmarked line.
struct BookmarkRowInfo {
    std::optional<std::string> time;
    std::optional<std::string> level;
    std::string text;
    bool operator==(const BookmarkRowInfo&) const = default;
};

// What the panel needs of its editor window.
class BookmarksPanelHost {
public:
    virtual ~BookmarksPanelHost() = default;
    virtual BookmarkStore& bookmarkStore() = 0;
    virtual std::string documentDisplayName() const = 0;
    // None for a line outside the document.
    virtual std::optional<BookmarkRowInfo> bookmarkInfo(int64_t line) = 0;
    virtual void jumpToLine(int64_t line) = 0;
    virtual void extractIncidentWindow() = 0;
};

// A table whose Return and keypad Enter start editing the selected note.
class BookmarksTableView final : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
    std::function<void()> onReturnKey;
    bool isEditing() const { return state() == QAbstractItemView::EditingState; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class BookmarksPanel final : public QWidget {
    Q_OBJECT
public:
    enum Column { lineColumn, timeColumn, levelColumn, textColumn, noteColumn, columnCount };

    explicit BookmarksPanel(std::weak_ptr<BookmarksPanelHost> host, QWidget* parent = nullptr);
    ~BookmarksPanel() override;

    // Rebuilds the rows from the store, keeping the selected lines selected.
    void reload();
    // A reload now, or once the note edit ends.
    void requestReload();
    // Recomputes the Time, Level and Text cells of the rows in view.
    void refreshVisibleRows();
    // "Bookmarks: <name>", or "Bookmarks" for an empty name.
    void setDocumentName(const std::string& name);
    // Starts editing the note of the selected row (the last selected).
    void editSelectedNote();
    // Ends a running note edit, committing it; false when refused.
    bool endNoteEditing();
    // One incident-notes row per bookmark, in line order.
    std::vector<IncidentNotes::Row> incidentRows();

    void removeClicked();
    void copyClicked();
    void extractClicked();
    void rowDoubleClicked(int row);

    // ---- State, for the window and tests ----
    const std::vector<int64_t>& rows() const { return rows_; }
    bool isEditingNote() const;
    // The open note editor, if any.
    QWidget* noteEditor() const;
    bool reloadPending() const { return reloadPending_; }
    bool refreshPending() const { return refreshPending_; }
    BookmarksTableView* tableView() const { return tableView_; }
    QLabel* countLabel() const { return countLabel_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* extractButton() const { return extractButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    // The cell text of a row and column (empty outside the rows).
    QString cellText(int row, int column);
    // How many cell infos were computed (each line once until a refresh).
    int64_t infoRequests() const { return infoRequests_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Nested, so that they read the panel's rows as its members do.
    class Model;
    class NoteDelegate;

    const BookmarkRowInfo& info(int64_t line);
    // The width a cell needs for `text`.
    int cellWidth(const QString& text) const;
    // Sizes the Line column to its largest number.
    void fitNumberColumns();
    void updateButtons();
    void commitNote(int row, const QString& value);
    void noteEditingEnded();
    void flushPendingReload();

    std::weak_ptr<BookmarksPanelHost> host_;
    BookmarksTableView* tableView_ = nullptr;
    Model* model_ = nullptr;
    NoteDelegate* delegate_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPushButton* extractButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    std::vector<int64_t> rows_;
    std::map<int64_t, BookmarkRowInfo> infoCache_;
    bool reloadPending_ = false;
    bool refreshPending_ = false;
    bool committingNote_ = false;
    std::optional<int64_t> editingNoteLine_;
    int64_t infoRequests_ = 0;
    // Keys and posted work that come after the panel has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::lognav::ui
