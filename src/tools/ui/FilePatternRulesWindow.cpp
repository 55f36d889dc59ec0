/*
 * Edits an in-memory copy of the file pattern rules, one table row per rule, and writes the whole
 * list back after every change. show() loads the copy, fillEditors() puts a rule into the widgets
 * and storeSelection() builds a rule from them again. These two must stay mirror images, because
 * both rely on the same popup positions and item data. Row numbers are indexes into rules_, so the
 * table has to be reloaded whenever the list changes length.
 */
#include "tools/ui/FilePatternRulesWindow.h"

#include <algorithm>

#include "render/ui/FixedPitchFont.h"
#include "render/ui/UiMetrics.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::tools::ui {

namespace {

constexpr const char* kHelp =
    "Patterns are globs: *.log, access-*.txt, or with a slash to match the whole path "
    "(*/exports/*.csv). Rules apply top to bottom; the first match wins for each setting. "
    "Syntax takes a file extension (swift, py, html, log).";

// Goes through QString so that letters outside ASCII are lowered too.
std::string lowerCased(std::string text) {
    return QString::fromStdString(text).toLower().toStdString();
}

}  // namespace

FilePatternRulesWindow::FilePatternRulesWindow()
    : ListEditorWindow(QStringLiteral("File Pattern Rules"), QSize(640, 400), 200,
                       QString::fromUtf8(kHelp)) {
    patternField_ = new QLineEdit;
    patternField_->setPlaceholderText(QStringLiteral("Pattern (*.log)"));
    QFont mono = render::fixedPitchFont();
    mono.setPointSizeF(render::uiPointSize(12));
    patternField_->setFont(mono);
    wrapPopup_ = new QComboBox;
    wrapPopup_->addItems(
        {QStringLiteral("Wrap: Default"), QStringLiteral("Wrap: On"), QStringLiteral("Wrap: Off")});
    tabPopup_ = new QComboBox;
    tabPopup_->addItem(QStringLiteral("Tab Width: Default"));
    // Entry 0 is the "Default" item added above, so popup positions equal kTabChoices indexes:
    // position 3 is width 4.
    for (size_t i = 1; i < kTabChoices.size(); ++i) {
        tabPopup_->addItem(QStringLiteral("Tab Width: %1").arg(kTabChoices[i]));
    }
    encodingPopup_ = new QComboBox;
    // Added without item data, which is how storeSelection() tells "Default" from a real encoding.
    encodingPopup_->addItem(QStringLiteral("Encoding: Default"));
    for (const auto encoding : storage::kAllDetectedEncodings) {
        // UTF-32 is read but not offered as a default.
        if (encoding == storage::DetectedEncoding::utf32LE ||
            encoding == storage::DetectedEncoding::utf32BE)
            continue;
        // The display name is what the user sees; the raw name travels as item data and is what
        // the rule stores.
        encodingPopup_->addItem(
            QString::fromUtf8(storage::displayName(encoding).data(),
                              static_cast<qsizetype>(storage::displayName(encoding).size())),
            QString::fromUtf8(storage::toRaw(encoding).data(),
                              static_cast<qsizetype>(storage::toRaw(encoding).size())));
    }
    syntaxField_ = new QLineEdit;
    syntaxField_->setPlaceholderText(QStringLiteral("Syntax extension (empty = detect)"));
    for (auto* popup : {wrapPopup_, tabPopup_, encodingPopup_}) {
        popup->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        editors()->addWidget(popup, 0, Qt::AlignLeft);
        // Connected after the items are added, so filling the popups stores nothing. The signal
        // also fires when code changes the index, as fillEditors() does, which is why
        // storeSelection() checks suppressStore().
        connect(popup, &QComboBox::currentIndexChanged, this, [this](int) { storeSelection(); });
    }
    // Inserted at the front, so the pattern stands above the popups although they were added
    // first.
    editors()->insertWidget(0, patternField_);
    editors()->addWidget(syntaxField_);
    editors()->addStretch(1);
    for (auto* field : {patternField_, syntaxField_}) {
        // Fires on Return or when the field loses focus, not at each keystroke, so a half-typed
        // pattern is not saved letter by letter.
        connect(field, &QLineEdit::editingFinished, this, [this] { storeSelection(); });
    }
    connect(addButton(), &QPushButton::clicked, this, [this] { addRule(); });
    connect(removeButton(), &QPushButton::clicked, this, [this] { removeRule(); });
}

FilePatternRulesWindow::~FilePatternRulesWindow() {
    // Has to happen here: once the base destructor runs, rules_ is gone and virtual calls no
    // longer reach this class's overrides.
    beginTeardown();
}

void FilePatternRulesWindow::show() {
    rules_ = FilePatternRule::loadAll();
    reloadTable();
    selectRow(rules_.empty() ? -1 : 0);
    present();
}

void FilePatternRulesWindow::fillEditors(int row) {
    // A negative row means no selection and puts every editor back to its default.
    if (row < 0) {
        patternField_->clear();
        wrapPopup_->setCurrentIndex(0);
        tabPopup_->setCurrentIndex(0);
        encodingPopup_->setCurrentIndex(0);
        syntaxField_->clear();
        return;
    }
    const auto& rule = rules_[static_cast<size_t>(row)];
    patternField_->setText(QString::fromStdString(rule.pattern));
    // Position 0 is unset, 1 on and 2 off, the same mapping storeSelection() reads back.
    wrapPopup_->setCurrentIndex(!rule.wrap ? 0 : *rule.wrap ? 1 : 2);
    int tab = 0;
    if (rule.tabWidth) {
        const auto* found = std::ranges::find(kTabChoices, *rule.tabWidth);
        // A width that is not among the choices, such as 6, leaves the popup on "Default".
        if (found != kTabChoices.end() && *rule.tabWidth != 0)
            tab = static_cast<int>(found - kTabChoices.begin());
    }
    tabPopup_->setCurrentIndex(tab);
    const int encoding =
        rule.encoding ? encodingPopup_->findData(QString::fromStdString(*rule.encoding)) : 0;
    // findData() gives -1 for an encoding the popup does not list, UTF-32 for example; that shows
    // as "Default".
    encodingPopup_->setCurrentIndex(std::max(encoding, 0));
    syntaxField_->setText(QString::fromStdString(rule.syntaxExtension.value_or("")));
}

void FilePatternRulesWindow::storeSelection() {
    if (suppressStore()) return;
    const int row = selectedRow();
    if (row < 0) return;
    // Starts from an empty rule, so a setting left at its default stays unset rather than keeping
    // the earlier value.
    FilePatternRule rule;
    rule.pattern = trimmedSpaces(patternField_->text().toStdString());
    if (wrapPopup_->currentIndex() == 1) rule.wrap = true;
    if (wrapPopup_->currentIndex() == 2) rule.wrap = false;
    // A popup without a current item reports -1, which becomes 0, "Default"; 4 is the last index
    // of kTabChoices.
    const int tab = std::clamp(tabPopup_->currentIndex(), 0, 4);
    if (kTabChoices[static_cast<size_t>(tab)] != 0)
        rule.tabWidth = kTabChoices[static_cast<size_t>(tab)];
    const QVariant encoding = encodingPopup_->currentData();
    if (encoding.typeId() == QMetaType::QString) rule.encoding = encoding.toString().toStdString();
    const auto syntax = lowerCased(trimmedSpaces(syntaxField_->text().toStdString()));
    if (!syntax.empty()) rule.syntaxExtension = syntax;
    rules_[static_cast<size_t>(row)] = std::move(rule);
    FilePatternRule::saveAll(rules_);
    reloadRow(row);
}

void FilePatternRulesWindow::addRule() {
    // Appended last with no settings, so the rules above it take precedence where they match the
    // same file.
    rules_.push_back(FilePatternRule{kNewPattern, {}, {}, {}, {}});
    FilePatternRule::saveAll(rules_);
    reloadTable();
    selectRow(count() - 1);
    patternField_->setFocus(Qt::OtherFocusReason);
}

void FilePatternRulesWindow::removeRule() {
    const int row = selectedRow();
    if (row < 0) return;
    rules_.erase(rules_.begin() + row);
    FilePatternRule::saveAll(rules_);
    reloadTable();
    // Keeps the same position, now held by the following rule, or steps back at the end: removing
    // row 2 of three leaves two rows and selects row 1.
    selectRow(rules_.empty() ? -1 : std::min(row, count() - 1));
}

QString FilePatternRulesWindow::rowTitle(const FilePatternRule& rule) {
    std::vector<std::string> names;
    // Tags tell which settings are present, not their values, so wrap turned off is also tagged. A
    // rule with wrap and tab width reads "*.log  ·  wrap tab".
    if (rule.wrap) names.emplace_back("wrap");
    if (rule.tabWidth) names.emplace_back("tab");
    if (rule.encoding) names.emplace_back("enc");
    if (rule.syntaxExtension) names.emplace_back("syntax");
    std::string title = rule.pattern;
    for (size_t i = 0; i < names.size(); ++i) {
        title += (i == 0 ? "  \u00B7  " : " ") + names[i];
    }
    return QString::fromStdString(title);
}

}  // namespace tavrin::tools::ui
