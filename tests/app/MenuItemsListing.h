/*
 * Holds the expected menu contents as one block of text, with no code that runs. Rows follow menu
 * order from File to Help, and nesting shows only in the path, where each ▸ steps one level down,
 * as in "Edit ▸ Find ▸ Find Next". An action shared by several items is told apart by its tag:
 * performFindPanelAction: has tag 1 for Find… and 12 for Find and Replace…. That same pair,
 * written without the colon, is what the scaled pass in PanelLayoutTest.cpp gives the router.
 * Being an inline constexpr view of a literal, the text can be included from several sources and
 * needs no freeing.
 */
#pragma once
// The menus' items, one a line: path | action | tag | keys [| hidden] [| checkable].

#include <string_view>

namespace tavrin::test {

// The raw string starts and ends with a line break, so splitting it on newlines gives an empty
// first piece. A row must not contain a closing parenthesis directly followed by a double quote,
// which would end the literal. Fields go by position: without keys the field stays empty, as in "|
// 0 | | checkable", and two shortcuts are parted by a space, as in "Ctrl+G F3". Neither path nor
// keys identify a row: Zoom In appears twice, the second hidden with tag 1, and Ctrl+D serves both
// Select Next Occurrence and Fill Down. Tags may be negative (-1) or character codes: 44 is the
// comma.
inline constexpr std::string_view kMenuItemsListing = R"(
File ▸ New | newDocument: | 0 | Ctrl+N
File ▸ Open… | openDocument: | 0 | Ctrl+O
File ▸ Quick Open… | showQuickOpen: | 0 | Ctrl+Shift+O
File ▸ Reopen Closed Tab | reopenClosedTab: | 0 | Ctrl+Shift+T
File ▸ Close | performClose: | 0 | Ctrl+W
File ▸ Save | saveDocument: | 0 | Ctrl+S
File ▸ Save As… | saveDocumentAs: | 0 | Ctrl+Shift+S
File ▸ Revert to Saved | revertDocumentToSaved: | 0 |
File ▸ Reopen with Encoding ▸ UTF-8 | reopenWithEncoding: | 0 |
File ▸ Reopen with Encoding ▸ UTF-8 (BOM) | reopenWithEncoding: | 1 |
File ▸ Reopen with Encoding ▸ UTF-16 LE | reopenWithEncoding: | 2 |
File ▸ Reopen with Encoding ▸ UTF-16 BE | reopenWithEncoding: | 3 |
File ▸ Reopen with Encoding ▸ Shift-JIS | reopenWithEncoding: | 4 |
File ▸ Reopen with Encoding ▸ EUC-JP | reopenWithEncoding: | 5 |
File ▸ Reopen with Encoding ▸ GB18030 | reopenWithEncoding: | 6 |
File ▸ Reopen with Encoding ▸ Big5 | reopenWithEncoding: | 7 |
File ▸ Reopen with Encoding ▸ EUC-KR | reopenWithEncoding: | 8 |
File ▸ Reopen with Encoding ▸ Windows-1252 | reopenWithEncoding: | 9 |
File ▸ Reopen with Encoding ▸ ISO-8859-1 | reopenWithEncoding: | 10 |
File ▸ Compare With… | compareWithFile: | 0 |
File ▸ Page Setup… | runPageLayout: | 0 |
File ▸ Print… | printDocument: | 0 | Ctrl+P
File ▸ Quit | terminate: | 0 | Ctrl+Q
Edit ▸ Undo | undo: | 0 | Ctrl+Z
Edit ▸ Redo | redo: | 0 | Ctrl+Shift+Z Ctrl+Y
Edit ▸ Cut | cut: | 0 | Ctrl+X
Edit ▸ Copy | copy: | 0 | Ctrl+C
Edit ▸ Paste | paste: | 0 | Ctrl+V
Edit ▸ Clipboard History… | showClipboardHistory: | 0 | Ctrl+Shift+V
Edit ▸ Delete | delete: | 0 |
Edit ▸ Select All | selectAll: | 0 | Ctrl+A
Edit ▸ Find ▸ Find… | performFindPanelAction: | 1 | Ctrl+F
Edit ▸ Find ▸ Find and Replace… | performFindPanelAction: | 12 | Ctrl+Alt+F Ctrl+H
Edit ▸ Find ▸ Advanced Find and Replace… | showAdvancedFindPanel: | 0 |
Edit ▸ Find ▸ Find Next | performFindPanelAction: | 2 | Ctrl+G F3
Edit ▸ Find ▸ Find Previous | performFindPanelAction: | 3 | Ctrl+Shift+G Shift+F3
Edit ▸ Find ▸ Use Selection for Find | performFindPanelAction: | 7 | Ctrl+E
Edit ▸ Find ▸ Replace | performFindPanelAction: | 5 |
Edit ▸ Find ▸ Replace All | performFindPanelAction: | 4 |
Edit ▸ Find ▸ Replace and Find | performFindPanelAction: | 6 |
Edit ▸ Find ▸ Find Results | performFindPanelAction: | 9 |
Edit ▸ Find ▸ Find in Files… | showFindInFiles: | 0 | Ctrl+Shift+F
Edit ▸ Find ▸ Batch Replace… | batchReplace: | 0 |
Edit ▸ Go To… | goToLine: | 0 | Ctrl+L
Edit ▸ Go to Time… | goToTime: | 0 |
Edit ▸ Bookmarks Panel | showBookmarksPanel: | 0 | Ctrl+Shift+B
Edit ▸ Note for Line… | editBookmarkNote: | 0 |
Edit ▸ Extract Incident Window… | extractIncidentWindow: | 0 |
Edit ▸ Markers… | showMarkersPanel: | 0 |
Edit ▸ Filter ▸ Filter Lines | toggleFilterBar: | 0 | Ctrl+Shift+L | checkable
Edit ▸ Filter ▸ Refresh Filter | refreshFilter: | 0 |
Edit ▸ Filter ▸ Clear Filter | clearFilter: | 0 |
Edit ▸ Filter ▸ Filter Panel… | openFilterPanel: | 0 |
Edit ▸ Filter ▸ Filter Entire File | toggleEntireFileFilter: | 0 | | checkable
Edit ▸ Filter ▸ Save Filter As… | saveFilterAs: | 0 |
Edit ▸ Filter ▸ Extract Filtered Lines | extractFilteredLines: | 0 |
Edit ▸ Filter ▸ Delete or Keep Lines Matching… | deleteLinesMatching: | 0 |
Edit ▸ Expand Selection | expandSelection: | 0 | Alt+Shift+Right
Edit ▸ Contract Selection | contractSelection: | 0 | Alt+Shift+Left
Edit ▸ Select Next Occurrence | textSelectNextOccurrence: | 0 | Ctrl+D
Edit ▸ Select All Occurrences | selectAllOccurrences: | 0 | Alt+F3
Edit ▸ Bookmarks ▸ Toggle Bookmark | toggleBookmark: | 0 | Ctrl+F2
Edit ▸ Bookmarks ▸ Next Bookmark | nextBookmark: | 0 | F2
Edit ▸ Bookmarks ▸ Previous Bookmark | previousBookmark: | 0 | Shift+F2
Edit ▸ Bookmarks ▸ Bookmark Lines Matching… | bookmarkLinesMatching: | 0 |
Edit ▸ Bookmarks ▸ Bookmark All Filtered Lines | bookmarkAllFiltered: | 0 |
Edit ▸ Bookmarks ▸ Clear All Bookmarks | clearAllBookmarks: | 0 |
Edit ▸ Bookmarks ▸ Extract Bookmarked Lines | extractBookmarkedLines: | 0 |
Edit ▸ Bookmarks ▸ Delete Bookmarked Lines | deleteBookmarkedLines: | 0 |
Edit ▸ Bookmarks ▸ Delete Non-Bookmarked Lines | deleteNonBookmarkedLines: | 0 |
Edit ▸ Toggle Line Comment | textToggleLineComment: | 0 | Ctrl+/
Edit ▸ Toggle Block Comment | textToggleBlockComment: | 0 | Ctrl+Alt+/
Edit ▸ Complete Word | completeWord: | 0 | Alt+/
Edit ▸ Brackets ▸ Jump to Matching Bracket | textJumpToMatchingBracket: | 0 | Ctrl+M
Edit ▸ Brackets ▸ Select Surrounding Pair | textSelectSurroundingPair: | 0 | Ctrl+Shift+M
Edit ▸ Brackets ▸ Delete Surrounding Pair | textDeleteSurroundingPair: | 0 |
Edit ▸ Brackets ▸ Change Surrounding Pair To ▸ ( ) | textChangeSurroundingPair: | 0 |
Edit ▸ Brackets ▸ Change Surrounding Pair To ▸ [ ] | textChangeSurroundingPair: | 1 |
Edit ▸ Brackets ▸ Change Surrounding Pair To ▸ { } | textChangeSurroundingPair: | 2 |
Edit ▸ Brackets ▸ Auto-Close Brackets | toggleAutoCloseBrackets: | 0 | | checkable
Edit ▸ Snippets… | showSnippetsWindow: | 0 |
Edit ▸ File Pattern Rules… | showFilePatternRules: | 0 |
Edit ▸ Keyboard… | showPreferences: | 0 |
Text ▸ Uppercase | textUppercase: | 0 |
Text ▸ Lowercase | textLowercase: | 0 |
Text ▸ Title Case | textTitleCase: | 0 |
Text ▸ Sentence Case | textSentenceCase: | 0 |
Text ▸ Toggle Case | textToggleCase: | 0 |
Text ▸ Identifier Case ▸ camelCase | textConvertIdentifierCase: | 0 |
Text ▸ Identifier Case ▸ PascalCase | textConvertIdentifierCase: | 1 |
Text ▸ Identifier Case ▸ snake_case | textConvertIdentifierCase: | 2 |
Text ▸ Identifier Case ▸ kebab-case | textConvertIdentifierCase: | 3 |
Text ▸ Identifier Case ▸ CONSTANT_CASE | textConvertIdentifierCase: | 4 |
Text ▸ Identifier Case ▸ dot.case | textConvertIdentifierCase: | 5 |
Text ▸ Identifier Case ▸ space case | textConvertIdentifierCase: | 6 |
Text ▸ Sort Lines Ascending | textSortLinesAscending: | 0 |
Text ▸ Sort Lines Descending | textSortLinesDescending: | 0 |
Text ▸ Sort Lines Numerically | textSortLinesNumeric: | 0 |
Text ▸ Sort Lines by Length | textSortLinesByLength: | 0 |
Text ▸ Reverse Lines | textReverseLines: | 0 |
Text ▸ Delete Duplicate Lines | textDeleteDuplicateLines: | 0 |
Text ▸ Delete Lines Matching… | deleteLinesMatching: | 1 |
Text ▸ Lines ▸ Duplicate Line | textDuplicateLine: | 0 | Ctrl+Shift+D
Text ▸ Lines ▸ Delete Line | textDeleteLine: | 0 | Ctrl+Shift+K
Text ▸ Lines ▸ Copy Line | textCopyLine: | 0 |
Text ▸ Lines ▸ Move Line Up | textMoveLineUp: | 0 | Alt+Up
Text ▸ Lines ▸ Move Line Down | textMoveLineDown: | 0 | Alt+Down
Text ▸ Lines ▸ Join Lines | textJoinLines: | 0 | Ctrl+Shift+J
Text ▸ Lines ▸ Split Lines at Delimiter… | textSplitLinesAtDelimiter: | 0 |
Text ▸ Lines ▸ Shuffle Lines | textShuffleLines: | 0 |
Text ▸ Lines ▸ Remove Empty Lines | textRemoveEmptyLines: | 0 |
Text ▸ Lines ▸ Keep Only Duplicate Lines | textKeepDuplicateLines: | 0 |
Text ▸ Lines ▸ Indent | textIndentLines: | 0 | Ctrl+]
Text ▸ Lines ▸ Outdent | textOutdentLines: | 0 | Ctrl+[
Text ▸ Lines ▸ Number Lines… | textNumberLines: | 0 |
Text ▸ Lines ▸ Add Prefix/Suffix… | textPrefixSuffixLines: | 0 |
Text ▸ Whitespace ▸ Trim Trailing Whitespace | textTrimTrailingWhitespace: | 0 |
Text ▸ Whitespace ▸ Trim Leading and Trailing | textTrimLeadingTrailingWhitespace: | 0 |
Text ▸ Whitespace ▸ Collapse Repeated Spaces | textCollapseRepeatedSpaces: | 0 |
Text ▸ Whitespace ▸ Convert Non-Breaking Spaces | textConvertNonbreakingSpaces: | 0 |
Text ▸ Whitespace ▸ Convert Tabs to Spaces | textTabsToSpaces: | 0 |
Text ▸ Whitespace ▸ Convert Spaces to Tabs | textSpacesToTabs: | 0 |
Text ▸ Whitespace ▸ Normalize Indentation… | textNormalizeIndentation: | 0 |
Text ▸ Whitespace ▸ Detect Mixed Indentation | textDetectMixedIndentation: | 0 |
Text ▸ Whitespace ▸ Tab Width ▸ 2 Spaces | setTabWidth: | 2 |
Text ▸ Whitespace ▸ Tab Width ▸ 3 Spaces | setTabWidth: | 3 |
Text ▸ Whitespace ▸ Tab Width ▸ 4 Spaces | setTabWidth: | 4 |
Text ▸ Whitespace ▸ Tab Width ▸ 8 Spaces | setTabWidth: | 8 |
Text ▸ Numbers ▸ Increment Numbers | textIncrementNumbers: | 0 |
Text ▸ Numbers ▸ Decrement Numbers | textDecrementNumbers: | 0 |
Text ▸ Numbers ▸ Apply Arithmetic… | textApplyArithmetic: | 0 |
Text ▸ Numbers ▸ Pad Numbers… | textPadNumbers: | 0 |
Text ▸ Numbers ▸ Convert Number Base… | textConvertNumberBase: | 0 |
Text ▸ Numbers ▸ Sum Numbers | textSumNumbers: | 0 |
Text ▸ Paragraphs ▸ Hard Wrap to Column… | textHardWrapLines: | 0 |
Text ▸ Paragraphs ▸ Reflow to Column… | textReflowParagraphs: | 0 |
Text ▸ Paragraphs ▸ Unwrap Paragraphs | textUnwrapParagraphs: | 0 |
Text ▸ Insert Date/Time ▸ Date (YYYY-MM-DD) | textInsertDateTime: | 0 |
Text ▸ Insert Date/Time ▸ Time (HH:MM:SS) | textInsertDateTime: | 1 |
Text ▸ Insert Date/Time ▸ Date and Time | textInsertDateTime: | 2 |
Text ▸ Insert Date/Time ▸ ISO 8601 Timestamp | textInsertDateTime: | 3 |
Text ▸ Insert Date/Time ▸ ISO 8601 UTC | textInsertDateTime: | 4 |
Text ▸ Insert Date/Time ▸ Unix Epoch Seconds | textInsertDateTime: | 5 |
Text ▸ Base64 Encode | textBase64Encode: | 0 |
Text ▸ Base64 Decode | textBase64Decode: | 0 |
Text ▸ URL Encode | textURLEncode: | 0 |
Text ▸ URL Decode | textURLDecode: | 0 |
Text ▸ Escapes ▸ HTML Encode | textHTMLEncode: | 0 |
Text ▸ Escapes ▸ HTML Decode | textHTMLDecode: | 0 |
Text ▸ Escapes ▸ XML Escape | textXMLEscape: | 0 |
Text ▸ Escapes ▸ XML Unescape | textXMLUnescape: | 0 |
Text ▸ Escapes ▸ JSON Escape | textJSONEscape: | 0 |
Text ▸ Escapes ▸ JSON Unescape | textJSONUnescape: | 0 |
Text ▸ Escapes ▸ Hex Encode | textHexEncode: | 0 |
Text ▸ Escapes ▸ Hex Decode | textHexDecode: | 0 |
Text ▸ Escapes ▸ Unicode Escape | textUnicodeEscape: | 0 |
Text ▸ Escapes ▸ Unicode Unescape | textUnicodeUnescape: | 0 |
Text ▸ Escapes ▸ ROT13 | textROT13: | 0 |
Text ▸ Escapes ▸ Normalize Unicode ▸ NFC | textNormalizeUnicode: | 0 |
Text ▸ Escapes ▸ Normalize Unicode ▸ NFD | textNormalizeUnicode: | 1 |
Text ▸ Escapes ▸ Normalize Unicode ▸ NFKC | textNormalizeUnicode: | 2 |
Text ▸ Escapes ▸ Normalize Unicode ▸ NFKD | textNormalizeUnicode: | 3 |
Text ▸ Hash ▸ SHA-256 | textHashSelection: | 0 |
Text ▸ Hash ▸ SHA-512 | textHashSelection: | 1 |
Text ▸ Hash ▸ SHA-1 | textHashSelection: | 2 |
Text ▸ Hash ▸ MD5 | textHashSelection: | 3 |
Text ▸ Format JSON | textFormatJSON: | 0 |
Text ▸ Format XML | textFormatXML: | 0 |
Text ▸ Narrow | textNarrow: | 0 |
Text ▸ Widen | textWiden: | 0 |
Text ▸ Word Count | textWordCount: | 0 |
Text ▸ Statistics… | textStatistics: | 0 |
CSV ▸ CSV Grid | toggleCSVMode: | 0 | | checkable
CSV ▸ Sort… | csvSortDialog: | 0 |
CSV ▸ Delete Duplicates… | csvDeleteDuplicates: | 0 |
CSV ▸ Frequency Counts | csvCountFrequent: | 0 |
CSV ▸ Filter Rows… | csvFilterRows: | 0 |
CSV ▸ Advanced Filter… | csvAdvancedFilterRows: | 0 |
CSV ▸ Filter by Column Values… | csvFilterByColumnValues: | 0 |
CSV ▸ Clear Row Filter | csvClearRowFilter: | 0 |
CSV ▸ First Row Is Header | csvToggleHeaderRow: | 0 | | checkable
CSV ▸ Promote Row to Header | csvPromoteRowToHeader: | 0 |
CSV ▸ Edit Cell Value… | csvEditCellValue: | 0 |
CSV ▸ Rename Column… | csvRenameColumn: | 0 |
CSV ▸ Add Header Row | csvAddHeaderRow: | 0 |
CSV ▸ Insert Row Above | csvInsertRowAbove: | 0 |
CSV ▸ Insert Row Below | csvInsertRowBelow: | 0 |
CSV ▸ Delete Row | csvDeleteRow: | 0 |
CSV ▸ Hide Column | csvHideColumn: | 0 |
CSV ▸ Show All Columns | csvShowAllColumns: | 0 |
CSV ▸ Freeze Columns ▸ None | csvFreezeColumns: | 0 |
CSV ▸ Freeze Columns ▸ First 1 Column | csvFreezeColumns: | 1 |
CSV ▸ Freeze Columns ▸ First 2 Columns | csvFreezeColumns: | 2 |
CSV ▸ Freeze Columns ▸ First 3 Columns | csvFreezeColumns: | 3 |
CSV ▸ Freeze Columns ▸ Up to Selected Column | csvFreezeColumns: | -1 |
CSV ▸ Auto-Fit All Columns | csvAutoFitAllColumns: | 0 |
CSV ▸ Insert Column | csvInsertColumn: | 0 |
CSV ▸ Delete Column | csvDeleteColumn: | 0 |
CSV ▸ Move Column Left | csvMoveColumnLeft: | 0 |
CSV ▸ Move Column Right | csvMoveColumnRight: | 0 |
CSV ▸ Split Column… | csvSplitColumn: | 0 |
CSV ▸ Combine with Next Column… | csvCombineWithNextColumn: | 0 |
CSV ▸ Insert Sequential Numbers… | csvInsertSequentialNumbers: | 0 |
CSV ▸ Remove Embedded Newlines… | csvRemoveEmbeddedNewlines: | 0 |
CSV ▸ Convert Delimiter ▸ Comma | csvConvertDelimiter: | 44 |
CSV ▸ Convert Delimiter ▸ Semicolon | csvConvertDelimiter: | 59 |
CSV ▸ Convert Delimiter ▸ Tab | csvConvertDelimiter: | 9 |
CSV ▸ Convert Delimiter ▸ Pipe | csvConvertDelimiter: | 124 |
CSV ▸ Convert Delimiter ▸ Custom… | csvConvertDelimiter: | 0 |
CSV ▸ Quote All Cells | csvQuoteAllCells: | 0 |
CSV ▸ Remove Unnecessary Quotes | csvRemoveUnnecessaryQuotes: | 0 |
CSV ▸ Normalize Column Count… | csvNormalizeColumnCount: | 0 |
CSV ▸ Transpose | csvTranspose: | 0 |
CSV ▸ Extract Column | csvExtractColumn: | 0 |
CSV ▸ Convert Fixed-Width to Columns… | csvConvertFixedWidth: | 0 |
CSV ▸ Fill Down | contextFillDown: | 0 | Ctrl+D
CSV ▸ Fill Up | contextFillUp: | 0 |
CSV ▸ Fill Right | contextFillRight: | 0 | Ctrl+R
CSV ▸ Fill Left | contextFillLeft: | 0 |
CSV ▸ Fill Series… | contextFillSeries: | 0 |
View ▸ Zoom In | editorZoomIn: | 0 | Ctrl++ Ctrl+=
View ▸ Zoom In | editorZoomIn: | 1 | Ctrl+= | hidden
View ▸ Zoom Out | editorZoomOut: | 0 | Ctrl+-
View ▸ Actual Size | editorZoomActualSize: | 0 | Ctrl+0
View ▸ Word Wrap | toggleWordWrap: | 0 | Ctrl+Alt+W | checkable
View ▸ Wrap At ▸ Window Width | setWordWrapColumn: | 0 |
View ▸ Wrap At ▸ 80 Columns | setWordWrapColumn: | 80 |
View ▸ Wrap At ▸ 100 Columns | setWordWrapColumn: | 100 |
View ▸ Wrap At ▸ 120 Columns | setWordWrapColumn: | 120 |
View ▸ Show Invisibles | toggleShowInvisibles: | 0 | | checkable
View ▸ Minimap | toggleMinimap: | 0 | | checkable
View ▸ Split View | toggleSplitView: | 0 | | checkable
View ▸ Command Palette… | showCommandPalette: | 0 | Ctrl+Shift+P
View ▸ Diagnostics Overlay | toggleDebugOverlay: | 0 | Ctrl+Alt+D
View ▸ Appearance ▸ System | editorThemePicked: | 0 | | checkable
View ▸ Appearance ▸ Dark | editorThemePicked: | 1 | | checkable
View ▸ Appearance ▸ Light | editorThemePicked: | 2 | | checkable
View ▸ Next Change | nextChange: | 0 | F7
View ▸ Previous Change | previousChange: | 0 | Shift+F7
View ▸ Revert Selected Change | revertSelectedChange: | 0 |
View ▸ Folding ▸ Fold Current Region | foldCurrentRegion: | 0 | Ctrl+Alt+[
View ▸ Folding ▸ Unfold | unfoldCurrentRegion: | 0 | Ctrl+Alt+]
View ▸ Folding ▸ Fold All | foldAllRegions: | 0 | Ctrl+Alt+{
View ▸ Folding ▸ Unfold All | unfoldAllFolds: | 0 | Ctrl+Alt+}
View ▸ Log ▸ Timestamp Format… | showLogTimestampFormat: | 0 |
View ▸ Log ▸ Severity Patterns… | showLogSeverityPatterns: | 0 |
View ▸ Log ▸ Catch Up to Live | catchUpTailToLive: | 0 |
View ▸ Log ▸ Open Skipped Range as Slice | openSkippedTailRangeAsSlice: | 0 |
Window ▸ Move Tab to New Window | moveTabToNewWindow: | 0 |
Window ▸ Show Previous Tab | showPreviousTab: | 0 | Ctrl+Shift+Tab Ctrl+PgUp
Window ▸ Show Next Tab | showNextTab: | 0 | Ctrl+Tab Ctrl+PgDown
Window ▸ Show Previous Tab | showPreviousTab: | 1 | Ctrl+Shift+[ | hidden
Window ▸ Show Next Tab | showNextTab: | 1 | Ctrl+Shift+] | hidden
Window ▸ Jobs | showJobsPanel: | 0 |
Help ▸ Check for Updates… | checkForUpdates: | 0 |
Help ▸ About Tavrin | orderFrontStandardAboutPanel: | 0 |
)";

}  // namespace tavrin::test
