#include "app/MenuInstallers.h"

#include <algorithm>
#include <string_view>

#include "csvui/CSVGridContextMenu.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowLogNav.h"
#include "window/WindowSaving.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::app::MenuInstallers {

namespace {

using csvui::CSVGridContextMenu;
using window::CSVColumnEdits;
using window::CSVGridEdits;
using window::CSVRewrites;
using window::CSVTableCommands;
using window::CSVWindowMode;
using window::EditorWindowController;
using window::LogNavCommands;
using window::WindowFilter;
using window::WindowFind;
using window::WindowLineCommands;
using window::WindowLiveFiles;
using window::WindowSaving;
using FindPanel = window::FindPanelAction;

const MenuItemSpec kSeparator{"", ""};

MenuItemSpec item(std::string title, std::string_view action, int tag = 0, std::string key = {}) {
    return MenuItemSpec{std::move(title), std::string(action), tag, std::move(key)};
}

// A find-panel item: its command travels as the item's tag.
MenuItemSpec findItem(std::string title, window::FindPanelAction action, std::string key = {}) {
    return item(std::move(title), WindowFind::kFindPanelAction, window::toRaw(action),
                std::move(key));
}

MenuItemSpec submenu(std::string title, std::vector<MenuItemSpec> items) {
    MenuItemSpec spec{std::move(title), ""};
    spec.submenu = std::move(items);
    return spec;
}

MenuItemSpec checkable(std::string title, std::string_view action, std::string key = {}) {
    MenuItemSpec spec{std::move(title), std::string(action), 0, std::move(key)};
    spec.checkable = true;
    return spec;
}

void insertAt(std::vector<MenuItemSpec>& items, int index, MenuItemSpec spec) {
    index = std::clamp(index, 0, static_cast<int>(items.size()));
    items.insert(items.begin() + index, std::move(spec));
}

std::vector<MenuItemSpec> tagged(std::string_view action,
                                 std::initializer_list<std::pair<int, const char*>> entries) {
    std::vector<MenuItemSpec> items;
    for (const auto& [tag, title] : entries) items.push_back(item(title, action, tag));
    return items;
}

}  // namespace

int indexOfItem(const std::vector<MenuItemSpec>& items, const std::string& title) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].title == title) return static_cast<int>(i);
    }
    return -1;
}

MenuSpec* findMenu(std::vector<MenuSpec>& menus, const std::string& title) {
    for (auto& menu : menus) {
        std::string plain = menu.title;
        std::erase(plain, '&');
        if (plain == title) return &menu;
    }
    return nullptr;
}

std::vector<MenuSpec> baseMenus() {
    return {
        {"&File",
         {
             item("New", "newDocument:", 0, "Ctrl+N"),
             item("Open\u2026", "openDocument:", 0, "Ctrl+O"),
             submenu("Open Recent", {}),
             kSeparator,
             item("Close", EditorWindowController::kPerformCloseAction, 0, "Ctrl+W"),
             item("Save", WindowSaving::kSaveDocumentAction, 0, "Ctrl+S"),
             item("Save As\u2026", WindowSaving::kSaveDocumentAsAction, 0, "Ctrl+Shift+S"),
             item("Revert to Saved", WindowSaving::kRevertDocumentToSavedAction),
             submenu("Reopen with Encoding", tagged("reopenWithEncoding:", {{0, "UTF-8"},
                                                                            {1, "UTF-8 (BOM)"},
                                                                            {2, "UTF-16 LE"},
                                                                            {3, "UTF-16 BE"},
                                                                            {4, "Shift-JIS"},
                                                                            {5, "EUC-JP"},
                                                                            {6, "GB18030"},
                                                                            {7, "Big5"},
                                                                            {8, "EUC-KR"},
                                                                            {9, "Windows-1252"},
                                                                            {10, "ISO-8859-1"}})),
             kSeparator,
             item("Compare With\u2026", "compareWithFile:"),
             kSeparator,
             item("Page Setup\u2026", "runPageLayout:"),
             item("Print\u2026", EditorWindowController::kPrintDocumentAction, 0, "Ctrl+P"),
             kSeparator,
             item("Quit", "terminate:", 0, "Ctrl+Q"),
         }},
        {"&Edit",
         {
             item("Undo", "undo:", 0, "Ctrl+Z"),
             item("Redo", "redo:", 0, "Ctrl+Shift+Z"),
             kSeparator,
             item("Cut", "cut:", 0, "Ctrl+X"),
             item("Copy", "copy:", 0, "Ctrl+C"),
             item("Paste", "paste:", 0, "Ctrl+V"),
             item("Delete", "delete:"),
             item("Select All", "selectAll:", 0, "Ctrl+A"),
             kSeparator,
             submenu("Find",
                     {
                         findItem("Find\u2026", FindPanel::showFindInterface, "Ctrl+F"),
                         findItem("Find and Replace\u2026", FindPanel::showReplaceInterface,
                                  "Ctrl+Alt+F"),
                         findItem("Find Next", FindPanel::next, "Ctrl+G"),
                         findItem("Find Previous", FindPanel::previous, "Ctrl+Shift+G"),
                         findItem("Use Selection for Find", FindPanel::setFindString, "Ctrl+E"),
                         kSeparator,
                         findItem("Replace", FindPanel::replace),
                         findItem("Replace All", FindPanel::replaceAll),
                         findItem("Replace and Find", FindPanel::replaceAndFind),
                         kSeparator,
                         findItem("Find Results", FindPanel::showResults),
                         kSeparator,
                         item("Find in Files\u2026", "showFindInFiles:", 0, "Ctrl+Shift+F"),
                     }),
             submenu(
                 "Filter",
                 {
                     checkable("Filter Lines", WindowFilter::kToggleFilterBarAction,
                               "Ctrl+Shift+L"),
                     item("Refresh Filter", WindowFilter::kRefreshFilterAction),
                     item("Clear Filter", WindowFilter::kClearFilterAction),
                     kSeparator,
                     checkable("Filter Entire File", WindowFilter::kToggleEntireFileFilterAction),
                     item("Save Filter As\u2026", WindowFilter::kSaveFilterAsAction),
                     item("Extract Filtered Lines", WindowFilter::kExtractFilteredLinesAction),
                     kSeparator,
                     item("Delete or Keep Lines Matching\u2026",
                          WindowLineCommands::kDeleteLinesMatchingAction),
                 }),
         }},
        {"&Text",
         {
             item("Uppercase", "textUppercase:"),
             item("Lowercase", "textLowercase:"),
             item("Title Case", "textTitleCase:"),
             kSeparator,
             item("Sort Lines Ascending", "textSortLinesAscending:"),
             item("Sort Lines Descending", "textSortLinesDescending:"),
             item("Sort Lines Numerically", "textSortLinesNumeric:"),
             item("Sort Lines by Length", "textSortLinesByLength:"),
             item("Reverse Lines", "textReverseLines:"),
             item("Delete Duplicate Lines", "textDeleteDuplicateLines:"),
             item("Delete Lines Matching\u2026", WindowLineCommands::kDeleteLinesMatchingAction, 1),
             kSeparator,
             item("Base64 Encode", "textBase64Encode:"),
             item("Base64 Decode", "textBase64Decode:"),
             item("URL Encode", "textURLEncode:"),
             item("URL Decode", "textURLDecode:"),
             kSeparator,
             item("Format JSON", "textFormatJSON:"),
             item("Format XML", "textFormatXML:"),
             item("Narrow", "textNarrow:"),
             item("Widen", "textWiden:"),
             kSeparator,
             item("Word Count", "textWordCount:"),
         }},
        {"&CSV",
         {
             checkable("CSV Grid", window::WindowViewModes::kToggleCSVModeAction),
             kSeparator,
             item("Sort\u2026", CSVTableCommands::kSortDialogAction),
             item("Clear Row Filter", CSVTableCommands::kClearRowFilterAction),
         }},
        {"&View",
         {
             item("Command Palette\u2026", "showCommandPalette:", 0, "Ctrl+Shift+P"),
             kSeparator,
             item("Diagnostics Overlay", EditorWindowController::kToggleDebugOverlayAction, 0,
                  "Ctrl+Alt+D"),
         }},
        {"&Window", {}},
        {"&Help", {}},
    };
}

void installFileMenuItems(std::vector<MenuSpec>& menus) {
    MenuSpec* file = findMenu(menus, "File");
    if (!file) return;
    if (MenuSpec* window = findMenu(menus, "Window")) {
        auto& items = window->items;
        insertAt(items, 0, item("Move Tab to New Window", "moveTabToNewWindow:"));
        insertAt(items, 1, item("Show Previous Tab", "showPreviousTab:", 0, "Ctrl+Shift+Tab"));
        insertAt(items, 2, item("Show Next Tab", "showNextTab:", 0, "Ctrl+Tab"));
        auto hiddenPrevious = item("Show Previous Tab", "showPreviousTab:", 1, "Ctrl+Shift+[");
        hiddenPrevious.hidden = true;
        insertAt(items, 3, hiddenPrevious);
        auto hiddenNext = item("Show Next Tab", "showNextTab:", 1, "Ctrl+Shift+]");
        hiddenNext.hidden = true;
        insertAt(items, 4, hiddenNext);
    }
    int i = indexOfItem(file->items, "Open Recent");
    if (i < 0) i = 1;
    insertAt(file->items, i + 1, item("Quick Open\u2026", "showQuickOpen:", 0, "Ctrl+Shift+O"));
    insertAt(file->items, i + 2, item("Reopen Closed Tab", "reopenClosedTab:", 0, "Ctrl+Shift+T"));
    insertAt(file->items, i + 3, submenu("Workspaces", {}));
}

void installJobsItem(std::vector<MenuSpec>& menus) {
    MenuSpec* window = findMenu(menus, "Window");
    if (!window) return;
    if (!window->items.empty()) window->items.push_back(kSeparator);
    window->items.push_back(item("Jobs", "showJobsPanel:"));
}

void installEditSelectionItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    edit->items.push_back(kSeparator);
    edit->items.push_back(item("Expand Selection", "expandSelection:"));
    edit->items.push_back(item("Contract Selection", "contractSelection:"));
    edit->items.push_back(item("Select Next Occurrence", "textSelectNextOccurrence:"));
    edit->items.push_back(item("Select All Occurrences",
                               WindowLineCommands::kSelectAllOccurrencesAction, 0, "Alt+F3"));
    edit->items.push_back(kSeparator);
    edit->items.push_back(submenu(
        "Bookmarks",
        {item("Toggle Bookmark", WindowLineCommands::kToggleBookmarkAction, 0, "Ctrl+F2"),
         item("Next Bookmark", WindowLineCommands::kNextBookmarkAction, 0, "F2"),
         item("Previous Bookmark", WindowLineCommands::kPreviousBookmarkAction, 0, "Shift+F2"),
         kSeparator,
         item("Bookmark Lines Matching\u2026", WindowLineCommands::kBookmarkLinesMatchingAction),
         item("Bookmark All Filtered Lines", WindowLineCommands::kBookmarkAllFilteredAction),
         item("Clear All Bookmarks", WindowLineCommands::kClearAllBookmarksAction), kSeparator,
         item("Extract Bookmarked Lines", WindowLineCommands::kExtractBookmarkedLinesAction),
         item("Delete Bookmarked Lines", WindowLineCommands::kDeleteBookmarkedLinesAction),
         item("Delete Non-Bookmarked Lines",
              WindowLineCommands::kDeleteNonBookmarkedLinesAction)}));
}

void installEditCodeItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    auto& items = edit->items;
    items.push_back(kSeparator);
    items.push_back(item("Toggle Line Comment", "textToggleLineComment:"));
    items.push_back(item("Toggle Block Comment", "textToggleBlockComment:"));
    items.push_back(item("Complete Word", "completeWord:"));
    items.push_back(submenu(
        "Brackets",
        {item("Jump to Matching Bracket", "textJumpToMatchingBracket:"),
         item("Select Surrounding Pair", "textSelectSurroundingPair:"),
         item("Delete Surrounding Pair", "textDeleteSurroundingPair:"),
         submenu("Change Surrounding Pair To",
                 tagged("textChangeSurroundingPair:", {{0, "( )"}, {1, "[ ]"}, {2, "{ }"}})),
         kSeparator, checkable("Auto-Close Brackets", "toggleAutoCloseBrackets:")}));
    items.push_back(item("Snippets\u2026", "showSnippetsWindow:"));
    items.push_back(item("File Pattern Rules\u2026", "showFilePatternRules:"));
    items.push_back(item("Keyboard\u2026", "showPreferences:"));
    // Clipboard History… follows Paste (its key comes from the default table).
    const int paste = indexOfItem(items, "Paste");
    if (paste >= 0)
        insertAt(items, paste + 1, item("Clipboard History\u2026", "showClipboardHistory:"));
}

void installAppearanceMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    auto themes = tagged("editorThemePicked:", {{0, "System"}, {1, "Dark"}, {2, "Light"}});
    for (auto& theme : themes) theme.checkable = true;
    view->items.push_back(kSeparator);
    view->items.push_back(submenu("Appearance", std::move(themes)));
}

void installTextMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* text = findMenu(menus, "Text");
    if (!text) return;
    auto& items = text->items;
    const int t = indexOfItem(items, "Title Case");
    insertAt(items, t + 1, item("Sentence Case", "textSentenceCase:"));
    insertAt(items, t + 2, item("Toggle Case", "textToggleCase:"));
    insertAt(items, t + 3,
             submenu("Identifier Case", tagged("textConvertIdentifierCase:", {{0, "camelCase"},
                                                                              {1, "PascalCase"},
                                                                              {2, "snake_case"},
                                                                              {3, "kebab-case"},
                                                                              {4, "CONSTANT_CASE"},
                                                                              {5, "dot.case"},
                                                                              {6, "space case"}})));
    const auto lines = submenu(
        "Lines",
        {item("Duplicate Line", "textDuplicateLine:"), item("Delete Line", "textDeleteLine:"),
         item("Copy Line", "textCopyLine:"), kSeparator, item("Move Line Up", "textMoveLineUp:"),
         item("Move Line Down", "textMoveLineDown:"), kSeparator,
         item("Join Lines", "textJoinLines:"),
         item("Split Lines at Delimiter\u2026", "textSplitLinesAtDelimiter:"), kSeparator,
         item("Shuffle Lines", "textShuffleLines:"),
         item("Remove Empty Lines", "textRemoveEmptyLines:"),
         item("Keep Only Duplicate Lines", "textKeepDuplicateLines:"), kSeparator,
         item("Indent", "textIndentLines:"), item("Outdent", "textOutdentLines:"), kSeparator,
         item("Number Lines\u2026", "textNumberLines:"),
         item("Add Prefix/Suffix\u2026", "textPrefixSuffixLines:")});
    const auto whitespace = submenu(
        "Whitespace",
        {item("Trim Trailing Whitespace", "textTrimTrailingWhitespace:"),
         item("Trim Leading and Trailing", "textTrimLeadingTrailingWhitespace:"),
         item("Collapse Repeated Spaces", "textCollapseRepeatedSpaces:"),
         item("Convert Non-Breaking Spaces", "textConvertNonbreakingSpaces:"), kSeparator,
         item("Convert Tabs to Spaces", "textTabsToSpaces:"),
         item("Convert Spaces to Tabs", "textSpacesToTabs:"),
         item("Normalize Indentation\u2026", "textNormalizeIndentation:"), kSeparator,
         item("Detect Mixed Indentation", "textDetectMixedIndentation:"), kSeparator,
         submenu("Tab Width",
                 tagged("setTabWidth:",
                        {{2, "2 Spaces"}, {3, "3 Spaces"}, {4, "4 Spaces"}, {8, "8 Spaces"}}))});
    const auto numbers =
        submenu("Numbers", {item("Increment Numbers", "textIncrementNumbers:"),
                            item("Decrement Numbers", "textDecrementNumbers:"), kSeparator,
                            item("Apply Arithmetic\u2026", "textApplyArithmetic:"),
                            item("Pad Numbers\u2026", "textPadNumbers:"),
                            item("Convert Number Base\u2026", "textConvertNumberBase:"), kSeparator,
                            item("Sum Numbers", "textSumNumbers:")});
    const auto paragraphs =
        submenu("Paragraphs", {item("Hard Wrap to Column\u2026", "textHardWrapLines:"),
                               item("Reflow to Column\u2026", "textReflowParagraphs:"),
                               item("Unwrap Paragraphs", "textUnwrapParagraphs:")});
    const auto dateTime =
        submenu("Insert Date/Time", tagged("textInsertDateTime:", {{0, "Date (YYYY-MM-DD)"},
                                                                   {1, "Time (HH:MM:SS)"},
                                                                   {2, "Date and Time"},
                                                                   {3, "ISO 8601 Timestamp"},
                                                                   {4, "ISO 8601 UTC"},
                                                                   {5, "Unix Epoch Seconds"}}));
    const int d = indexOfItem(items, "Delete Lines Matching\u2026");
    insertAt(items, d + 1, lines);
    insertAt(items, d + 2, whitespace);
    insertAt(items, d + 3, numbers);
    insertAt(items, d + 4, paragraphs);
    insertAt(items, d + 5, dateTime);

    const auto escapes = submenu(
        "Escapes",
        {item("HTML Encode", "textHTMLEncode:"), item("HTML Decode", "textHTMLDecode:"),
         item("XML Escape", "textXMLEscape:"), item("XML Unescape", "textXMLUnescape:"), kSeparator,
         item("JSON Escape", "textJSONEscape:"), item("JSON Unescape", "textJSONUnescape:"),
         kSeparator, item("Hex Encode", "textHexEncode:"), item("Hex Decode", "textHexDecode:"),
         item("Unicode Escape", "textUnicodeEscape:"),
         item("Unicode Unescape", "textUnicodeUnescape:"), kSeparator, item("ROT13", "textROT13:"),
         kSeparator,
         submenu("Normalize Unicode", tagged("textNormalizeUnicode:",
                                             {{0, "NFC"}, {1, "NFD"}, {2, "NFKC"}, {3, "NFKD"}}))});
    const auto hash = submenu(
        "Hash",
        tagged("textHashSelection:", {{0, "SHA-256"}, {1, "SHA-512"}, {2, "SHA-1"}, {3, "MD5"}}));
    const int u = indexOfItem(items, "URL Decode");
    insertAt(items, u + 1, escapes);
    insertAt(items, u + 2, hash);
    const int w = indexOfItem(items, "Word Count");
    insertAt(items, w + 1, item("Statistics\u2026", "textStatistics:"));
}

void installCSVMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* csv = findMenu(menus, "CSV");
    if (!csv) return;
    auto& items = csv->items;
    const int c = indexOfItem(items, "Clear Row Filter");
    if (c >= 0) {
        insertAt(items, c,
                 item("Advanced Filter\u2026", CSVTableCommands::kAdvancedFilterRowsAction));
        insertAt(
            items, c + 1,
            item("Filter by Column Values\u2026", CSVTableCommands::kFilterByColumnValuesAction));
    }
    // The table commands after Sort…, the simple row filter before the others.
    if (const int sort = indexOfItem(items, "Sort\u2026"); sort >= 0) {
        insertAt(items, sort + 1,
                 item("Delete Duplicates\u2026", CSVTableCommands::kDeleteDuplicatesAction));
        insertAt(items, sort + 2, item("Frequency Counts", CSVTableCommands::kCountFrequentAction));
    }
    if (const int advanced = indexOfItem(items, "Advanced Filter\u2026"); advanced >= 0)
        insertAt(items, advanced, item("Filter Rows\u2026", CSVTableCommands::kFilterRowsAction));
    const std::vector<MenuItemSpec> appended = {
        kSeparator,
        checkable("First Row Is Header", CSVWindowMode::kToggleHeaderRowAction),
        item("Promote Row to Header", CSVGridEdits::kPromoteRowToHeaderAction),
        item("Edit Cell Value\u2026", CSVGridEdits::kEditCellValueAction),
        item("Rename Column\u2026", CSVGridEdits::kRenameColumnAction),
        item("Add Header Row", CSVGridEdits::kAddHeaderRowAction),
        kSeparator,
        item("Insert Row Above", CSVGridContextMenu::kInsertRowAboveAction),
        item("Insert Row Below", CSVGridContextMenu::kInsertRowBelowAction),
        item("Delete Row", CSVGridContextMenu::kDeleteRowAction),
        kSeparator,
        item("Hide Column", CSVGridEdits::kHideColumnAction),
        item("Show All Columns", CSVGridEdits::kShowAllColumnsAction),
        submenu("Freeze Columns",
                tagged(CSVGridEdits::kFreezeColumnsAction, {{0, "None"},
                                                            {1, "First 1 Column"},
                                                            {2, "First 2 Columns"},
                                                            {3, "First 3 Columns"},
                                                            {-1, "Up to Selected Column"}})),
        item("Auto-Fit All Columns", CSVGridEdits::kAutoFitAllColumnsAction),
        kSeparator,
        item("Quote All Cells", CSVRewrites::kQuoteAllCellsAction),
        item("Remove Unnecessary Quotes", CSVRewrites::kRemoveUnnecessaryQuotesAction),
        item("Normalize Column Count\u2026", CSVRewrites::kNormalizeColumnCountAction),
        item("Convert Fixed-Width to Columns\u2026", CSVRewrites::kConvertFixedWidthAction),
        kSeparator,
        item("Fill Down", CSVGridContextMenu::kFillDownAction, 0, "Ctrl+D"),
        item("Fill Up", CSVGridContextMenu::kFillUpAction),
        item("Fill Right", CSVGridContextMenu::kFillRightAction, 0, "Ctrl+R"),
        item("Fill Left", CSVGridContextMenu::kFillLeftAction),
        item("Fill Series\u2026", CSVGridContextMenu::kFillSeriesAction),
    };
    items.insert(items.end(), appended.begin(), appended.end());
}

void installCSVRewriteItems(std::vector<MenuSpec>& menus) {
    MenuSpec* csv = findMenu(menus, "CSV");
    if (!csv) return;
    auto& items = csv->items;
    const int quote = indexOfItem(items, "Quote All Cells");
    if (quote < 0) return;
    // The delimiter conversions and the whole-table rewrites beside the
    // quoting commands; tags are the delimiter bytes, 0 asks for one.
    insertAt(items, quote,
             submenu("Convert Delimiter",
                     tagged(CSVRewrites::kConvertDelimiterAction, {{44, "Comma"},
                                                                   {59, "Semicolon"},
                                                                   {9, "Tab"},
                                                                   {124, "Pipe"},
                                                                   {0, "Custom\u2026"}})));
    const int normalize = indexOfItem(items, "Normalize Column Count\u2026");
    insertAt(items, normalize + 1, item("Transpose", CSVRewrites::kTransposeAction));
    insertAt(items, normalize + 2, item("Extract Column", CSVRewrites::kExtractColumnAction));
}

void installCSVColumnItems(std::vector<MenuSpec>& menus) {
    MenuSpec* csv = findMenu(menus, "CSV");
    if (!csv) return;
    auto& items = csv->items;
    const int fit = indexOfItem(items, "Auto-Fit All Columns");
    if (fit < 0) return;
    // The column edits after the column view commands.
    const std::vector<MenuItemSpec> columns = {
        kSeparator,
        item("Insert Column", CSVColumnEdits::kInsertColumnAction),
        item("Delete Column", CSVColumnEdits::kDeleteColumnAction),
        item("Move Column Left", CSVColumnEdits::kMoveColumnLeftAction),
        item("Move Column Right", CSVColumnEdits::kMoveColumnRightAction),
        item("Split Column\u2026", CSVColumnEdits::kSplitColumnAction),
        item("Combine with Next Column\u2026", CSVColumnEdits::kCombineWithNextColumnAction),
        item("Insert Sequential Numbers\u2026", CSVColumnEdits::kInsertSequentialNumbersAction),
        item("Remove Embedded Newlines\u2026", CSVColumnEdits::kRemoveEmbeddedNewlinesAction),
    };
    items.insert(items.begin() + fit + 1, columns.begin(), columns.end());
}

void installFindItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    const int f = indexOfItem(edit->items, "Find");
    if (f < 0) return;
    auto& find = edit->items[static_cast<size_t>(f)].submenu;
    const int at = indexOfItem(find, "Find in Files\u2026");
    insertAt(find, at < 0 ? static_cast<int>(find.size()) : at + 1,
             item("Batch Replace\u2026", "batchReplace:"));
    // Navigation and the log tools follow the Find submenu.
    const std::vector<MenuItemSpec> navigation = {
        item("Go To\u2026", LogNavCommands::kGoToLineAction, 0, "Ctrl+L"),
        item("Go to Time\u2026", LogNavCommands::kGoToTimeAction),
        kSeparator,
        item("Bookmarks Panel", LogNavCommands::kShowBookmarksPanelAction, 0, "Ctrl+Shift+B"),
        item("Note for Line\u2026", LogNavCommands::kEditBookmarkNoteAction),
        item("Extract Incident Window\u2026", LogNavCommands::kExtractIncidentWindowAction),
        item("Markers\u2026", LogNavCommands::kShowMarkersPanelAction),
        kSeparator,
    };
    edit->items.insert(edit->items.begin() + f + 1, navigation.begin(), navigation.end());
}

void installAdvancedPanelItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    // The panels with more than the bars: find and replace with modes,
    // scope and presets; a filter of up to twelve conditions.
    const auto addAfter = [&](const std::string& submenuTitle, const std::string& after,
                              MenuItemSpec spec) {
        const int s = indexOfItem(edit->items, submenuTitle);
        if (s < 0) return;
        auto& items = edit->items[static_cast<size_t>(s)].submenu;
        const int at = indexOfItem(items, after);
        insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 1, std::move(spec));
    };
    addAfter("Find", "Find and Replace\u2026",
             item("Advanced Find and Replace\u2026", WindowFind::kShowAdvancedFindPanelAction));
    addAfter("Filter", "Clear Filter",
             item("Filter Panel\u2026", WindowFilter::kOpenFilterPanelAction));
}

void installViewItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    auto& items = view->items;
    auto hiddenZoom = item("Zoom In", "editorZoomIn:", 1, "Ctrl+=");
    hiddenZoom.hidden = true;
    const std::vector<MenuItemSpec> top = {
        item("Zoom In", "editorZoomIn:", 0, "Ctrl++"),
        hiddenZoom,
        item("Zoom Out", "editorZoomOut:", 0, "Ctrl+-"),
        item("Actual Size", "editorZoomActualSize:", 0, "Ctrl+0"),
        kSeparator,
        checkable("Word Wrap", EditorWindowController::kToggleWordWrapAction),
        submenu("Wrap At",
                tagged(EditorWindowController::kSetWordWrapColumnAction, {{0, "Window Width"},
                                                                          {80, "80 Columns"},
                                                                          {100, "100 Columns"},
                                                                          {120, "120 Columns"}})),
        checkable("Show Invisibles", EditorWindowController::kToggleShowInvisiblesAction),
        kSeparator,
    };
    items.insert(items.begin(), top.begin(), top.end());
    items.push_back(item("Next Change", WindowLineCommands::kNextChangeAction, 0, "F7"));
    items.push_back(
        item("Previous Change", WindowLineCommands::kPreviousChangeAction, 0, "Shift+F7"));
    items.push_back(
        item("Revert Selected Change", WindowLineCommands::kRevertSelectedChangeAction));
}

void installLogMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    view->items.push_back(submenu(
        "Log", {
                   item("Timestamp Format\u2026", LogNavCommands::kShowLogTimestampFormatAction),
                   item("Severity Patterns\u2026", "showLogSeverityPatterns:"),
                   kSeparator,
                   item("Catch Up to Live", WindowLiveFiles::kCatchUpTailToLiveAction),
                   item("Open Skipped Range as Slice",
                        WindowLiveFiles::kOpenSkippedTailRangeAsSliceAction),
               }));
}

void installFoldingItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    view->items.push_back(submenu(
        "Folding", {item("Fold Current Region", EditorWindowController::kFoldCurrentRegionAction),
                    item("Unfold", EditorWindowController::kUnfoldCurrentRegionAction),
                    item("Fold All", EditorWindowController::kFoldAllRegionsAction),
                    item("Unfold All", EditorWindowController::kUnfoldAllFoldsAction)}));
}

void installPaneItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    // The window's two pane switches (there is no toolbar item for them).
    auto& items = view->items;
    const int at = indexOfItem(items, "Show Invisibles");
    insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 1,
             checkable("Minimap", EditorWindowController::kToggleMinimapAction));
    insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 2,
             checkable("Split View", EditorWindowController::kToggleSplitViewAction));
}

void installHelpItems(std::vector<MenuSpec>& menus) {
    MenuSpec* help = findMenu(menus, "Help");
    if (!help) return;
    help->items.push_back(item("Check for Updates\u2026", "checkForUpdates:"));
    help->items.push_back(kSeparator);
    help->items.push_back(item("About Tavrin", "orderFrontStandardAboutPanel:"));
}

std::vector<MenuSpec> buildModel() {
    auto menus = baseMenus();
    installFileMenuItems(menus);
    installJobsItem(menus);
    installEditSelectionItems(menus);
    installEditCodeItems(menus);
    installTextMenu(menus);
    installAppearanceMenu(menus);
    installCSVMenu(menus);
    installCSVRewriteItems(menus);
    installCSVColumnItems(menus);
    installFindItems(menus);
    installAdvancedPanelItems(menus);
    installViewItems(menus);
    installPaneItems(menus);
    installFoldingItems(menus);
    installLogMenu(menus);
    installHelpItems(menus);
    return menus;
}

}  // namespace tavrin::app::MenuInstallers
