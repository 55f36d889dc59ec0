/*
 * Builds the whole menu bar as plain data: a vector of menus, each with nested item specs.
 * buildModel starts from baseMenus and passes the same vector through the installers, which find a
 * menu by its title and then append items or insert them next to an anchor item, also found by
 * title. Later installers therefore depend on what earlier ones put in, and on the exact titles in
 * the action catalogue. Commands appear by name and tag; their title, key and flags are looked up
 * in that catalogue through item and tagged. An installer whose menu is absent returns without
 * changing anything.
 */
#include "app/MenuInstallers.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "app/AppActions.h"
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

// A divider has neither a title nor a command. Lookups by title pass over it, as no anchor is the
// empty string.
const MenuItemSpec kSeparator{"", ""};

// The item of a command's spec: the title, key and flags its feature
// registered (app/AppActions.h). A name without a spec is a fault of the
// model; its item shows the name so that the menu test finds it.
MenuItemSpec fromSpec(const platform::ActionSpec& spec) {
    MenuItemSpec item{std::string(spec.title), std::string(spec.name), spec.tag,
                      std::string(spec.key)};
    item.hidden = spec.hidden;
    item.checkable = spec.checkable;
    return item;
}

// Name and tag together pick the spec, so one command can have several items:
// kDeleteLinesMatchingAction is listed with tag 0 under Filter and with tag 1 in the Text menu.
MenuItemSpec item(std::string_view action, int tag = 0) {
    if (const platform::ActionSpec* spec = actionCatalogue().find(action, tag))
        return fromSpec(*spec);
    // Stops a debug build. With NDEBUG the assert vanishes and the item below is returned with the
    // command name as its title.
    assert(false && "a menu item's command has a spec");
    return MenuItemSpec{std::string(action), std::string(action), tag};
}

// A find-panel item: its command travels as the item's tag.
MenuItemSpec findItem(window::FindPanelAction action) {
    return item(WindowFind::kFindPanelAction, window::toRaw(action));
}

// A submenu has a title but an empty command. Its child list may be empty too, as it is for Open
// Recent and Workspaces.
MenuItemSpec submenu(std::string title, std::vector<MenuItemSpec> items) {
    MenuItemSpec spec{std::move(title), ""};
    spec.submenu = std::move(items);
    return spec;
}

void insertAt(std::vector<MenuItemSpec>& items, int index, MenuItemSpec spec) {
    // Indexes outside the list are pulled in: in a list of 3, 5 appends and -1 inserts at the
    // front. The iterator arithmetic below would otherwise be undefined.
    index = std::clamp(index, 0, static_cast<int>(items.size()));
    items.insert(items.begin() + index, std::move(spec));
}

// The items of a command told apart by their tag, in its table's order.
std::vector<MenuItemSpec> tagged(std::string_view action) {
    // One item per spec the catalogue returns for the name; a name with no specs gives an empty
    // submenu. New choices thus come from the catalogue, without a change here.
    std::vector<MenuItemSpec> items;
    for (const platform::ActionSpec* spec : actionCatalogue().all(action))
        items.push_back(fromSpec(*spec));
    return items;
}

}  // namespace

// Compares the whole title, including the ellipsis character where there is one, and takes the
// first match. Submenus are not searched; a caller that wants an item inside one passes that
// submenu's own list.
int indexOfItem(const std::vector<MenuItemSpec>& items, const std::string& title) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].title == title) return static_cast<int>(i);
    }
    return -1;
}

// The ampersand is stripped from a copy, so "&File" matches "File" and the stored title keeps it.
// The pointer refers into the vector and stays good while no menu is added or removed; the
// installers change only the item lists.
MenuSpec* findMenu(std::vector<MenuSpec>& menus, const std::string& title) {
    for (auto& menu : menus) {
        std::string plain = menu.title;
        std::erase(plain, '&');
        if (plain == title) return &menu;
    }
    return nullptr;
}

// The skeleton the installers build on. Open Recent, Find and Filter serve as anchors, as do
// several titles that come from the catalogue, so moving an entry moves what is placed beside it,
// and retitling one loses it. Window and Help start empty and are filled later.
std::vector<MenuSpec> baseMenus() {
    return {
        {"&File",
         {
             item("newDocument:"),
             item("openDocument:"),
             submenu("Open Recent", {}),
             kSeparator,
             item(EditorWindowController::kPerformCloseAction),
             item(WindowSaving::kSaveDocumentAction),
             item(WindowSaving::kSaveDocumentAsAction),
             item(WindowSaving::kRevertDocumentToSavedAction),
             submenu("Reopen with Encoding", tagged("reopenWithEncoding:")),
             kSeparator,
             item("compareWithFile:"),
             kSeparator,
             item("runPageLayout:"),
             item(EditorWindowController::kPrintDocumentAction),
             kSeparator,
             item("terminate:"),
         }},
        {"&Edit",
         {
             item("undo:"),
             item("redo:"),
             kSeparator,
             item("cut:"),
             item("copy:"),
             item("paste:"),
             item("delete:"),
             item("selectAll:"),
             kSeparator,
             submenu("Find",
                     {
                         findItem(FindPanel::showFindInterface),
                         findItem(FindPanel::showReplaceInterface),
                         findItem(FindPanel::next),
                         findItem(FindPanel::previous),
                         findItem(FindPanel::setFindString),
                         kSeparator,
                         findItem(FindPanel::replace),
                         findItem(FindPanel::replaceAll),
                         findItem(FindPanel::replaceAndFind),
                         kSeparator,
                         findItem(FindPanel::showResults),
                         kSeparator,
                         item("showFindInFiles:"),
                     }),
             submenu("Filter",
                     {
                         item(WindowFilter::kToggleFilterBarAction),
                         item(WindowFilter::kRefreshFilterAction),
                         item(WindowFilter::kClearFilterAction),
                         kSeparator,
                         item(WindowFilter::kToggleEntireFileFilterAction),
                         item(WindowFilter::kSaveFilterAsAction),
                         item(WindowFilter::kExtractFilteredLinesAction),
                         kSeparator,
                         item(WindowLineCommands::kDeleteLinesMatchingAction),
                     }),
         }},
        {"&Text",
         {
             item("textUppercase:"),
             item("textLowercase:"),
             item("textTitleCase:"),
             kSeparator,
             item("textSortLinesAscending:"),
             item("textSortLinesDescending:"),
             item("textSortLinesNumeric:"),
             item("textSortLinesByLength:"),
             item("textReverseLines:"),
             item("textDeleteDuplicateLines:"),
             item(WindowLineCommands::kDeleteLinesMatchingAction, 1),
             kSeparator,
             item("textBase64Encode:"),
             item("textBase64Decode:"),
             item("textURLEncode:"),
             item("textURLDecode:"),
             kSeparator,
             item("textFormatJSON:"),
             item("textFormatXML:"),
             item("textNarrow:"),
             item("textWiden:"),
             kSeparator,
             item("textWordCount:"),
         }},
        {"&CSV",
         {
             item(window::WindowViewModes::kToggleCSVModeAction),
             kSeparator,
             item(CSVTableCommands::kSortDialogAction),
             item(CSVTableCommands::kClearRowFilterAction),
         }},
        {"&View",
         {
             item("showCommandPalette:"),
             kSeparator,
             item(EditorWindowController::kToggleDebugOverlayAction),
         }},
        {"&Window", {}},
        {"&Help", {}},
    };
}

void installFileMenuItems(std::vector<MenuSpec>& menus) {
    MenuSpec* file = findMenu(menus, "File");
    // Without a File menu the Window items are not added either.
    if (!file) return;
    if (MenuSpec* window = findMenu(menus, "Window")) {
        auto& items = window->items;
        insertAt(items, 0, item("moveTabToNewWindow:"));
        insertAt(items, 1, item("showPreviousTab:"));
        insertAt(items, 2, item("showNextTab:"));
        // The hidden twins of the tab items: a hidden item's key does nothing.
        insertAt(items, 3, item("showPreviousTab:", 1));
        insertAt(items, 4, item("showNextTab:", 1));
    }
    int i = indexOfItem(file->items, "Open Recent");
    // Without the anchor, 1 stands in for it, so the group follows the second item.
    if (i < 0) i = 1;
    // In the base menu Open Recent is at index 2, so these go to 3, 4 and 5, before the divider
    // that was at 3.
    insertAt(file->items, i + 1, item("showQuickOpen:"));
    insertAt(file->items, i + 2, item("reopenClosedTab:"));
    insertAt(file->items, i + 3, submenu("Workspaces", {}));
}

void installJobsItem(std::vector<MenuSpec>& menus) {
    MenuSpec* window = findMenu(menus, "Window");
    if (!window) return;
    // The divider is added only between entries, so a Window menu that is still empty does not
    // begin with one. In buildModel the five tab items are already there, which puts the divider
    // at 5 and the jobs item at 6.
    if (!window->items.empty()) window->items.push_back(kSeparator);
    window->items.push_back(item("showJobsPanel:"));
}

void installEditSelectionItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    // Appended behind the base entries. After the base list of 11 these take 11 to 17, with the
    // Bookmarks submenu last.
    edit->items.push_back(kSeparator);
    edit->items.push_back(item("expandSelection:"));
    edit->items.push_back(item("contractSelection:"));
    edit->items.push_back(item("textSelectNextOccurrence:"));
    edit->items.push_back(item(WindowLineCommands::kSelectAllOccurrencesAction));
    edit->items.push_back(kSeparator);
    edit->items.push_back(
        submenu("Bookmarks", {item(WindowLineCommands::kToggleBookmarkAction),
                              item(WindowLineCommands::kNextBookmarkAction),
                              item(WindowLineCommands::kPreviousBookmarkAction), kSeparator,
                              item(WindowLineCommands::kBookmarkLinesMatchingAction),
                              item(WindowLineCommands::kBookmarkAllFilteredAction),
                              item(WindowLineCommands::kClearAllBookmarksAction), kSeparator,
                              item(WindowLineCommands::kExtractBookmarkedLinesAction),
                              item(WindowLineCommands::kDeleteBookmarkedLinesAction),
                              item(WindowLineCommands::kDeleteNonBookmarkedLinesAction)}));
}

void installEditCodeItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    auto& items = edit->items;
    items.push_back(kSeparator);
    items.push_back(item("textToggleLineComment:"));
    items.push_back(item("textToggleBlockComment:"));
    items.push_back(item("completeWord:"));
    items.push_back(submenu(
        "Brackets", {item("textJumpToMatchingBracket:"), item("textSelectSurroundingPair:"),
                     item("textDeleteSurroundingPair:"),
                     submenu("Change Surrounding Pair To", tagged("textChangeSurroundingPair:")),
                     kSeparator, item("toggleAutoCloseBrackets:")}));
    items.push_back(item("showSnippetsWindow:"));
    items.push_back(item("showFilePatternRules:"));
    items.push_back(item("showPreferences:"));
    // Clipboard History… follows Paste (its key comes from the default table).
    const int paste = indexOfItem(items, "Paste");
    // The appends above do not disturb the index, because they go to the end. From Paste at 5 the
    // new item takes 6, and everything behind it, Find included, moves down one.
    if (paste >= 0) insertAt(items, paste + 1, item("showClipboardHistory:"));
}

void installAppearanceMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    // Runs before installViewItems in buildModel, yet ends up below its zoom and wrap items,
    // because those are inserted at the front.
    view->items.push_back(kSeparator);
    view->items.push_back(submenu("Appearance", tagged("editorThemePicked:")));
}

void installTextMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* text = findMenu(menus, "Text");
    if (!text) return;
    auto& items = text->items;
    // Title Case sits at 2 in the base list, so the three entries take 3, 4 and 5. An absent
    // anchor gives -1, and t + 1 then means the top of the menu; the same holds for the lookups
    // further down.
    const int t = indexOfItem(items, "Title Case");
    insertAt(items, t + 1, item("textSentenceCase:"));
    insertAt(items, t + 2, item("textToggleCase:"));
    insertAt(items, t + 3, submenu("Identifier Case", tagged("textConvertIdentifierCase:")));
    const auto lines =
        submenu("Lines", {item("textDuplicateLine:"), item("textDeleteLine:"),
                          item("textCopyLine:"), kSeparator, item("textMoveLineUp:"),
                          item("textMoveLineDown:"), kSeparator, item("textJoinLines:"),
                          item("textSplitLinesAtDelimiter:"), kSeparator, item("textShuffleLines:"),
                          item("textRemoveEmptyLines:"), item("textKeepDuplicateLines:"),
                          kSeparator, item("textIndentLines:"), item("textOutdentLines:"),
                          kSeparator, item("textNumberLines:"), item("textPrefixSuffixLines:")});
    const auto whitespace =
        submenu("Whitespace",
                {item("textTrimTrailingWhitespace:"), item("textTrimLeadingTrailingWhitespace:"),
                 item("textCollapseRepeatedSpaces:"), item("textConvertNonbreakingSpaces:"),
                 kSeparator, item("textTabsToSpaces:"), item("textSpacesToTabs:"),
                 item("textNormalizeIndentation:"), kSeparator, item("textDetectMixedIndentation:"),
                 kSeparator, submenu("Tab Width", tagged("setTabWidth:"))});
    const auto numbers =
        submenu("Numbers", {item("textIncrementNumbers:"), item("textDecrementNumbers:"),
                            kSeparator, item("textApplyArithmetic:"), item("textPadNumbers:"),
                            item("textConvertNumberBase:"), kSeparator, item("textSumNumbers:")});
    const auto paragraphs = submenu(
        "Paragraphs",
        {item("textHardWrapLines:"), item("textReflowParagraphs:"), item("textUnwrapParagraphs:")});
    const auto dateTime = submenu("Insert Date/Time", tagged("textInsertDateTime:"));
    // Looked up only now, since the three entries above have moved it from 10 to 13. The five
    // submenus then take 14 to 18.
    const int d = indexOfItem(items, "Delete Lines Matching\u2026");
    insertAt(items, d + 1, lines);
    insertAt(items, d + 2, whitespace);
    insertAt(items, d + 3, numbers);
    insertAt(items, d + 4, paragraphs);
    insertAt(items, d + 5, dateTime);

    const auto escapes = submenu(
        "Escapes",
        {item("textHTMLEncode:"), item("textHTMLDecode:"), item("textXMLEscape:"),
         item("textXMLUnescape:"), kSeparator, item("textJSONEscape:"), item("textJSONUnescape:"),
         kSeparator, item("textHexEncode:"), item("textHexDecode:"), item("textUnicodeEscape:"),
         item("textUnicodeUnescape:"), kSeparator, item("textROT13:"), kSeparator,
         submenu("Normalize Unicode", tagged("textNormalizeUnicode:"))});
    const auto hash = submenu("Hash", tagged("textHashSelection:"));
    // URL Decode began at 15 and has moved by three and then by five to 23, so Escapes and Hash
    // take 24 and 25. Searching again avoids keeping such sums in the code.
    const int u = indexOfItem(items, "URL Decode");
    insertAt(items, u + 1, escapes);
    insertAt(items, u + 2, hash);
    // Word Count is the last base entry, so the statistics item closes the menu.
    const int w = indexOfItem(items, "Word Count");
    insertAt(items, w + 1, item("textStatistics:"));
}

void installCSVMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* csv = findMenu(menus, "CSV");
    if (!csv) return;
    auto& items = csv->items;
    // Clear Row Filter starts at 3. Inserting at its own index puts the two filters in front of
    // it, at 3 and 4, and pushes it to 5.
    const int c = indexOfItem(items, "Clear Row Filter");
    if (c >= 0) {
        insertAt(items, c, item(CSVTableCommands::kAdvancedFilterRowsAction));
        insertAt(items, c + 1, item(CSVTableCommands::kFilterByColumnValuesAction));
    }
    // The table commands after Sort…, the simple row filter before the others.
    if (const int sort = indexOfItem(items, "Sort\u2026"); sort >= 0) {
        // From Sort… at 2 these take 3 and 4, moving the two filters to 5 and 6.
        insertAt(items, sort + 1, item(CSVTableCommands::kDeleteDuplicatesAction));
        insertAt(items, sort + 2, item(CSVTableCommands::kCountFrequentAction));
    }
    // Finds the item inserted above by its catalogue title, so this step must follow that one.
    // With it at 5, the simple filter takes 5 and the order becomes simple, advanced, by values,
    // clear.
    if (const int advanced = indexOfItem(items, "Advanced Filter\u2026"); advanced >= 0)
        insertAt(items, advanced, item(CSVTableCommands::kFilterRowsAction));
    // Starts with a divider because it follows the filter group. Quote All Cells, Normalize Column
    // Count… and Auto-Fit All Columns are anchors for the next two installers, so this list must
    // be in place before they run.
    const std::vector<MenuItemSpec> appended = {
        kSeparator,
        item(CSVWindowMode::kToggleHeaderRowAction),
        item(CSVGridEdits::kPromoteRowToHeaderAction),
        item(CSVGridEdits::kEditCellValueAction),
        item(CSVGridEdits::kRenameColumnAction),
        item(CSVGridEdits::kAddHeaderRowAction),
        kSeparator,
        item(CSVGridContextMenu::kInsertRowAboveAction),
        item(CSVGridContextMenu::kInsertRowBelowAction),
        item(CSVGridContextMenu::kDeleteRowAction),
        kSeparator,
        item(CSVGridEdits::kHideColumnAction),
        item(CSVGridEdits::kShowAllColumnsAction),
        submenu("Freeze Columns", tagged(CSVGridEdits::kFreezeColumnsAction)),
        item(CSVGridEdits::kAutoFitAllColumnsAction),
        kSeparator,
        item(CSVRewrites::kQuoteAllCellsAction),
        item(CSVRewrites::kRemoveUnnecessaryQuotesAction),
        item(CSVRewrites::kNormalizeColumnCountAction),
        item(CSVRewrites::kConvertFixedWidthAction),
        kSeparator,
        item(CSVGridContextMenu::kFillDownAction),
        item(CSVGridContextMenu::kFillUpAction),
        item(CSVGridContextMenu::kFillRightAction),
        item(CSVGridContextMenu::kFillLeftAction),
        item(CSVGridContextMenu::kFillSeriesAction),
    };
    items.insert(items.end(), appended.begin(), appended.end());
}

void installCSVRewriteItems(std::vector<MenuSpec>& menus) {
    MenuSpec* csv = findMenu(menus, "CSV");
    if (!csv) return;
    auto& items = csv->items;
    const int quote = indexOfItem(items, "Quote All Cells");
    // The anchor comes from installCSVMenu; if that has not run, nothing is added.
    if (quote < 0) return;
    // The delimiter conversions and the whole-table rewrites beside the
    // quoting commands; tags are the delimiter bytes, 0 asks for one.
    insertAt(items, quote,
             submenu("Convert Delimiter", tagged(CSVRewrites::kConvertDelimiterAction)));
    // Looked up after the insertion above, which has shifted it by one. The transpose and extract
    // items go directly behind it, ahead of the fixed-width conversion.
    const int normalize = indexOfItem(items, "Normalize Column Count\u2026");
    insertAt(items, normalize + 1, item(CSVRewrites::kTransposeAction));
    insertAt(items, normalize + 2, item(CSVRewrites::kExtractColumnAction));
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
        item(CSVColumnEdits::kInsertColumnAction),
        item(CSVColumnEdits::kDeleteColumnAction),
        item(CSVColumnEdits::kMoveColumnLeftAction),
        item(CSVColumnEdits::kMoveColumnRightAction),
        item(CSVColumnEdits::kSplitColumnAction),
        item(CSVColumnEdits::kCombineWithNextColumnAction),
        item(CSVColumnEdits::kInsertSequentialNumbersAction),
        item(CSVColumnEdits::kRemoveEmbeddedNewlinesAction),
    };
    // The list opens with a divider and needs none at its end: the one that followed Auto-Fit All
    // Columns now closes the group. With fit at 23 the nine entries take 24 to 32 and that divider
    // moves to 33.
    items.insert(items.begin() + fit + 1, columns.begin(), columns.end());
}

void installFindItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    const int f = indexOfItem(edit->items, "Find");
    if (f < 0) return;
    // A reference into the Find item's own child list. It must be used up before the insertion
    // into edit->items below, which can move the items and leave it dangling.
    auto& find = edit->items[static_cast<size_t>(f)].submenu;
    const int at = indexOfItem(find, "Find in Files\u2026");
    // Goes behind Find in Files… if present, else to the end; with the base list both mean index
    // 13.
    insertAt(find, at < 0 ? static_cast<int>(find.size()) : at + 1, item("batchReplace:"));
    // Navigation and the log tools follow the Find submenu.
    const std::vector<MenuItemSpec> navigation = {
        item(LogNavCommands::kGoToLineAction),
        item(LogNavCommands::kGoToTimeAction),
        kSeparator,
        item(LogNavCommands::kShowBookmarksPanelAction),
        item(LogNavCommands::kEditBookmarkNoteAction),
        item(LogNavCommands::kExtractIncidentWindowAction),
        item(LogNavCommands::kShowMarkersPanelAction),
        kSeparator,
    };
    // Find itself is the anchor, so Filter is pushed behind these eight entries, and the list's
    // closing divider keeps it apart. With Find at 10 they take 11 to 18.
    edit->items.insert(edit->items.begin() + f + 1, navigation.begin(), navigation.end());
}

void installAdvancedPanelItems(std::vector<MenuSpec>& menus) {
    MenuSpec* edit = findMenu(menus, "Edit");
    if (!edit) return;
    // The panels with more than the bars: find and replace with modes,
    // scope and presets; a filter of up to twelve conditions.
    const auto addAfter = [&](const std::string& submenuTitle, const std::string& after,
                              MenuItemSpec spec) {
        // Searched by title on each call, because earlier installers have shifted the Edit menu. A
        // missing submenu drops the item, while a missing anchor inside it only sends the item to
        // the end.
        const int s = indexOfItem(edit->items, submenuTitle);
        if (s < 0) return;
        auto& items = edit->items[static_cast<size_t>(s)].submenu;
        const int at = indexOfItem(items, after);
        insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 1, std::move(spec));
    };
    addAfter("Find", "Find and Replace\u2026", item(WindowFind::kShowAdvancedFindPanelAction));
    addAfter("Filter", "Clear Filter", item(WindowFilter::kOpenFilterPanelAction));
}

void installViewItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    auto& items = view->items;
    // The second zoom-in item differs by its tag, 1, which selects another spec of the same
    // command.
    const std::vector<MenuItemSpec> top = {
        item("editorZoomIn:"),
        item("editorZoomIn:", 1),
        item("editorZoomOut:"),
        item("editorZoomActualSize:"),
        kSeparator,
        item(EditorWindowController::kToggleWordWrapAction),
        submenu("Wrap At", tagged(EditorWindowController::kSetWordWrapColumnAction)),
        item(EditorWindowController::kToggleShowInvisiblesAction),
        kSeparator,
    };
    // Inserted at the front as a block, with its closing divider before the command palette, which
    // moves from 0 to 9.
    items.insert(items.begin(), top.begin(), top.end());
    items.push_back(item(WindowLineCommands::kNextChangeAction));
    items.push_back(item(WindowLineCommands::kPreviousChangeAction));
    items.push_back(item(WindowLineCommands::kRevertSelectedChangeAction));
}

void installLogMenu(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    // The last of the View installers to run in buildModel, so Log closes the menu, below Folding.
    view->items.push_back(
        submenu("Log", {
                           item(LogNavCommands::kShowLogTimestampFormatAction),
                           item("showLogSeverityPatterns:"),
                           kSeparator,
                           item(WindowLiveFiles::kCatchUpTailToLiveAction),
                           item(WindowLiveFiles::kOpenSkippedTailRangeAsSliceAction),
                       }));
}

void installFoldingItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    view->items.push_back(
        submenu("Folding", {item(EditorWindowController::kFoldCurrentRegionAction),
                            item(EditorWindowController::kUnfoldCurrentRegionAction),
                            item(EditorWindowController::kFoldAllRegionsAction),
                            item(EditorWindowController::kUnfoldAllFoldsAction)}));
}

void installPaneItems(std::vector<MenuSpec>& menus) {
    MenuSpec* view = findMenu(menus, "View");
    if (!view) return;
    // The window's two pane switches (there is no toolbar item for them).
    auto& items = view->items;
    // The anchor comes from installViewItems, which must run first for the switches to sit beside
    // it. With Show Invisibles at 7 they take 8 and 9, before the divider.
    const int at = indexOfItem(items, "Show Invisibles");
    insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 1,
             item(EditorWindowController::kToggleMinimapAction));
    // Without the anchor the size is read again after the first insertion, so this item still
    // lands behind the minimap one.
    insertAt(items, at < 0 ? static_cast<int>(items.size()) : at + 2,
             item(EditorWindowController::kToggleSplitViewAction));
}

void installHelpItems(std::vector<MenuSpec>& menus) {
    MenuSpec* help = findMenu(menus, "Help");
    if (!help) return;
    help->items.push_back(item("checkForUpdates:"));
    help->items.push_back(kSeparator);
    help->items.push_back(item("orderFrontStandardAboutPanel:"));
}

// The order matters: installCSVMenu supplies the anchors of the two CSV installers after it,
// installViewItems supplies the one for installPaneItems, and appended groups stand in call order.
// No installer checks whether its items are already there, so each runs once on a fresh list.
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
