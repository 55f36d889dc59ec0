#pragma once
// Edit ▸ Snippets…: the user's snippets (name, abbreviation expanded by Tab,
// languages, body). The fields save the whole list when their editing ends,
// the body after every change of its text; the editor reads the stored list
// at every Tab, so a change applies at the next one.

#include <QLineEdit>
#include <QPlainTextEdit>

#include <vector>

#include "tools/Snippet.h"
#include "tools/ui/ListEditorWindow.h"

namespace tavrin::tools::ui {

class SnippetsWindow final : public ListEditorWindow {
    Q_OBJECT
public:
    static constexpr const char* kNewName = "New Snippet";

    SnippetsWindow();
    ~SnippetsWindow() override;

    void show();
    const std::vector<Snippet>& snippets() const { return snippets_; }
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* abbreviationField() const { return abbreviationField_; }
    QLineEdit* languagesField() const { return languagesField_; }
    QPlainTextEdit* bodyView() const { return bodyView_; }

    void addSnippet();
    void removeSnippet();
    void storeSelection();
    static QString rowTitle(const Snippet& snippet);
    // "HTML,, JSON " → html, json: split at commas, trimmed, lower-cased.
    static std::vector<std::string> parseLanguages(const std::string& text);

protected:
    int count() const override { return static_cast<int>(snippets_.size()); }
    QString rowTitle(int row) const override {
        return rowTitle(snippets_[static_cast<size_t>(row)]);
    }
    void fillEditors(int row) override;

private:
    std::vector<Snippet> snippets_;
    QLineEdit* nameField_;
    QLineEdit* abbreviationField_;
    QLineEdit* languagesField_;
    QPlainTextEdit* bodyView_;
};

}  // namespace tavrin::tools::ui
