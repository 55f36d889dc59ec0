/*
 * Edits the stored snippets in memory and writes the whole list back after each change. show()
 * loads the list and selects a row, fillEditors() copies a row into the fields, and
 * storeSelection() carries the fields back into the selected row. Rows are indexes into snippets_,
 * so adding or removing a snippet is followed by a reload of the table before a row is selected.
 */
#include "tools/ui/SnippetsWindow.h"
#include "render/ui/FixedPitchFont.h"

#include <algorithm>

#include "render/ui/UiMetrics.h"

namespace tavrin::tools::ui {

namespace {

constexpr const char* kSnippetsHelp =
    "Body: $1\u2026$9 tab stops, ${1:default}, $0 final caret, repeated stops mirror, $DATE "
    "$TIME $FILENAME $CLIPBOARD, \\$ for a literal dollar. Languages: comma-separated ids "
    "(swift, python, html\u2026), empty = everywhere.";

}  // namespace

SnippetsWindow::SnippetsWindow()
    : ListEditorWindow(QStringLiteral("Snippets"), QSize(640, 420), 180,
                       QString::fromUtf8(kSnippetsHelp)) {
    nameField_ = new QLineEdit;
    nameField_->setPlaceholderText(QStringLiteral("Name"));
    abbreviationField_ = new QLineEdit;
    abbreviationField_->setPlaceholderText(QStringLiteral("Abbreviation (expands on Tab)"));
    languagesField_ = new QLineEdit;
    languagesField_->setPlaceholderText(QStringLiteral("Languages (empty = all)"));
    bodyView_ = new QPlainTextEdit;
    QFont mono = render::fixedPitchFont();
    mono.setPointSizeF(render::uiPointSize(12));
    bodyView_->setFont(mono);
    // Tab types a tab character into the body instead of moving the focus on.
    bodyView_->setTabChangesFocus(false);
    for (auto* field : {nameField_, abbreviationField_, languagesField_}) {
        editors()->addWidget(field);
        connect(field, &QLineEdit::editingFinished, this, [this] { storeSelection(); });
    }
    // The body takes the height the fields and the help leave.
    editors()->addWidget(bodyView_, 1);
    // QPlainTextEdit has no editingFinished signal, so the body is stored at each change of its
    // text.
    connect(bodyView_, &QPlainTextEdit::textChanged, this, [this] { storeSelection(); });
    connect(addButton(), &QPushButton::clicked, this, [this] { addSnippet(); });
    connect(removeButton(), &QPushButton::clicked, this, [this] { removeSnippet(); });
}

SnippetsWindow::~SnippetsWindow() {
    // Has to run here in the destructor's body, while snippets_ still exists: members are
    // destroyed before the base class part is.
    beginTeardown();
}

void SnippetsWindow::show() {
    snippets_ = SnippetStore::load();
    reloadTable();
    selectRow(snippets_.empty() ? -1 : 0);
    present();
}

void SnippetsWindow::fillEditors(int row) {
    if (row < 0) {
        nameField_->clear();
        abbreviationField_->clear();
        languagesField_->clear();
        bodyView_->clear();
        return;
    }
    const auto& snippet = snippets_[static_cast<size_t>(row)];
    nameField_->setText(QString::fromStdString(snippet.name));
    abbreviationField_->setText(QString::fromStdString(snippet.abbreviation));
    QStringList languages;
    for (const auto& language : snippet.languages) languages << QString::fromStdString(language);
    languagesField_->setText(languages.join(QStringLiteral(", ")));
    // setPlainText() emits textChanged, which calls storeSelection(); suppressStore() is what can
    // hold that store back. setText() on the line edits emits no editingFinished.
    bodyView_->setPlainText(QString::fromStdString(snippet.body));
}

std::vector<std::string> SnippetsWindow::parseLanguages(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& piece : QString::fromStdString(text).split(QLatin1Char(','))) {
        const auto trimmed = trimmedSpaces(piece.toStdString());
        // Blank pieces are dropped, so " , " gives an empty list, which stands for every language.
        if (!trimmed.empty())
            out.push_back(QString::fromStdString(trimmed).toLower().toStdString());
    }
    return out;
}

void SnippetsWindow::storeSelection() {
    if (suppressStore()) return;
    const int row = selectedRow();
    if (row < 0) return;
    auto& snippet = snippets_[static_cast<size_t>(row)];
    snippet.name = nameField_->text().toStdString();
    snippet.abbreviation = trimmedSpaces(abbreviationField_->text().toStdString());
    snippet.languages = parseLanguages(languagesField_->text().toStdString());
    snippet.body = bodyView_->toPlainText().toStdString();
    SnippetStore::save(snippets_);
    reloadRow(row);
}

void SnippetsWindow::addSnippet() {
    snippets_.push_back(Snippet{kNewName, "", "", {}});
    SnippetStore::save(snippets_);
    reloadTable();
    // The new snippet was appended, so it is the last row.
    selectRow(count() - 1);
    nameField_->setFocus(Qt::OtherFocusReason);
}

void SnippetsWindow::removeSnippet() {
    const int row = selectedRow();
    if (row < 0) return;
    snippets_.erase(snippets_.begin() + row);
    SnippetStore::save(snippets_);
    reloadTable();
    // Selects the row that slid into the gap, or the new last one: removing index 2 of three rows
    // gives min(2, 1) = 1. An emptied list gives -1, for which fillEditors() clears the fields.
    selectRow(snippets_.empty() ? -1 : std::min(row, count() - 1));
}

QString SnippetsWindow::rowTitle(const Snippet& snippet) {
    std::string title = snippet.name;
    if (!snippet.abbreviation.empty()) title += "  \u00B7  " + snippet.abbreviation;
    return QString::fromStdString(title);
}

}  // namespace tavrin::tools::ui
