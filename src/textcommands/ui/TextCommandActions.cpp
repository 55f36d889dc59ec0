/*
 * Turns action names into text commands. perform has validate check the name, the tag and the
 * presence of an interaction, then searches one static table after another; the entry found
 * supplies a title, flags and an operation for the frame, or a handler to run. Dialog commands
 * show a form and go on when its answer arrives. The analysis commands read a document snapshot in
 * the background and report by message or alert. View gives the frame the current interaction and
 * the host, so a change of pane needs no new frame.
 */
#include "textcommands/ui/TextCommandActions.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_set>

#include "document/TavrinDocument.h"
#include "editor/SmartSelector.h"
#include "editor/TextInteraction.h"
#include "search/FilterProjection.h"
#include "text/ParseDouble.h"
#include "textcommands/BracketMatching.h"
#include "textcommands/LineWorkers.h"
#include "textcommands/TextOperations.h"

namespace tavrin::textcommands::ui {

using storage::ByteRange;
using storage::Selection;
namespace ops = TextOperations;

namespace {

// Messages shown here last as long as the frame's own.
constexpr double kSeconds = TextCommandFrame::kMessageSeconds;
// Upper bound in bytes for one read while hashing. It limits the buffer and sets how often
// cancellation is checked.
constexpr uint64_t kDigestChunk = 4'194'304;
// Select Next Occurrence's message names the interaction's look-ahead.
static_assert(LineWorkers::kNextOccurrenceLookAhead ==
              editor::SmartSelector::kNextOccurrenceBudget);

using LineOp = ops::LineOperation;

// The line driver's commands without a dialog: title, requireSelection,
// caretScope, lineCountPreserving and the transform (the tab width and the
// tag are read when the command starts).
struct LineCommand {
    // Handed to the frame together with the transform.
    const char* title;
    // False throughout lineCommands; identifier case conversion, which passes true, calls the
    // frame from its own handler.
    bool requireSelection;
    // Set for Indent and Outdent, the two entries meant to work from the caret's line.
    bool caretScope;
    // May be true just for a transform that returns as many lines as it receives, as the ones that
    // edit lines in place do. Removing, joining or splitting lines needs false.
    bool lineCountPreserving;
    // Called by perform at the start of a command with a width of at least 1. The operation it
    // returns keeps that width by value and does not go back to the host.
    std::function<LineOp(int tabWidth)> make;
};

// Converts a plain function to LineOp inside the lambdas, so that make has one return type for the
// transforms that ignore the tab width.
LineOp fixed(LineOp op) {
    return op;
}

// Built on the first call and constant afterwards. A name should stand in just one of the tables:
// perform takes the first match, in the order line, reorder, selection, dialog and the rest.
const std::map<std::string, LineCommand>& lineCommands() {
    static const std::map<std::string, LineCommand> table = {
        {"textReverseLines:",
         {"Reverse Lines", false, false, false, [](int) { return fixed(ops::reverseLines); }}},
        {"textKeepDuplicateLines:",
         {"Keep Only Duplicate Lines", false, false, false,
          [](int) { return fixed(ops::keepDuplicateLines); }}},
        {"textRemoveEmptyLines:",
         {"Remove Empty Lines", false, false, false,
          [](int) { return fixed(ops::removeEmptyLines); }}},
        {"textShuffleLines:",
         {"Shuffle Lines", false, false, false,
          [](int) -> LineOp {
              // The lambda binds the random source, since a LineOp receives nothing but the lines.
              return [](ops::Lines l) {
                  return ops::shuffleLines(std::move(l), ops::secureRandomBelow);
              };
          }}},
        {"textIndentLines:",
         {"Indent", false, true, true,
          [](int) -> LineOp {
              // Indents by a literal tab whatever the tab width is; Outdent below does use the
              // width, to know how many spaces make up one level.
              return [](ops::Lines l) { return ops::indentLines(std::move(l), "\t"); };
          }}},
        {"textOutdentLines:",
         {"Outdent", false, true, true,
          [](int w) -> LineOp {
              return [w](ops::Lines l) { return ops::outdentLines(std::move(l), w); };
          }}},
        {"textTrimTrailingWhitespace:",
         {"Trim Trailing Whitespace", false, false, true,
          [](int) { return fixed(ops::trimTrailingWhitespace); }}},
        {"textTrimLeadingTrailingWhitespace:",
         {"Trim Leading/Trailing Whitespace", false, false, true,
          [](int) { return fixed(ops::trimWhitespace); }}},
        {"textCollapseRepeatedSpaces:",
         {"Collapse Repeated Spaces", false, false, true,
          [](int) { return fixed(ops::collapseRepeatedSpaces); }}},
        {"textConvertNonbreakingSpaces:",
         {"Convert Non-Breaking Spaces", false, false, true,
          [](int) { return fixed(ops::convertNonbreakingSpaces); }}},
        {"textTabsToSpaces:",
         {"Convert Tabs to Spaces", false, false, true,
          [](int w) -> LineOp {
              return [w](ops::Lines l) { return ops::tabsToSpaces(std::move(l), w); };
          }}},
        {"textSpacesToTabs:",
         {"Convert Spaces to Tabs", false, false, true,
          [](int w) -> LineOp {
              return [w](ops::Lines l) { return ops::spacesToTabs(std::move(l), w); };
          }}},
        {"textUnwrapParagraphs:",
         {"Unwrap Paragraphs", false, false, false,
          [](int) { return fixed(ops::unwrapParagraphs); }}},
    };
    return table;
}

// The line driver's commands that only keep and reorder whole lines, over
// the whole lines of the selection or the document: they run over views of
// the lines instead of a string per line.
struct ReorderCommand {
    // Plays the same part as LineCommand's title; perform passes false for the three flags of
    // these commands.
    const char* title;
    // Receives views of the lines and a WorkSteps object, and answers with an order of lines
    // instead of new text.
    TextCommandFrame::SteppedLineOrderOperation operation;
};

// Binds a sort mode, so four menu entries share one sorting function. The steps object is passed
// on to the sort.
TextCommandFrame::SteppedLineOrderOperation sortedBy(ops::LineSortMode mode) {
    return [mode](const ops::LineViews& lines, const ops::WorkSteps& steps) {
        return ops::sortedOrder(lines, mode, "", steps);
    };
}

// Adapter that gives the two-parameter signature the frame expects to an operation that takes just
// the lines. Dropping duplicates fits this driver because the lines that stay are unchanged.
ops::LineOrder firstOccurrences(const ops::LineViews& lines, const ops::WorkSteps&) {
    return ops::firstOccurrences(lines);
}

// Kept apart from lineCommands because the operations have another signature and so select another
// overload of transformTargetLines.
const std::map<std::string, ReorderCommand>& reorderCommands() {
    static const std::map<std::string, ReorderCommand> table = {
        {"textSortLinesAscending:", {"Sort Lines", sortedBy(ops::LineSortMode::ascending)}},
        {"textSortLinesDescending:",
         {"Sort Lines Descending", sortedBy(ops::LineSortMode::descending)}},
        {"textSortLinesNumeric:", {"Sort Lines Numerically", sortedBy(ops::LineSortMode::numeric)}},
        {"textSortLinesByLength:", {"Sort Lines by Length", sortedBy(ops::LineSortMode::byLength)}},
        {"textDeleteDuplicateLines:", {"Delete Duplicate Lines", firstOccurrences}},
    };
    return table;
}

// The selection driver's commands: title, failure message (empty: the
// operation always succeeds) and the operation.
struct SelectionCommand {
    const char* title;
    const char* failure;
    // An empty optional means that the input could not be converted, and goes with the failure
    // text above. Base64, URL, hex, JSON and Unicode decoding are entered directly because they
    // can return one.
    TextCommandFrame::OptionalTextOperation operation;
};

// Adapts an operation that returns a plain string: the result is wrapped in an optional that holds
// a value, so these commands do not report failure. The closure keeps its own copy of f.
template <typename F>
TextCommandFrame::OptionalTextOperation always(F f) {
    return [f](std::string_view text) -> std::optional<std::string> { return f(text); };
}

// Decoders that can fail stand here without the always wrapper and with a failure text. HTML
// Decode and XML Unescape share decodeEntities.
const std::map<std::string, SelectionCommand>& selectionCommands() {
    static const std::map<std::string, SelectionCommand> table = {
        {"textUppercase:", {"Uppercase", "", always(ops::uppercase)}},
        {"textLowercase:", {"Lowercase", "", always(ops::lowercase)}},
        {"textTitleCase:", {"Title Case", "", always(ops::titleCase)}},
        {"textSentenceCase:", {"Sentence Case", "", always(ops::sentenceCase)}},
        {"textToggleCase:", {"Toggle Case", "", always(ops::toggleCase)}},
        {"textBase64Encode:", {"Base64 Encode", "", always(ops::base64Encode)}},
        {"textBase64Decode:",
         {"Base64 Decode", "Selection is not valid Base64", ops::base64Decode}},
        {"textURLEncode:", {"URL Encode", "", always(ops::urlEncode)}},
        {"textURLDecode:",
         {"URL Decode", "Selection is not valid percent-encoding", ops::urlDecode}},
        {"textHTMLEncode:", {"HTML Encode", "", always(ops::htmlEncode)}},
        {"textHTMLDecode:", {"HTML Decode", "", always(ops::decodeEntities)}},
        {"textXMLEscape:", {"XML Escape", "", always(ops::xmlEscape)}},
        {"textXMLUnescape:", {"XML Unescape", "", always(ops::decodeEntities)}},
        {"textJSONEscape:", {"JSON Escape", "", always(ops::jsonEscape)}},
        {"textJSONUnescape:",
         {"JSON Unescape", "Selection is not a valid JSON string body", ops::jsonUnescape}},
        {"textHexEncode:", {"Hex Encode", "", always(ops::hexEncode)}},
        {"textHexDecode:", {"Hex Decode", "Selection is not valid UTF-8 hex", ops::hexDecode}},
        {"textUnicodeEscape:", {"Unicode Escape", "", always(ops::unicodeEscape)}},
        {"textUnicodeUnescape:",
         {"Unicode Unescape", "Selection has malformed \\u escapes", ops::unicodeUnescape}},
        {"textROT13:", {"ROT13", "", always(ops::rot13Text)}},
        {"textIncrementNumbers:", {"Increment Numbers", "", always([](std::string_view t) {
                                       // Both number commands are additions, with 1 here and -1
                                       // for Decrement, so they follow the same number rules as
                                       // Apply Arithmetic.
                                       return ops::adjustNumbers(t, ops::ArithmeticOperation::add,
                                                                 1);
                                   })}},
        {"textDecrementNumbers:", {"Decrement Numbers", "", always([](std::string_view t) {
                                       return ops::adjustNumbers(t, ops::ArithmeticOperation::add,
                                                                 -1);
                                   })}},
    };
    return table;
}

// Commands that open a dialog first.
const std::vector<std::string>& dialogActions() {
    static const std::vector<std::string> names = {
        "textSplitLinesAtDelimiter:", "textNumberLines:",     "textPrefixSuffixLines:",
        "textNormalizeIndentation:",  "textApplyArithmetic:", "textPadNumbers:",
        "textConvertNumberBase:",     "textHardWrapLines:",   "textReflowParagraphs:",
    };
    return names;
}

// Everything else, with the number of tags it accepts (0: any tag).
const std::map<std::string, int64_t>& otherActions() {
    static const std::map<std::string, int64_t> table = {
        {"textDuplicateLine:", 0},
        {"textDeleteLine:", 0},
        {"textCopyLine:", 0},
        {"textMoveLineUp:", 0},
        {"textMoveLineDown:", 0},
        {"textJoinLines:", 0},
        {"textSelectNextOccurrence:", 0},
        {"textNarrow:", 0},
        {"textWiden:", 0},
        {"textConvertIdentifierCase:", 7},
        {"textNormalizeUnicode:", 4},
        {"textFormatJSON:", 0},
        {"textFormatXML:", 0},
        {"textWordCount:", 0},
        {"textStatistics:", 0},
        {"textDetectMixedIndentation:", 0},
        {"textSumNumbers:", 0},
        {"textHashSelection:", 4},
        {"textInsertDateTime:", 6},
        {"textToggleLineComment:", 0},
        {"textToggleBlockComment:", 0},
        {"textJumpToMatchingBracket:", 0},
        {"textSelectSurroundingPair:", 0},
        {"textDeleteSurroundingPair:", 0},
        {"textChangeSurroundingPair:", 3},
    };
    return table;
}

// A plain function with the signature that the word count and statistics formatters take as their
// number formatter.
std::string grouped(int64_t value) {
    return TextCommandFrame::groupedNumber(value);
}

// Borrows the line transform by treating the text as a single line: a tab, "2.5" and a space give
// "2.5". Used for the operand of Apply Arithmetic.
std::string trimBlanks(std::string_view text) {
    // Tabs and Unicode space separators at both ends.
    auto lines = ops::trimWhitespace({std::string(text)});
    return lines.empty() ? std::string() : lines.front();
}

}  // namespace

// The frame's view of the active pane and the window.
class TextCommandActions::View final : public TextCommandView {
public:
    // Stores the reference and nothing more, because the owner is still being constructed at this
    // point.
    View(TextCommandActions& owner) : owner_(owner) {}

    // Looked up anew on each call, so a pane set by setActiveInteraction takes effect at once. It
    // can be null, and the methods that use it fall back to an empty result or do nothing.
    editor::TextInteraction* pane() const { return owner_.interaction_.get(); }

    Selection primarySelection() const override { return pane() ? pane()->selection : Selection{}; }
    void clearSecondarySelections() override {
        if (pane()) pane()->clearSecondarySelections();
    }
    void setSelection(Selection selection, bool resetDesiredX) override {
        if (pane()) pane()->setSelection(selection, resetDesiredX);
    }
    void edited() override {
        if (pane()) pane()->notifyEdited();
    }
    std::shared_ptr<const storage::VisibilityBits> filterBits() const override {
        // The host's bits take precedence. Failing that, the projection of the pane's renderer is
        // used, and null means that neither supplies a filter.
        if (auto bits = owner_.host_.filterBits()) return bits;
        if (!pane()) return nullptr;
        // The locked pointer keeps the renderer alive while its projection is read; a renderer
        // that is already gone counts as no filter.
        const auto geometry = pane()->renderer.lock();
        const auto* projection = geometry ? geometry->filterProjection() : nullptr;
        return projection ? projection->bitset().snapshot() : nullptr;
    }
    void showMessage(const std::string& text, bool persistent, double seconds,
                     platform::MessageSeverity severity) override {
        owner_.host_.showMessage(text, persistent, seconds, severity);
    }
    void clearMessage() override { owner_.host_.clearMessage(); }
    std::vector<Selection> selections() const override {
        return pane() ? pane()->allSelections() : std::vector<Selection>{};
    }
    void setSelections(const std::vector<Selection>& all) override {
        // An empty list is ignored, so the pane keeps the selections it has.
        if (pane() && !all.empty()) pane()->setSelections(all, 0);
    }
    void setPasteboardText(const std::string& text) override {
        // Both the pane and its clipboard may be missing; the text is then dropped without a
        // message. The history below follows the same rule.
        if (pane() && pane()->clipboard) pane()->clipboard->setPlainText(text);
    }
    void recordClipboardHistory(const std::string& text, const std::string& source) override {
        if (pane() && pane()->clipboardHistory) pane()->clipboardHistory->record(text, source);
    }
    int addNextOccurrence() override {
        // Without a pane the answer is the selector's own code for having found nothing, so
        // callers need no extra case.
        return pane() ? pane()->smartSelector().addNextOccurrence()
                      : editor::SmartSelector::kNothingToAdd;
    }
    void scrollHeadIntoView() override { owner_.scrollHeadIntoView(); }
    bool isNarrowed() const override { return owner_.host_.isNarrowed(); }
    // Narrowing and folds are the host's state and not the pane's, so this and the methods below
    // pass straight through.
    void narrowToLines(int64_t first, int64_t last) override {
        owner_.host_.narrowToLines(first, last);
    }
    void widen() override { owner_.host_.widen(); }
    std::optional<storage::FoldRange> outermostFold(int64_t line) const override {
        return owner_.host_.outermostFold(line);
    }
    std::vector<storage::FoldRange> foldsWithin(int64_t first, int64_t last) const override {
        return owner_.host_.foldsWithin(first, last);
    }
    void addFolds(const std::vector<storage::FoldRange>& folds) override {
        owner_.host_.addFolds(folds);
    }

private:
    // The owner holds this object in view_, so the reference stays valid for as long as the view
    // exists.
    TextCommandActions& owner_;
};

TextCommandActions::TextCommandActions(std::shared_ptr<document::TavrinDocument> document,
                                       TextCommandHost& host,
                                       std::shared_ptr<TextCommandDialogs> dialogs,
                                       uint64_t sizeLimit)
    : document_(std::move(document)),
      host_(host),
      dialogs_(std::move(dialogs)),
      view_(std::make_unique<View>(*this)) {
    // Made in the body, after the members it takes: the frame is given the document and a
    // reference to the view, so both must exist first.
    frame_ = std::make_unique<TextCommandFrame>(document_, *view_, sizeLimit, host_.jobs());
}

// Defined in this file, where View is a complete type.
TextCommandActions::~TextCommandActions() {}

// Null is allowed and means that there is no active pane: validate then refuses each command until
// an interaction is set again.
void TextCommandActions::setActiveInteraction(
    std::shared_ptr<editor::TextInteraction> interaction) {
    interaction_ = std::move(interaction);
}

// The menu's list of entries. An action may appear several times, told apart by its tag, as with
// the seven identifier styles. A name must also be in one of the tables above, and a tag must stay
// below the count in otherActions, or validate refuses the entry.
platform::ActionSpecs TextCommandActions::actionSpecs() {
    // Static, so what is returned can go on referring to the array after the call.
    static constexpr platform::ActionSpec kSpecs[] = {
        {"textSelectNextOccurrence:", "Select Next Occurrence", "Ctrl+D"},
        {"textToggleLineComment:", "Toggle Line Comment", "Ctrl+/"},
        {"textToggleBlockComment:", "Toggle Block Comment", "Ctrl+Alt+/"},
        {"textJumpToMatchingBracket:", "Jump to Matching Bracket", "Ctrl+M"},
        {"textSelectSurroundingPair:", "Select Surrounding Pair", "Ctrl+Shift+M"},
        {"textDeleteSurroundingPair:", "Delete Surrounding Pair"},
        {"textChangeSurroundingPair:", "( )"},
        {"textChangeSurroundingPair:", "[ ]", "", 1},
        {"textChangeSurroundingPair:", "{ }", "", 2},
        {"textUppercase:", "Uppercase"},
        {"textLowercase:", "Lowercase"},
        {"textTitleCase:", "Title Case"},
        {"textSentenceCase:", "Sentence Case"},
        {"textToggleCase:", "Toggle Case"},
        {"textConvertIdentifierCase:", "camelCase"},
        {"textConvertIdentifierCase:", "PascalCase", "", 1},
        {"textConvertIdentifierCase:", "snake_case", "", 2},
        {"textConvertIdentifierCase:", "kebab-case", "", 3},
        {"textConvertIdentifierCase:", "CONSTANT_CASE", "", 4},
        {"textConvertIdentifierCase:", "dot.case", "", 5},
        {"textConvertIdentifierCase:", "space case", "", 6},
        {"textSortLinesAscending:", "Sort Lines Ascending"},
        {"textSortLinesDescending:", "Sort Lines Descending"},
        {"textSortLinesNumeric:", "Sort Lines Numerically"},
        {"textSortLinesByLength:", "Sort Lines by Length"},
        {"textReverseLines:", "Reverse Lines"},
        {"textDeleteDuplicateLines:", "Delete Duplicate Lines"},
        {"textDuplicateLine:", "Duplicate Line", "Ctrl+Shift+D"},
        {"textDeleteLine:", "Delete Line", "Ctrl+Shift+K"},
        {"textCopyLine:", "Copy Line"},
        {"textMoveLineUp:", "Move Line Up", "Alt+Up"},
        {"textMoveLineDown:", "Move Line Down", "Alt+Down"},
        {"textJoinLines:", "Join Lines", "Ctrl+Shift+J"},
        {"textSplitLinesAtDelimiter:", "Split Lines at Delimiter\u2026"},
        {"textShuffleLines:", "Shuffle Lines"},
        {"textRemoveEmptyLines:", "Remove Empty Lines"},
        {"textKeepDuplicateLines:", "Keep Only Duplicate Lines"},
        {"textIndentLines:", "Indent", "Ctrl+]"},
        {"textOutdentLines:", "Outdent", "Ctrl+["},
        {"textNumberLines:", "Number Lines\u2026"},
        {"textPrefixSuffixLines:", "Add Prefix/Suffix\u2026"},
        {"textTrimTrailingWhitespace:", "Trim Trailing Whitespace"},
        {"textTrimLeadingTrailingWhitespace:", "Trim Leading and Trailing"},
        {"textCollapseRepeatedSpaces:", "Collapse Repeated Spaces"},
        {"textConvertNonbreakingSpaces:", "Convert Non-Breaking Spaces"},
        {"textTabsToSpaces:", "Convert Tabs to Spaces"},
        {"textSpacesToTabs:", "Convert Spaces to Tabs"},
        {"textNormalizeIndentation:", "Normalize Indentation\u2026"},
        {"textDetectMixedIndentation:", "Detect Mixed Indentation"},
        {"textIncrementNumbers:", "Increment Numbers"},
        {"textDecrementNumbers:", "Decrement Numbers"},
        {"textApplyArithmetic:", "Apply Arithmetic\u2026"},
        {"textPadNumbers:", "Pad Numbers\u2026"},
        {"textConvertNumberBase:", "Convert Number Base\u2026"},
        {"textSumNumbers:", "Sum Numbers"},
        {"textHardWrapLines:", "Hard Wrap to Column\u2026"},
        {"textReflowParagraphs:", "Reflow to Column\u2026"},
        {"textUnwrapParagraphs:", "Unwrap Paragraphs"},
        {"textInsertDateTime:", "Date (YYYY-MM-DD)"},
        {"textInsertDateTime:", "Time (HH:MM:SS)", "", 1},
        {"textInsertDateTime:", "Date and Time", "", 2},
        {"textInsertDateTime:", "ISO 8601 Timestamp", "", 3},
        {"textInsertDateTime:", "ISO 8601 UTC", "", 4},
        {"textInsertDateTime:", "Unix Epoch Seconds", "", 5},
        {"textBase64Encode:", "Base64 Encode"},
        {"textBase64Decode:", "Base64 Decode"},
        {"textURLEncode:", "URL Encode"},
        {"textURLDecode:", "URL Decode"},
        {"textHTMLEncode:", "HTML Encode"},
        {"textHTMLDecode:", "HTML Decode"},
        {"textXMLEscape:", "XML Escape"},
        {"textXMLUnescape:", "XML Unescape"},
        {"textJSONEscape:", "JSON Escape"},
        {"textJSONUnescape:", "JSON Unescape"},
        {"textHexEncode:", "Hex Encode"},
        {"textHexDecode:", "Hex Decode"},
        {"textUnicodeEscape:", "Unicode Escape"},
        {"textUnicodeUnescape:", "Unicode Unescape"},
        {"textROT13:", "ROT13"},
        {"textNormalizeUnicode:", "NFC"},
        {"textNormalizeUnicode:", "NFD", "", 1},
        {"textNormalizeUnicode:", "NFKC", "", 2},
        {"textNormalizeUnicode:", "NFKD", "", 3},
        {"textHashSelection:", "SHA-256"},
        {"textHashSelection:", "SHA-512", "", 1},
        {"textHashSelection:", "SHA-1", "", 2},
        {"textHashSelection:", "MD5", "", 3},
        {"textFormatJSON:", "Format JSON"},
        {"textFormatXML:", "Format XML"},
        {"textNarrow:", "Narrow"},
        {"textWiden:", "Widen"},
        {"textWordCount:", "Word Count"},
        {"textStatistics:", "Statistics\u2026"},
    };
    return kSpecs;
}

const std::vector<std::string>& TextCommandActions::actionNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& [name, command] : lineCommands()) all.push_back(name);
        for (const auto& [name, command] : reorderCommands()) all.push_back(name);
        for (const auto& [name, command] : selectionCommands()) all.push_back(name);
        for (const auto& name : dialogActions()) all.push_back(name);
        for (const auto& [name, tags] : otherActions()) all.push_back(name);
        // handles searches by bisection, which needs sorted names. The names come from five
        // tables, so the joined list is not in order by itself.
        std::sort(all.begin(), all.end());
        return all;
    }();
    return names;
}

// Tells whether the name is known at all; whether it can run now is decided by validate.
bool TextCommandActions::handles(const std::string& action) {
    const auto& names = actionNames();
    return std::binary_search(names.begin(), names.end(), action);
}

// The gate for the rest of the class: once it has passed, interaction_ is set and a limited tag is
// in range, and the handlers rely on both. Tag 6 of the identifier case command passes, and 7 is
// refused.
bool TextCommandActions::validate(const std::string& action, int64_t tag) const {
    if (!handles(action) || !interaction_) return false;
    if (auto it = otherActions().find(action); it != otherActions().end() && it->second > 0)
        return tag >= 0 && tag < it->second;
    return true;
}

// True means that the command was found and started, not that text changed: the user may still
// dismiss a form, and an operation may refuse its input.
bool TextCommandActions::perform(const std::string& action, int64_t tag) {
    if (!validate(action, tag)) return false;
    auto& frame = *frame_;
    if (auto it = lineCommands().find(action); it != lineCommands().end()) {
        const auto& c = it->second;
        // The width is read now, so a changed setting applies from the next command on. The lower
        // bound of 1 matters because the indentation code divides by it.
        frame.transformTargetLines(c.title, c.requireSelection, c.caretScope, c.lineCountPreserving,
                                   c.make(std::max(host_.tabWidth(), 1)));
        return true;
    }
    if (auto it = reorderCommands().find(action); it != reorderCommands().end()) {
        // Picks the overload that takes an order of lines. The flags are fixed: no selection
        // needed, no caret scope, and the line count may change.
        frame.transformTargetLines(it->second.title, false, false, false, it->second.operation);
        return true;
    }
    if (auto it = selectionCommands().find(action); it != selectionCommands().end()) {
        const auto& c = it->second;
        // The operation's empty result and c.failure belong together.
        frame.transformSelection(c.title, c.failure, c.operation);
        return true;
    }
    // A linear search is enough for this short list. What is left after it belongs to
    // performLineCommand.
    if (std::find(dialogActions().begin(), dialogActions().end(), action) != dialogActions().end())
        return performDialogCommand(action);
    return performLineCommand(action, tag);
}

// Tries two tables: workers that need nothing but the frame, then handlers that also use the tag,
// the host or this object. perform calls it after validate, which the handlers depend on.
bool TextCommandActions::performLineCommand(const std::string& action, int64_t tag) {
    auto& frame = *frame_;
    using Command = void (*)(TextCommandFrame&);
    // Function pointers without captured state, so one static table serves each instance; the
    // frame is passed in at the call.
    static const std::map<std::string, Command> workers = {
        {"textDuplicateLine:", LineWorkers::duplicateLine},
        {"textDeleteLine:", LineWorkers::deleteLine},
        {"textCopyLine:", LineWorkers::copyLine},
        {"textMoveLineUp:", LineWorkers::moveLineUp},
        {"textMoveLineDown:", LineWorkers::moveLineDown},
        {"textJoinLines:", LineWorkers::joinLines},
        {"textSelectNextOccurrence:", LineWorkers::selectNextOccurrence},
        {"textNarrow:", LineWorkers::narrow},
        {"textWiden:", LineWorkers::widen},
    };
    if (auto it = workers.find(action); it != workers.end()) {
        it->second(frame);
        return true;
    }
    // The commands with a parameter or a step of their own.
    using Handler = void (*)(TextCommandActions&, TextCommandFrame&, int64_t tag);
    // The lambdas capture nothing and receive the instance as an argument. A static table that
    // captured this would hold on to the first instance that used it. Deleting and changing a
    // surrounding pair share one frame call, in which an empty optional stands for deletion.
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"textConvertIdentifierCase:",
         [](TextCommandActions&, TextCommandFrame& frame, int64_t tag) {
             // Dereferenced without a test because validate has limited the tag to 0 to 6.
             const auto style = *ops::identifierCaseFromTag(tag);
             // Needs a selection, unlike the table-driven line commands, and keeps the line count
             // because names are rewritten within their lines.
             frame.transformTargetLines(
                 ops::identifierCaseTitle(style), true, false, true,
                 [style](ops::Lines l) { return ops::convertIdentifierCase(std::move(l), style); });
         }},
        {"textNormalizeUnicode:",
         [](TextCommandActions&, TextCommandFrame& frame, int64_t tag) {
             // Indexed by the tag, in the same order as the menu entries: 0 is NFC and 3 is NFKD.
             // The table of other actions limits the tag to these four.
             static const char* const forms[] = {"NFC", "NFD", "NFKC", "NFKD"};
             const int form = static_cast<int>(tag);
             frame.transformSelection(
                 std::string("Normalize ") + forms[form], "",
                 [form](std::string_view text) { return ops::normalizeUnicode(text, form); });
         }},
        {"textFormatJSON:",
         [](TextCommandActions&, TextCommandFrame& frame, int64_t) {
             // The lines made follow the document's line break.
             frame.formatTarget("Format JSON", "Not valid JSON",
                                [separator = frame.lineSeparator()](std::string_view t) {
                                    // Nested levels are indented by two spaces, here and in Format
                                    // XML, whatever the tab width is.
                                    return ops::formatJSON(t, "  ", separator);
                                });
         }},
        {"textFormatXML:",
         [](TextCommandActions&, TextCommandFrame& frame, int64_t) {
             frame.formatTarget("Format XML", "Not well-formed XML",
                                [separator = frame.lineSeparator()](std::string_view t) {
                                    return ops::formatXML(t, "  ", separator);
                                });
         }},
        {"textWordCount:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.wordCount(); }},
        {"textStatistics:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.statistics(); }},
        {"textDetectMixedIndentation:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.detectMixedIndentation(); }},
        {"textSumNumbers:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.sumNumbers(); }},
        {"textHashSelection:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t tag) { a.hashSelection(tag); }},
        {"textInsertDateTime:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t tag) { a.insertDateTime(tag); }},
        {"textToggleLineComment:",
         [](TextCommandActions& a, TextCommandFrame& frame, int64_t) {
             frame.toggleLineComment(a.host_.commentSyntax());
         }},
        {"textToggleBlockComment:",
         [](TextCommandActions& a, TextCommandFrame& frame, int64_t) {
             frame.toggleBlockComment(a.host_.commentSyntax());
         }},
        {"textJumpToMatchingBracket:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.jumpToMatchingBracket(); }},
        {"textSelectSurroundingPair:",
         [](TextCommandActions& a, TextCommandFrame&, int64_t) { a.selectSurroundingPair(); }},
        {"textDeleteSurroundingPair:", [](TextCommandActions&, TextCommandFrame& frame,
                                          int64_t) { frame.editSurroundingPair(std::nullopt); }},
        {"textChangeSurroundingPair:", [](TextCommandActions&, TextCommandFrame& frame,
                                          int64_t tag) { frame.editSurroundingPair(tag); }},
    };
    const auto it = handlers.find(action);
    // Reached by a name that is listed in otherActions but has an entry in neither table here.
    if (it == handlers.end()) return false;
    it->second(*this, frame, tag);
    return true;
}

// Shared entry check of the four analysis commands. An empty result means that the caller should
// just return: either the frame gave no range, or the range is too large and the message has been
// shown.
std::optional<ByteRange> TextCommandActions::analysisRange(const std::string& limitMessage) {
    const auto range = frame_->selectionByteRange(false);
    if (!range) return std::nullopt;
    // A range of exactly the limit is still accepted.
    if (range->count() > frame_->sizeLimit()) {
        host_.showMessage(limitMessage, false, kSeconds, platform::MessageSeverity::warning);
        return std::nullopt;
    }
    return range;
}

void TextCommandActions::wordCount() {
    const auto range =
        analysisRange("Word count is limited to " + frame_->limitText() + " — select a region");
    if (!range) return;
    // Persistent, because the length of the work is unknown; the result message replaces it at the
    // end.
    host_.showMessage("Counting…", true, kSeconds);
    // The work gets the pieces of a snapshot taken now, so edits made while it runs do not change
    // what is counted. The second function receives the summary and reports it.
    frame_->runInBackground<ops::CountSummary>(
        "Counting", document_->snapshot().pieces(),
        [range = *range](const storage::PieceTableSnapshot& snapshot, const ops::WorkSteps& steps) {
            // One counter takes in all the pieces, so the text need not be joined into one string.
            // The last flag tells it that no further piece follows.
            ops::WordCounter counter;
            uint64_t read = 0;
            TextCommandFrame::readLinePieces(
                snapshot, range, [&](std::string_view piece, bool last) {
                    // A cancelled count reads on without counting.
                    if (steps.cancelled()) return;
                    counter.add(piece, last);
                    read += piece.size();
                    // Progress is the share of bytes read: 50 of 200 reports 0.25.
                    steps.report(static_cast<double>(read) / static_cast<double>(range.count()));
                });
            return counter.summary();
        },
        [this](ops::CountSummary summary) {
            const bool selected =
                view_->primarySelection().anchor != view_->primarySelection().head;
            host_.showMessage(
                ops::wordCountMessage(selected ? "Selection" : "Document", summary, grouped), false,
                kSeconds);
        });
}

void TextCommandActions::statistics() {
    const auto range =
        analysisRange("Statistics are limited to " + frame_->limitText() + " — select a region");
    if (!range) return;
    const Selection sel = view_->primarySelection();
    // The label is settled before the work starts, because the selection may change while it runs.
    const std::string scope = sel.anchor != sel.head ? "Selection" : "Document";
    host_.showMessage("Computing statistics…", true, kSeconds);
    frame_->runInBackground<ops::Statistics>(
        "Computing statistics", document_->snapshot().pieces(),
        [range = *range](const storage::PieceTableSnapshot& snapshot, const ops::WorkSteps&) {
            // Reads the range into one string, unlike the word count, which goes piece by piece.
            // The size limit checked above bounds that memory.
            return ops::statistics(TextCommandFrame::readText(snapshot, range));
        },
        [this, scope](ops::Statistics stats) {
            // The progress message is persistent and would otherwise stay behind the alert.
            host_.clearMessage();
            dialogs_->showAlert(
                {scope + " Statistics", "", ops::statisticsRows(stats, grouped), false, {"OK"}},
                [](int) {});
        });
}

// Follows the pattern of sumNumbers: check the range, show a persistent message, scan a snapshot
// in the background, then replace the message with the report.
void TextCommandActions::detectMixedIndentation() {
    const auto range = analysisRange("Indentation scan is limited to " + frame_->limitText() +
                                     " — select a region");
    if (!range) return;
    host_.showMessage("Scanning indentation…", true, kSeconds);
    frame_->runInBackground<ops::IndentationScan>(
        "Scanning indentation", document_->snapshot().pieces(),
        [range = *range](const storage::PieceTableSnapshot& snapshot, const ops::WorkSteps&) {
            // The text is split into lines first, since the scan judges the leading run of each
            // line.
            return ops::scanIndentation(
                ops::unicodeLines(TextCommandFrame::readText(snapshot, range)));
        },
        [this](ops::IndentationScan scan) {
            host_.showMessage(ops::indentationReport(scan), false, kSeconds);
        });
}

// The result is a timed message without a dialog; the document is not changed.
void TextCommandActions::sumNumbers() {
    const auto range =
        analysisRange("Sum is limited to " + frame_->limitText() + " — select a region");
    if (!range) return;
    host_.showMessage("Summing…", true, kSeconds);
    frame_->runInBackground<ops::NumberSum>(
        "Summing", document_->snapshot().pieces(),
        [range = *range](const storage::PieceTableSnapshot& snapshot, const ops::WorkSteps&) {
            return ops::sumNumbers(TextCommandFrame::readText(snapshot, range));
        },
        [this](ops::NumberSum sum) { host_.showMessage(ops::sumReport(sum), false, kSeconds); });
}

// Does its own range check instead of calling analysisRange, because a hash needs a real selection
// and has its own wording for the limit.
void TextCommandActions::hashSelection(int64_t tag) {
    // validate has limited the tag to 0 to 3, so the optional is read without a test.
    const auto algorithm = *ops::hashAlgorithmFromTag(tag);
    const Selection sel = view_->primarySelection();
    // The anchor lies behind the head when the user selected backwards, so the two ends are put in
    // order.
    const ByteRange range{std::min(sel.anchor, sel.head), std::max(sel.anchor, sel.head)};
    // A bare caret gets a warning here and does not stand for the whole document.
    if (range.isEmpty()) {
        host_.showMessage(TextCommandFrame::kSelectFirstMessage, false, kSeconds,
                          platform::MessageSeverity::warning);
        return;
    }
    if (range.count() > frame_->sizeLimit()) {
        host_.showMessage("Hashing is limited to " + frame_->limitText() + " selections", false,
                          kSeconds, platform::MessageSeverity::warning);
        return;
    }
    host_.showMessage("Hashing…", true, kSeconds);
    // The digest covers the selected bytes as stored, read a chunk at a time.
    frame_->runInBackground<std::optional<std::string>>(
        "Hashing", document_->snapshot().pieces(),
        [range, algorithm](const storage::PieceTableSnapshot& snapshot,
                           const ops::WorkSteps& steps) {
            auto digest = ops::Digest::make(algorithm);
            // An empty result makes the completion below report that the algorithm is not
            // available.
            if (!digest) return std::optional<std::string>();
            std::string chunk;
            // A selection of 10,000,000 bytes is read in three steps of 4,194,304, 4,194,304 and
            // 1,611,392 bytes.
            for (uint64_t at = range.lower; at < range.upper; at += kDigestChunk) {
                if (steps.cancelled()) return std::optional<std::string>();
                // Reported before the chunk is read, so progress starts at 0 and stays below 1
                // inside the loop.
                steps.report(static_cast<double>(at - range.lower) /
                             static_cast<double>(range.count()));
                const uint64_t end = std::min(range.upper, at + kDigestChunk);
                // The buffer is sized for the whole request, then cut to the count that copyBytes
                // returns, so no filler bytes enter the digest. The string keeps its capacity from
                // one round to the next.
                chunk.resize(static_cast<size_t>(end - at));
                chunk.resize(
                    snapshot.copyBytes({at, end}, reinterpret_cast<uint8_t*>(chunk.data())));
                digest->update(chunk);
            }
            return std::optional<std::string>(digest->hex());
        },
        [this, algorithm](std::optional<std::string> hex) {
            const std::string name(ops::hashAlgorithmName(algorithm));
            // Takes down the persistent progress message before either outcome is shown.
            host_.clearMessage();
            if (!hex) {
                host_.showMessage(name + " is not available on this system", false, kSeconds,
                                  platform::MessageSeverity::error);
                return;
            }
            dialogs_->showAlert({name + " of Selection", "", *hex, true, {"Copy", "Done"}},
                                alive_.guard([this, name, digest = *hex](int button) {
                                    // Buttons are numbered in the order given above, so 0 is Copy;
                                    // Done ends here without touching the clipboard.
                                    if (button != 0) return;
                                    view_->setPasteboardText(digest);
                                    host_.showMessage(name + " copied", false, kSeconds);
                                }));
        });
}

// Inserts through the interaction and not through the frame, so it checks for a read-only document
// by itself.
void TextCommandActions::insertDateTime(int64_t tag) {
    if (document_->isReadOnly()) {
        host_.showMessage(TextCommandFrame::kReadOnlyMessage, false, kSeconds,
                          platform::MessageSeverity::warning);
        return;
    }
    // A clock supplied through now takes precedence; otherwise the system time is used, in whole
    // seconds.
    const double seconds = now ? now() : static_cast<double>(std::time(nullptr));
    const auto text = ops::dateTimeString(static_cast<int>(tag), seconds, false, timeZone);
    // Without a string for this tag nothing is inserted and the document stays as it is.
    if (!text) return;
    interaction_->insert(*text);
}

// Does nothing without a pane, a caret rectangle or a live renderer, so it may be called right
// after any change of selection.
void TextCommandActions::scrollHeadIntoView() {
    if (!interaction_) return;
    const auto rect = interaction_->caretRect(interaction_->selection.head);
    const auto geometry = interaction_->renderer.lock();
    if (!rect || !geometry) return;
    const double margin = 2 * geometry->lineHeight();
    // Two line heights of room are added on each side. With a line height of 20 the margin is 40,
    // so the rectangle moves by -40 and grows by 80 both ways, and the caret does not end up at
    // the very edge.
    host_.scrollRectToVisible(
        {rect->x - margin, rect->y - margin, rect->width + 2 * margin, rect->height + 2 * margin});
}

// Uses interaction_ without a test, as validate has made sure that it is set.
void TextCommandActions::jumpToMatchingBracket() {
    const uint64_t c = interaction_->selection.head;
    const auto pair = findMatchingBracket(c, document_->snapshot().pieces());
    if (!pair) {
        host_.showMessage("No matching bracket here", false, kSeconds);
        return;
    }
    // The caret counts as being at the opening bracket when it stands just before or just after
    // it. The test for c > 0 comes first because c is unsigned and c - 1 would wrap at the start
    // of the document.
    const bool atOpen = c == pair->open || (c > 0 && c - 1 == pair->open);
    // Lands just behind the other bracket. In "(ab)" at offset 0, a caret at 0 or 1 goes to 4, and
    // from 4 it goes back to 1, so repeating the command switches between the two ends.
    const uint64_t caret = atOpen ? pair->close + 1 : pair->open + 1;
    interaction_->setSelection({caret, caret}, true);
    scrollHeadIntoView();
}

void TextCommandActions::selectSurroundingPair() {
    const Selection sel = interaction_->selection;
    // The selection's ends are passed in order, since the anchor may lie behind the head.
    const auto pair =
        findEnclosingBracketPair(std::min(sel.anchor, sel.head), std::max(sel.anchor, sel.head),
                                 document_->snapshot().pieces());
    if (!pair) {
        host_.showMessage(kNoSurroundingPairMessage, false, kSeconds);
        return;
    }
    // Both brackets are included: for "(ab)" at offset 0 the selection runs from 0 to 4. The end
    // is exclusive, hence the + 1.
    interaction_->setSelection({pair->open, pair->close + 1}, true);
    scrollHeadIntoView();
}

// Runs in two steps: the handler shows a form and returns, and the callback does the work once
// values arrive. True therefore means that a form was asked for.
bool TextCommandActions::performDialogCommand(const std::string& action) {
    using Ask =
        std::function<void(TextCommandForm, std::function<void(const std::vector<std::string>&)>)>;
    using Say = std::function<void(const std::string&)>;
    // The form's answer comes later: it is dropped once this is gone.
    const Ask ask = [this](TextCommandForm form,
                           std::function<void(const std::vector<std::string>&)> then) {
        dialogs_->askForm(form, alive_.guard([then = std::move(then)](auto values) {
            // An answer without values means that the form was dismissed, so the command ends
            // without a change or a message.
            if (!values) return;
            then(*values);
        }));
    };
    // The dialogs' refusals of what was typed.
    const Say say = [this](const std::string& text) {
        host_.showMessage(text, false, kSeconds, platform::MessageSeverity::warning);
    };
    // The callbacks keep references to this object and its frame beyond the return of this method.
    // That holds because the guard in ask drops an answer once the object is gone. The local say
    // is different: callbacks must copy it.
    auto& frame = *frame_;

    // Hard Wrap (wrap) and Reflow ask for the column the same way.
    static constexpr auto wrapToColumn = [](TextCommandActions& a, TextCommandFrame& frame,
                                            const Ask& ask, const Say& say, bool wrap) {
        // Suggests the word wrap column if one of at least 1 is set, and 80 otherwise: no value
        // becomes 0 and then 80.
        const int stored = a.host_.wordWrapColumn().value_or(0);
        ask({wrap ? "Hard Wrap to Column" : "Reflow to Column",
             wrap ? "Lines longer than the column break at spaces; quotes and comment leaders "
                    "repeat on continuations. Short lines are untouched."
                  : "Each paragraph re-fills to the column — line breaks inside paragraphs are "
                    "redone; blank lines and shared prefixes survive.",
             {{"", std::to_string(stored >= 1 ? stored : 80), "Column", {}}},
             {"Wrap", "Cancel"}},
            [&a, &frame, say, wrap](const std::vector<std::string>& v) {
                // Values arrive as text in the order of the form's fields, so v[0] is the single
                // column field here.
                const auto column = ops::parseWrapColumn(v[0]);
                // A refused entry ends the command: the warning is shown, and the form is not
                // opened again.
                if (!column) {
                    say("Column must be between 20 and 500");
                    return;
                }
                // Read when the form is answered, so the width is the one in force at that time.
                const int tab = std::max(a.host_.tabWidth(), 1);
                if (wrap)
                    frame.transformTargetLines("Hard Wrap", false, false, false,
                                               [c = *column, tab](ops::Lines l) {
                                                   return ops::hardWrap(std::move(l), c, tab);
                                               });
                else
                    frame.transformTargetLines(
                        "Reflow", false, false, false, [c = *column, tab](ops::Lines l) {
                            return ops::reflowParagraphs(std::move(l), c, tab);
                        });
            });
    };
    using Handler = void (*)(TextCommandActions&, TextCommandFrame&, const Ask&, const Say&);
    // The lambdas capture nothing and become plain function pointers, so the static table holds no
    // reference to one instance. Its keys are the names in dialogActions; a name added there needs
    // an entry here.
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"textSplitLinesAtDelimiter:",
         [](TextCommandActions&, TextCommandFrame& frame, const Ask& ask, const Say&) {
             ask({"Split Lines",
                  "Each line splits into new lines at every occurrence of the delimiter, which is "
                  "removed.",
                  {{"", "", "Delimiter (e.g. , or ;)", {}}},
                  {"Split", "Cancel"}},
                 [&frame](const std::vector<std::string>& v) {
                     // An empty delimiter gives no place to split, so the command ends quietly.
                     if (v[0].empty()) return;
                     frame.transformTargetLines(
                         "Split Lines", false, false, false,
                         [d = v[0]](ops::Lines l) { return ops::splitLines(std::move(l), d); });
                 });
         }},
        {"textNumberLines:",
         [](TextCommandActions& a, TextCommandFrame& frame, const Ask& ask, const Say& say) {
             ask({"Number Lines",
                  "Prefixes each line with a right-aligned number.",
                  {{"Start at:", "1", "Start at", {}}, {"Separator:", ". ", "Separator", {}}},
                  {"Number", "Cancel"}},
                 [&a, &frame, say](const std::vector<std::string>& v) {
                     // Empty when the text is not a whole number; that is tested below together
                     // with the overflow check.
                     const auto start = ops::parseWholeNumber(v[0]);
                     // The last number must fit in 64 bits as well: the target's
                     // line count bounds it.
                     const auto range = frame.selectionByteRange(false);
                     // Stays 0 when the target's lines cannot be determined, and the overflow
                     // check is then skipped.
                     int64_t count = 0;
                     if (range) {
                         const auto lines = a.document_->snapshot().lines();
                         const auto first = lines.line(range->lower);
                         // The range's upper end is exclusive, so the last line is the one holding
                         // the byte before it. The test for 0 keeps the unsigned subtraction from
                         // wrapping.
                         const auto last = lines.line(range->upper > 0 ? range->upper - 1 : 0);
                         // Both lines belong to the target: first 4 and last 6 make 3 lines.
                         if (first && last) count = *last - *first + 1;
                     }
                     int64_t end = 0;
                     // end is wanted just for the overflow result. Starting at INT64_MAX, one line
                     // passes because 0 is added, and two lines are refused.
                     if (!start || (count > 0 && __builtin_add_overflow(*start, count - 1, &end))) {
                         say("Start must be a whole number");
                         return;
                     }
                     frame.transformTargetLines("Number Lines", false, false, true,
                                                [start = *start, separator = v[1]](ops::Lines l) {
                                                    // Passes l without moving it, so that the unchanged
                                                    // lines can still be returned if numbering gives no
                                                    // result.
                                                    auto numbered =
                                                        ops::numberLines(l, start, separator);
                                                    return numbered ? std::move(*numbered) : l;
                                                });
                 });
         }},
        {"textPrefixSuffixLines:",
         [](TextCommandActions&, TextCommandFrame& frame, const Ask& ask, const Say&) {
             ask({"Add Prefix and Suffix",
                  "Added to every line in the selection (or the whole document).",
                  {{"Prefix:", "", "Prefix", {}}, {"Suffix:", "", "Suffix", {}}},
                  {"Add", "Cancel"}},
                 [&frame](const std::vector<std::string>& v) {
                     // One of the two fields is enough; with both empty there would be nothing to
                     // add.
                     if (v[0].empty() && v[1].empty()) return;
                     frame.transformTargetLines("Add Prefix/Suffix", false, false, true,
                                                [p = v[0], s = v[1]](ops::Lines l) {
                                                    return ops::addPrefixSuffix(std::move(l), p, s);
                                                });
                 });
         }},
        {"textNormalizeIndentation:",
         [](TextCommandActions& a, TextCommandFrame& frame, const Ask& ask, const Say&) {
             ask({"Normalize Indentation",
                  "Re-writes every line's leading whitespace in one style, preserving indent "
                  "depth.",
                  {{"", "0", "", {"Spaces", "Tabs"}}},
                  {"Normalize", "Cancel"}},
                 [&a, &frame](const std::vector<std::string>& v) {
                     // One width serves both to measure the old indentation and to write the new
                     // one; at least 1, since it divides.
                     const int w = std::max(a.host_.tabWidth(), 1);
                     // The choice field answers with the option's index as text: "1" is Tabs, and
                     // anything else is taken as Spaces, the preselected option.
                     ops::IndentStyle style{
                         v[0] == "1" ? ops::IndentStyleKind::tabs : ops::IndentStyleKind::spaces,
                         w};
                     frame.transformTargetLines(
                         "Normalize Indentation", false, false, true, [style, w](ops::Lines l) {
                             return ops::normalizeIndentation(std::move(l), style, w);
                         });
                 });
         }},
        {"textApplyArithmetic:",
         [](TextCommandActions&, TextCommandFrame& frame, const Ask& ask, const Say& say) {
             ask({"Apply Arithmetic",
                  "Applied to every number in the selection. Integers stay integers; decimals keep "
                  "their precision.",
                  {{"", "0", "", {"Add", "Subtract", "Multiply", "Divide"}},
                   {"", "", "Operand", {}}},
                  {"Apply", "Cancel"}},
                 [&frame, say](const std::vector<std::string>& v) {
                     // Blanks around the number are removed before parsing, so " 2.5 " is
                     // accepted.
                     const auto operand = text::parseDouble(trimBlanks(v[1]));
                     if (!operand) {
                         say("Operand must be a number");
                         return;
                     }
                     // The index is clamped to the four options, and text without a number gives
                     // 0. The cast below needs the form's options to stand in the same order as
                     // the enumerators.
                     const int index = std::clamp(std::atoi(v[0].c_str()), 0, 3);
                     const auto operation = static_cast<ops::ArithmeticOperation>(index);
                     frame.transformSelection("Apply Arithmetic",
                                              [operation, x = *operand](std::string_view text) {
                                                  return ops::adjustNumbers(text, operation, x);
                                              });
                 });
         }},
        {"textPadNumbers:",
         [](TextCommandActions&, TextCommandFrame& frame, const Ask& ask, const Say& say) {
             ask({"Pad Numbers",
                  "Zero-pads every integer in the selection to a fixed width.",
                  {{"", "3", "Width (digits)", {}}},
                  {"Pad", "Cancel"}},
                 [&frame, say](const std::vector<std::string>& v) {
                     const auto width = ops::parseWholeNumber(v[0]);
                     // The upper bound also makes the narrowing to int below lossless.
                     if (!width || *width < 1 || *width > 30) {
                         say("Width must be between 1 and 30");
                         return;
                     }
                     frame.transformSelection(
                         "Pad Numbers", [w = static_cast<int>(*width)](std::string_view text) {
                             return ops::padNumbers(text, w);
                         });
                 });
         }},
        {"textConvertNumberBase:",
         [](TextCommandActions&, TextCommandFrame& frame, const Ask& ask, const Say&) {
             // The order must match the radix array below, because both fields answer with an
             // index into this list.
             const std::vector<std::string> bases = {"Binary (2)", "Octal (8)", "Decimal (10)",
                                                     "Hex (16)"};
             ask({"Convert Number Base",
                  "Converts every word-bounded integer in the selection. Hex input may carry a 0x "
                  "prefix; output is bare lowercase.",
                  {{"", "2", "", bases}, {"→", "3", "", bases}},
                  {"Convert", "Cancel"}},
                 [&frame](const std::vector<std::string>& v) {
                     static const int radix[] = {2, 8, 10, 16};
                     // The preselected "2" and "3" stand for decimal to hex: radix[2] is 10 and
                     // radix[3] is 16. Clamping keeps the index inside the array.
                     const int from = radix[std::clamp(std::atoi(v[0].c_str()), 0, 3)];
                     const int to = radix[std::clamp(std::atoi(v[1].c_str()), 0, 3)];
                     // Converting to the same base is treated as no request, so the selection is
                     // left exactly as written.
                     if (from == to) return;
                     frame.transformSelection("Convert Number Base",
                                              [from, to](std::string_view text) {
                                                  return ops::convertNumberBase(text, from, to);
                                              });
                 });
         }},
        {"textHardWrapLines:", [](TextCommandActions& a, TextCommandFrame& frame, const Ask& ask,
                                  const Say& say) { wrapToColumn(a, frame, ask, say, true); }},
        {"textReflowParagraphs:", [](TextCommandActions& a, TextCommandFrame& frame, const Ask& ask,
                                     const Say& say) { wrapToColumn(a, frame, ask, say, false); }},
    };
    const auto it = handlers.find(action);
    if (it == handlers.end()) return false;
    // Returns as soon as the form has been requested. Since ask and say are locals of this call, a
    // handler must not keep references to them in its callback.
    it->second(*this, frame, ask, say);
    return true;
}

}  // namespace tavrin::textcommands::ui
