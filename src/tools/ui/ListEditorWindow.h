#pragma once
// The settings windows' common shape: a one-column list of entries on the
// left with "+" and "−" under it, the editors of the selected entry on the
// right and a help label at the bottom right. Every edit is written back
// into the selected entry and saved at once; filling the editors from the
// list never writes anything back. The window hides when closed.

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace tavrin::tools::ui {

class ListEditorWindow : public QWidget {
    Q_OBJECT
public:
    QListWidget* list() const { return list_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    QLabel* hint() const { return hint_; }
    // The selected row, or −1.
    int selectedRow() const;
    // Selects a row (replacing the selection) and loads its editors.
    void selectRow(int row);

    // Spaces, tabs and the other Unicode space separators trimmed at both
    // ends; line breaks stay.
    static std::string trimmedSpaces(const std::string& text);
    // The same with line breaks trimmed too.
    static std::string trimmedBlank(const std::string& text);

protected:
    // `size` is the designed size of the window; its least size is what
    // its contents need.
    ListEditorWindow(const QString& title, QSize size, int listWidth, const QString& help);

    // Shows the window, raised and active; sized and placed at the first
    // showing.
    void present();

    // The entries and their row texts.
    virtual int count() const = 0;
    virtual QString rowTitle(int row) const = 0;
    // A row drawn in the disabled text colour.
    virtual bool rowGreyed(int) const { return false; }
    // Fills the editors from the selected entry (suppressStore is set).
    virtual void fillEditors(int row) = 0;

    // Rebuilds every row's text.
    void reloadTable();
    void reloadRow(int row);
    // Fills the editors without storing anything.
    void loadSelection();
    bool suppressStore() const { return suppressStore_ || tearingDown_; }
    // From the subclass's destructor: a field that loses the focus while
    // the window goes away stores nothing and fills nothing, and no signal
    // of the window's widgets reaches the window any more (QWidget's
    // destructor hides the window and deletes its widgets after this
    // class's and the subclass's destructors have run).
    void beginTeardown();
    // Where the window's editors go, top to bottom.
    QVBoxLayout* editors() const { return editors_; }
    // The row under the list (the severity window's extra buttons).
    QHBoxLayout* buttonRow() const { return buttonRow_; }
    QVBoxLayout* listColumn() const { return listColumn_; }

private:
    void setRowText(QListWidgetItem* item, int row);

    QListWidget* list_;
    QPushButton* addButton_;
    QPushButton* removeButton_;
    QLabel* hint_;
    QVBoxLayout* editors_;
    QHBoxLayout* buttonRow_;
    QVBoxLayout* listColumn_;
    bool suppressStore_ = false;
    bool reloading_ = false;
    bool tearingDown_ = false;
    QSize designedSize_;
    bool placed_ = false;
};

}  // namespace tavrin::tools::ui
