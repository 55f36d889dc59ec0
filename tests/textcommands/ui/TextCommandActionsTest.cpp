/*
 * Runs the text commands by action name on real documents, with a fake host that records messages
 * and fake dialogs that answer from queues. A test opens a text, sets a selection in byte offsets,
 * queues the dialog answers and calls run(), then checks the content, the last message and often
 * the undo history. Answers must be queued before run(), because the fakes complete at once. The
 * host, dialogs and clipboard live for the whole test, while each open() replaces the document,
 * its pane and the actions.
 */
#include "textcommands/ui/TextCommandActions.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "document/ChangeRegion.h"
#include "document/DocumentSaving.h"
#include "document/DocumentTestSupport.h"
#include "editor/TextInteraction.h"
#include "persistence/SaveCoordinator.h"
#include "textcommands/TextOperations.h"

namespace tavrin::textcommands::ui {
namespace {

using storage::Selection;

// Stands in for the window around the editor. Messages are kept in order and clears are counted,
// while the comment syntax and wrap column are plain fields that a test may change between two
// commands.
class FakeHost : public TextCommandHost {
public:
    std::vector<std::string> messages;
    int clears = 0;
    std::optional<CommentSyntax> syntax;
    std::optional<int> wrapColumn;

    void showMessage(const std::string& text, bool, double, platform::MessageSeverity) override {
        messages.push_back(text);
    }
    void clearMessage() override { ++clears; }
    std::optional<CommentSyntax> commentSyntax() const override { return syntax; }
    std::optional<int> wordWrapColumn() const override { return wrapColumn; }
    // Gives an empty string when nothing was shown, so a test can compare against "" to check that
    // a command stayed silent.
    std::string last() const { return messages.empty() ? "" : messages.back(); }
};

// Answers dialogs from queues and keeps what they asked.
class FakeDialogs : public TextCommandDialogs {
public:
    std::vector<TextCommandAlert> alerts;
    std::vector<TextCommandForm> forms;
    std::deque<int> alertAnswers;
    std::deque<std::optional<std::vector<std::string>>> formAnswers;

    void showAlert(const TextCommandAlert& alert, std::function<void(int)> completion) override {
        alerts.push_back(alert);
        // -1 is no button's index, so an alert without a queued answer ends as if no button had
        // been chosen.
        int answer = -1;
        if (!alertAnswers.empty()) {
            answer = alertAnswers.front();
            alertAnswers.pop_front();
        }
        completion(answer);
    }
    void askForm(const TextCommandForm& form,
                 std::function<void(std::optional<std::vector<std::string>>)> completion) override {
        forms.push_back(form);
        // Stays empty when nothing is queued, which the commands take as a cancelled form. A
        // queued nullopt has the same effect.
        std::optional<std::vector<std::string>> answer;
        if (!formAnswers.empty()) {
            answer = formAnswers.front();
            formAnswers.pop_front();
        }
        completion(answer);
    }
};

class TextCommandActionsTest : public document::testing::DocumentTest {
protected:
    FakeHost host;
    // Shared with the actions and kept across open(), so alerts and forms pile up over a whole
    // test: back() is the newest dialog and front() the very first one.
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<document::TavrinDocument> doc;
    std::shared_ptr<editor::TextInteraction> pane;
    std::shared_ptr<editor::LocalClipboard> clipboard = std::make_shared<editor::LocalClipboard>();
    std::unique_ptr<TextCommandActions> actions;

    void open(std::string_view text,
              document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        // The old actions go first, while the document and pane they were made for still exist.
        // Anything set on them, such as the clock and time zone, is lost here and must be set
        // again after open().
        actions.reset();
        doc = openText(text, mode);
        pane = editor::TextInteraction::make(*doc);
        pane->clipboard = clipboard;
        actions = std::make_unique<TextCommandActions>(doc, host, dialogs);
        actions->setActiveInteraction(pane);
    }
    void select(uint64_t anchor, uint64_t head) { pane->setSelection({anchor, head}, true); }
    // Performs and runs the main loop until a background command reported.
    void run(const std::string& action, int64_t tag = 0) {
        // Emptied so that last() and the wait below see only what this command shows.
        host.messages.clear();
        // The counter is compared with its old value instead of being reset, so a test can still
        // read the total of clears afterwards.
        const int clears = host.clears;
        // A failed ASSERT leaves only run(), not the test that called it, so the checks after the
        // call still execute. An action that must be refused is therefore tested with perform()
        // directly.
        ASSERT_TRUE(actions->perform(action, tag)) << action;
        // Statistics and digests clear the progress message for their alert.
        ASSERT_TRUE(loop().runUntil([&] {
            return host.messages.empty() || !host.messages.back().ends_with("…") ||
                   host.clears > clears;
        })) << action;
    }
    std::string content() const { return text(*doc); }
    void TearDown() override {
        // Released from the user to the used: the actions before the pane and document they work
        // on, and all of them before the base fixture takes down its own state.
        actions.reset();
        pane.reset();
        doc.reset();
        DocumentTest::TearDown();
    }
};

TEST_F(TextCommandActionsTest, NamesTagsAndValidation) {
    open("a\n");
    const auto& names = TextCommandActions::actionNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const char* name : {"textSortLinesAscending:", "textDuplicateLine:", "textFormatJSON:",
                             "textHashSelection:", "textNarrow:", "textSelectNextOccurrence:",
                             "textHardWrapLines:", "textChangeSurroundingPair:"})
        EXPECT_TRUE(TextCommandActions::handles(name)) << name;
    EXPECT_FALSE(TextCommandActions::handles("saveDocument"));

    struct Case {
        const char* action;
        int64_t tag;
        bool enabled;
    };
    // The tag picks a variant, and a tag outside the command's range disables it: hashes take 0 to
    // 3, identifier cases 0 to 6. Commands without variants, such as Uppercase, ignore the tag, so
    // 99 is accepted. An unknown action is disabled, not an error.
    const Case cases[] = {
        {"textHashSelection:", 3, true},
        {"textHashSelection:", 4, false},
        {"textInsertDateTime:", 5, true},
        {"textInsertDateTime:", -1, false},
        {"textConvertIdentifierCase:", 6, true},
        {"textConvertIdentifierCase:", 7, false},
        {"textNormalizeUnicode:", 4, false},
        {"textChangeSurroundingPair:", 2, true},
        {"textUppercase:", 99, true},
        {"performClose", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(actions->validate(c.action, c.tag), c.enabled) << c.action << " " << c.tag;
    // perform() refuses what validate() disables and reports it by its result, so a caller that
    // skips the validation still cannot start a bad variant.
    EXPECT_FALSE(actions->perform("textHashSelection:", 4));

    // Without an active pane there is nothing to edit, so even a known action is both disabled and
    // refused.
    actions->setActiveInteraction(nullptr);
    EXPECT_FALSE(actions->validate("textUppercase:"));
    EXPECT_FALSE(actions->perform("textUppercase:"));
}

TEST_F(TextCommandActionsTest, EditingCommandsReachTheirEngines) {
    struct Case {
        const char* action;
        int64_t tag;
        std::string text;
        Selection selection;
        std::string expected;
    };
    // With only a caret, the sorting, trimming and formatting commands take the whole document,
    // while Indent, Duplicate and Join work from the caret's line: offset 2 in "a\nb\n" indents
    // only b. Offsets count bytes, so the two-byte é is selected as 0 to 2. Reversing "1\n2\n3"
    // keeps the missing final line end, and incrementing 007 keeps its leading zeros.
    const Case cases[] = {
        {"textSortLinesAscending:", 0, "b\nc\na\n", {0, 0}, "a\nb\nc\n"},
        {"textSortLinesNumeric:", 0, "10\n9\n", {0, 0}, "9\n10\n"},
        {"textReverseLines:", 0, "1\n2\n3", {0, 0}, "3\n2\n1"},
        {"textDeleteDuplicateLines:", 0, "x\ny\nx\n", {0, 0}, "x\ny\n"},
        {"textIndentLines:", 0, "a\nb\n", {2, 2}, "a\n\tb\n"},
        {"textTrimTrailingWhitespace:", 0, "a \nb\t\n", {0, 0}, "a\nb\n"},
        {"textUppercase:", 0, "abc def", {0, 3}, "ABC def"},
        {"textConvertIdentifierCase:", 2, "fooBar\n", {0, 6}, "foo_bar\n"},
        {"textNormalizeUnicode:", 1, "\xC3\xA9", {0, 2}, "e\xCC\x81"},
        {"textURLEncode:", 0, "a b", {0, 3}, "a%20b"},
        {"textIncrementNumbers:", 0, "v9 007", {0, 6}, "v10 008"},
        {"textFormatJSON:", 0, "{\"a\":[1,2]}", {0, 0}, "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
        {"textDuplicateLine:", 0, "a\nb\n", {0, 0}, "a\na\nb\n"},
        {"textJoinLines:", 0, "a\nb\n", {0, 0}, "a b\n"},
        {"textUnwrapParagraphs:", 0, "one\ntwo\n\nthree\n", {0, 0}, "one two\n\nthree\n"},
        {"textChangeSurroundingPair:", 1, "f(x)", {2, 2}, "f[x]"},
        {"textDeleteSurroundingPair:", 0, "f(x)", {2, 2}, "fx"},
    };
    for (const auto& c : cases) {
        open(c.text);
        select(c.selection.anchor, c.selection.head);
        run(c.action, c.tag);
        EXPECT_EQ(content(), c.expected) << c.action;
        // A single undo must bring back the exact old text, even where the command changed several
        // lines or places.
        ASSERT_TRUE(doc->history().undoBatch()) << c.action;
        EXPECT_EQ(content(), c.text) << c.action << ": one undo step";
    }
}

TEST_F(TextCommandActionsTest, Comments) {
    open("int a;\nint b;\n");
    // The first line takes 7 bytes, so offset 8 lies inside the second line and both lines are
    // touched.
    select(0, 8);
    run("textToggleLineComment:");
    EXPECT_EQ(host.last(), "No comment syntax for this file type") << "plain text has none";
    // The syntax is asked from the host when the command runs, so setting it after open() is
    // enough. The second toggle needs no new selection, because the first one leaves both lines
    // covered.
    host.syntax = CommentSyntax{{"//"}, std::pair<std::string, std::string>("/*", "*/")};
    run("textToggleLineComment:");
    EXPECT_EQ(content(), "// int a;\n// int b;\n");
    run("textToggleLineComment:");
    EXPECT_EQ(content(), "int a;\nint b;\n");
}

TEST_F(TextCommandActionsTest, Reports) {
    // The lines take 8, 7 and 15 bytes with their line ends, 30 in all. One is indented by a tab
    // and one by spaces, which the indentation reports below count.
    open("one two\n\tthree\n    four five.\n");
    run("textWordCount:");
    EXPECT_EQ(host.last(), "Document: 5 words · 30 characters · 3 lines");
    // Only "one" is selected, but the report widens the selection to whole lines: "one two\n"
    // gives 2 words and 8 characters.
    select(0, 3);
    run("textWordCount:");
    EXPECT_EQ(host.last(), "Selection: 2 words · 8 characters · 1 lines");

    // The selection still covers only the first line, which has no indent. After the caret is set
    // back to 0, the same command looks at the whole document.
    run("textDetectMixedIndentation:");
    EXPECT_EQ(host.last(), "No indented lines");
    select(0, 0);
    run("textDetectMixedIndentation:");
    EXPECT_EQ(host.last(),
              "Mixed styles: 1 tab-indented, 1 space-indented lines — no line mixes both");

    run("textStatistics:");
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    const auto& alert = dialogs->alerts.back();
    EXPECT_EQ(alert.message, "Document Statistics");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(alert.accessory.starts_with("Bytes            30\n")) << alert.accessory;
    EXPECT_NE(alert.accessory.find("Indentation      1 tab · 1 space"), std::string::npos);
    // The result went into an alert, so the progress message was cleared; run() relies on this to
    // see the end of the command.
    EXPECT_GE(host.clears, 1);

    // The minus sign belongs to the number: 1.5 + 2 - 3 = 0.5, and 0.5 / 3 is shown rounded to
    // 0.1667.
    open("1.5 and 2, -3\n");
    run("textSumNumbers:");
    EXPECT_EQ(host.last(), "Sum 0.5 · 3 numbers · average 0.1667");
}

TEST_F(TextCommandActionsTest, HashAlertAndCopy) {
    open("abc\n");
    // Unlike the line commands, hashing does not fall back to the whole document when the
    // selection is empty.
    select(0, 0);
    run("textHashSelection:");
    EXPECT_EQ(host.last(), "Select some text first");
    struct Case {
        int64_t tag;
        std::string name;
        std::string digest;
    };
    const Case cases[] = {
        {0, "SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {1, "SHA-512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {2, "SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {3, "MD5", "900150983cd24fb0d6963f7d28e17f72"},
    };
    // Leaves out the final line end, so the digests are those of the three bytes "abc".
    select(0, 3);
    for (const auto& c : cases) {
        // The answer is an index into the alert's buttons, here {"Copy", "Done"}. Assigning
        // replaces the queue, so no answer is left over from an earlier round.
        dialogs->alertAnswers = {0};  // Copy
        run("textHashSelection:", c.tag);
        ASSERT_FALSE(dialogs->alerts.empty());
        EXPECT_EQ(
            dialogs->alerts.back(),
            (TextCommandAlert{c.name + " of Selection", "", c.digest, true, {"Copy", "Done"}}));
        EXPECT_EQ(clipboard->plainText(), c.digest);
        EXPECT_EQ(host.last(), c.name + " copied");
    }
    // A known value in place of the last digest shows that Done writes nothing to the clipboard.
    clipboard->setPlainText("kept");
    dialogs->alertAnswers = {1};  // Done
    run("textHashSelection:", 0);
    EXPECT_EQ(clipboard->plainText(), "kept");

    // Ill-formed bytes are hashed as stored: SHA-1 of the bytes 0xFF 0x61.
    open(
        "\xff"
        "a");
    // The literal above is in two parts because a hex escape takes in all hex digits that follow
    // it, and a is one. The text is two bytes long, and both are selected.
    select(0, 2);
    run("textHashSelection:", 2);
    EXPECT_EQ(dialogs->alerts.back().accessory, "a9150a79e6c4bd941edf8c2f7ce5ee1592ca59e4");
}

TEST_F(TextCommandActionsTest, InsertDateTimeAtEveryCursor) {
    open("a\nb\n");
    // A fixed clock and zone make the output predictable. They are set after open(), which makes
    // new actions.
    actions->now = [] { return 1709658309.75; };  // 2024-03-05 17:05:09.75 UTC
    actions->timeZone = "Africa/Cairo";
    // Cairo is two hours ahead of UTC on this date, so 17:05:09 becomes 19:05:09. Styles 4 and 5
    // do not depend on the zone. The fraction .75 is cut off, not rounded up to second 10.
    const std::pair<int64_t, std::string> styles[] = {
        {0, "2024-03-05"},           {1, "19:05:09"},
        {2, "2024-03-05 19:05:09"},  {3, "2024-03-05T19:05:09+02:00"},
        {4, "2024-03-05T17:05:09Z"}, {5, "1709658309"},
    };
    for (const auto& [tag, text] : styles) {
        // Set anew in each round, since inserting and undoing may leave the carets elsewhere.
        // Offsets 0 and 2 are the starts of the two lines, and one undo takes back both
        // insertions.
        pane->setSelections({{0, 0}, {2, 2}}, 0);
        run("textInsertDateTime:", tag);
        EXPECT_EQ(content(), text + "a\n" + text + "b\n") << tag;
        ASSERT_TRUE(doc->history().undoBatch());
        EXPECT_EQ(content(), "a\nb\n");
    }
    open("a\n", document::LargeFileOpenMode::readOnlyInspect());
    run("textInsertDateTime:", 0);
    EXPECT_EQ(host.last(), "Read-Only — cannot edit");
}

TEST_F(TextCommandActionsTest, DialogCommands) {
    open("x\ny\n");
    struct Case {
        const char* action;
        std::optional<std::vector<std::string>> answer;
        std::string expected;
        std::string message;
    };
    // Number fields are trimmed, so " 9 " is read as 9, and the numbers are right-aligned to the
    // widest one, 10. The largest signed 64-bit value is refused like 1.5, as the second line's
    // number would no longer fit. A cancelled form, an empty prefix with an empty suffix, and an
    // empty delimiter leave the text as it is.
    const Case cases[] = {
        {"textNumberLines:", std::vector<std::string>{" 9 ", ": "}, " 9: x\n10: y\n", ""},
        {"textNumberLines:", std::vector<std::string>{"9223372036854775807", ". "}, "x\ny\n",
         "Start must be a whole number"},
        {"textNumberLines:", std::vector<std::string>{"1.5", ". "}, "x\ny\n",
         "Start must be a whole number"},
        {"textNumberLines:", std::nullopt, "x\ny\n", ""},
        {"textPrefixSuffixLines:", std::vector<std::string>{"<", ">"}, "<x>\n<y>\n", ""},
        {"textPrefixSuffixLines:", std::vector<std::string>{"", ""}, "x\ny\n", ""},
        {"textSplitLinesAtDelimiter:", std::vector<std::string>{""}, "x\ny\n", ""},
    };
    for (const auto& c : cases) {
        open("x\ny\n");
        dialogs->formAnswers = {c.answer};
        run(c.action);
        EXPECT_EQ(content(), c.expected) << c.action;
        // An empty message here means that the case does not check it, not that the command must
        // be silent.
        if (!c.message.empty()) {
            EXPECT_EQ(host.last(), c.message) << c.action;
        }
    }
    // The dialogs outlive each open(), so the front form is still the one from the first case; its
    // second field comes filled with the default separator.
    EXPECT_EQ(dialogs->forms.front().fields[1].value, ". ");

    struct NumberCase {
        const char* action;
        std::vector<std::string> answer;
        std::string expected;
        std::string message;
    };
    // Choice fields answer with an index. Operation 2 multiplies, so 7 becomes 21 and 1.50 becomes
    // 4.50 with its two decimals kept. Converting from choice 2, decimal, to choice 0, binary,
    // treats the digits around the point as separate integers: 1 stays 1 and 50 becomes 110010.
    // The same base on both sides changes nothing.
    const NumberCase numbers[] = {
        {"textApplyArithmetic:", {"2", " 3 "}, "a 21 b 4.50", ""},
        {"textApplyArithmetic:", {"0", "x"}, "a 7 b 1.50", "Operand must be a number"},
        {"textPadNumbers:", {"4"}, "a 0007 b 1.50", ""},
        {"textPadNumbers:", {"31"}, "a 7 b 1.50", "Width must be between 1 and 30"},
        {"textConvertNumberBase:", {"2", "0"}, "a 111 b 1.110010", ""},
        {"textConvertNumberBase:", {"2", "2"}, "a 7 b 1.50", ""},
    };
    for (const auto& c : numbers) {
        open("a 7 b 1.50");
        select(0, 10);
        dialogs->formAnswers = {c.answer};
        run(c.action);
        EXPECT_EQ(content(), c.expected) << c.action;
        if (!c.message.empty()) {
            EXPECT_EQ(host.last(), c.message) << c.action;
        }
    }

    // Each word is followed by a space, so the text ends with one before its line end, and the
    // wrapped result must keep it.
    std::string words;
    for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + " ";
    open(words + "\n");
    dialogs->formAnswers = {std::vector<std::string>{"19"}};
    run("textHardWrapLines:");
    EXPECT_EQ(host.last(), "Column must be between 20 and 500");
    EXPECT_EQ(dialogs->forms.back().fields[0].value, "80") << "no stored column";
    // The refused 19 left the text alone, so this run wraps the same line. The field now starts
    // with the host's column instead of 80. Five words take 5 * 5 + 4 = 29 of 30 columns, and a
    // sixth would pass the limit.
    host.wrapColumn = 30;
    dialogs->formAnswers = {std::vector<std::string>{"30"}};
    run("textHardWrapLines:");
    EXPECT_EQ(dialogs->forms.back().fields[0].value, "30");
    EXPECT_EQ(content(),
              "word0 word1 word2 word3 word4\nword5 word6 word7 word8 word9\nword10 word11 \n");
}

TEST_F(TextCommandActionsTest, BracketNavigation) {
    open("f([a] (b))");
    select(1, 1);  // before "("
    // The caret lands just after the matching bracket: from 1 it goes to 10, behind the last ")",
    // and from there to 2, behind the opening "(".
    run("textJumpToMatchingBracket:");
    EXPECT_EQ(pane->selection, (Selection{10, 10}));
    run("textJumpToMatchingBracket:");
    EXPECT_EQ(pane->selection, (Selection{2, 2}));
    select(4, 4);  // inside [a]
    // The selection includes the brackets themselves, so [a] is 2 to 5. Repeating the command with
    // a pair already selected goes one pair outward.
    run("textSelectSurroundingPair:");
    EXPECT_EQ(pane->selection, (Selection{2, 5}));
    run("textSelectSurroundingPair:");
    EXPECT_EQ(pane->selection, (Selection{1, 10})) << "the next pair outward";
    // Offset 0 is before f: no pair encloses it, and the first bracket starts one byte further on,
    // so neither command has anything to work with.
    select(0, 0);
    run("textSelectSurroundingPair:");
    EXPECT_EQ(host.last(), "No surrounding bracket pair");
    run("textJumpToMatchingBracket:");
    EXPECT_EQ(host.last(), "No matching bracket here");
}

// A generated log: sort the selected lines and comment them out through the
// actions, Format JSON in a second document, undo one step, save both and
// compare the bytes on disk.
// Every Text-menu command that edits, on a text it leaves as it is: nothing
// claims to be applied, no undo step is made, the document stays clean and
// its pieces hold no edited region (the gutter's change bars). The frame's
// commands say "<title>: no changes"; a line moved past an identical line
// moves the caret and says nothing.
TEST_F(TextCommandActionsTest, CommandsThatChangeNothingEditNothing) {
    namespace ops = textcommands::TextOperations;
    // Made by the formatter itself, so the texts are already in the form it produces. The indent
    // and line end must match those the actions use, or formatting again would count as a change.
    const std::string json = *ops::formatJSON(R"({"a":[1,{"b":"c"}]})", "  ", "\n");
    const std::string xml = *ops::formatXML("<a><b x=\"1\">t</b><c/></a>", "  ", "\n");
    using Answer = std::optional<std::vector<std::string>>;
    struct Case {
        const char* action;
        int64_t tag;
        std::string text;
        Selection selection;
        std::string message;  // empty: the command shows nothing
        Answer answer = std::nullopt;
    };
    const std::string plain = "alpha\nbeta\ngamma\n";
    // The message column holds just the title; the loop adds ": no changes". A text is either
    // already in the wanted form or has nothing to work on: Toggle Case gets no letters, base
    // conversion no numbers, Shuffle a single line. In the Indent case the caret is on a line of
    // spaces only, which Indent leaves alone.
    const Case cases[] = {
        // The line driver over the whole document.
        {"textTrimTrailingWhitespace:", 0, plain, {0, 0}, "Trim Trailing Whitespace"},
        {"textTrimLeadingTrailingWhitespace:",
         0,
         plain,
         {0, 0},
         "Trim Leading/Trailing Whitespace"},
        {"textCollapseRepeatedSpaces:", 0, "a b\nc d\n", {0, 0}, "Collapse Repeated Spaces"},
        {"textConvertNonbreakingSpaces:", 0, "a b\n", {0, 0}, "Convert Non-Breaking Spaces"},
        {"textTabsToSpaces:", 0, "a b\n  c\n", {0, 0}, "Convert Tabs to Spaces"},
        {"textSpacesToTabs:", 0, "a b\n\tc\n", {0, 0}, "Convert Spaces to Tabs"},
        {"textIndentLines:", 0, "a\n  \nb\n", {2, 2}, "Indent"},
        {"textOutdentLines:", 0, plain, {0, 0}, "Outdent"},
        {"textRemoveEmptyLines:", 0, plain, {0, 0}, "Remove Empty Lines"},
        {"textReverseLines:", 0, "same\nsame\n", {0, 0}, "Reverse Lines"},
        {"textShuffleLines:", 0, "only\n", {0, 0}, "Shuffle Lines"},
        {"textKeepDuplicateLines:", 0, "x\nx\n", {0, 0}, "Keep Only Duplicate Lines"},
        {"textUnwrapParagraphs:", 0, "one\n\ntwo\n", {0, 0}, "Unwrap Paragraphs"},
        {"textSortLinesAscending:", 0, plain, {0, 0}, "Sort Lines"},
        {"textSortLinesDescending:", 0, "gamma\nbeta\nalpha\n", {0, 0}, "Sort Lines Descending"},
        {"textSortLinesNumeric:", 0, "2\n10\n", {0, 0}, "Sort Lines Numerically"},
        {"textSortLinesByLength:", 0, "a\nbb\nccc\n", {0, 0}, "Sort Lines by Length"},
        {"textDeleteDuplicateLines:", 0, plain, {0, 0}, "Delete Duplicate Lines"},
        {"textConvertIdentifierCase:",
         2,
         "foo_bar\n",
         {0, 8},
         std::string(ops::identifierCaseTitle(*ops::identifierCaseFromTag(2)))},
        // The selection driver.
        {"textUppercase:", 0, "ABC", {0, 3}, "Uppercase"},
        {"textLowercase:", 0, "abc", {0, 3}, "Lowercase"},
        {"textTitleCase:", 0, "Abc Def", {0, 7}, "Title Case"},
        {"textSentenceCase:", 0, "Abc def.", {0, 8}, "Sentence Case"},
        {"textToggleCase:", 0, "1 + 2", {0, 5}, "Toggle Case"},
        {"textURLEncode:", 0, "abc", {0, 3}, "URL Encode"},
        {"textURLDecode:", 0, "abc", {0, 3}, "URL Decode"},
        {"textHTMLEncode:", 0, "abc", {0, 3}, "HTML Encode"},
        {"textHTMLDecode:", 0, "abc", {0, 3}, "HTML Decode"},
        {"textXMLEscape:", 0, "abc", {0, 3}, "XML Escape"},
        {"textXMLUnescape:", 0, "abc", {0, 3}, "XML Unescape"},
        {"textJSONEscape:", 0, "abc", {0, 3}, "JSON Escape"},
        {"textJSONUnescape:", 0, "abc", {0, 3}, "JSON Unescape"},
        {"textUnicodeEscape:", 0, "abc", {0, 3}, "Unicode Escape"},
        {"textUnicodeUnescape:", 0, "abc", {0, 3}, "Unicode Unescape"},
        {"textROT13:", 0, "1 + 2", {0, 5}, "ROT13"},
        {"textIncrementNumbers:", 0, "abc", {0, 3}, "Increment Numbers"},
        {"textDecrementNumbers:", 0, "abc", {0, 3}, "Decrement Numbers"},
        {"textNormalizeUnicode:", 0, "abc", {0, 3}, "Normalize NFC"},
        // The formatters.
        {"textFormatJSON:", 0, json, {0, 0}, "Format JSON"},
        {"textFormatXML:", 0, xml, {0, 0}, "Format XML"},
        // The commands that ask first.
        {"textSplitLinesAtDelimiter:",
         0,
         plain,
         {0, 0},
         "Split Lines",
         std::vector<std::string>{","}},
        {"textNormalizeIndentation:",
         0,
         "a\n    b\n",
         {0, 0},
         "Normalize Indentation",
         std::vector<std::string>{"0"}},
        {"textApplyArithmetic:",
         0,
         "a 7",
         {0, 3},
         "Apply Arithmetic",
         std::vector<std::string>{"0", "0"}},
        {"textPadNumbers:", 0, "a 7", {0, 3}, "Pad Numbers", std::vector<std::string>{"1"}},
        {"textConvertNumberBase:",
         0,
         "a z",
         {0, 3},
         "Convert Number Base",
         std::vector<std::string>{"2", "3"}},
        {"textHardWrapLines:", 0, plain, {0, 0}, "Hard Wrap", std::vector<std::string>{"80"}},
        {"textReflowParagraphs:", 0, "one two\n", {0, 0}, "Reflow", std::vector<std::string>{"80"}},
        // Lines moved past lines of the same text.
        {"textMoveLineUp:", 0, "x\nx\n", {2, 2}, ""},
        {"textMoveLineDown:", 0, "x\nx\n", {0, 0}, ""},
    };
    for (const auto& c : cases) {
        // A new document for each case, so the checks on undo, the dirty state and the edited
        // regions concern this command alone.
        open(c.text);
        select(c.selection.anchor, c.selection.head);
        dialogs->formAnswers = {c.answer};
        run(c.action, c.tag);
        EXPECT_EQ(content(), c.text) << c.action;
        // Goes through all messages and not just the last one, so an earlier claim hidden by the
        // final text is found too.
        for (const auto& message : host.messages)
            EXPECT_EQ(message.find("applied"), std::string::npos) << c.action << ": " << message;
        EXPECT_EQ(host.last(), c.message.empty() ? "" : c.message + ": no changes") << c.action;
        EXPECT_FALSE(doc->history().canUndo()) << c.action << ": no undo step";
        EXPECT_FALSE(doc->isDirty()) << c.action;
        EXPECT_TRUE(document::ChangeRegion::regions(doc->snapshot().pieces()).empty())
            << c.action << ": no change bars";
    }
    // The moves still move the caret, as past any other line.
    open("x\nx\n");
    // Offset 2 is the start of the second x line. The text stays the same, so the caret going to 0
    // is the only sign of the move.
    select(2, 2);
    run("textMoveLineUp:");
    EXPECT_EQ(pane->selection, (Selection{0, 0}));
}

TEST_F(TextCommandActionsTest, EndToEndSortCommentFormatUndoSave) {
    std::string log;
    // The number stays between 10 and 59, always two digits, so sorting as text equals sorting by
    // value. 37 and 50 share no factor, so the first ten lines get different numbers, beginning
    // 10, 47, 34, 21, and do need sorting.
    for (int i = 0; i < 200; ++i)
        log += "2026-12-13T05:" + std::to_string(10 + (i * 37) % 50) + " line " +
               std::to_string(i) + "\n";
    open(log);
    // The selection ends exactly where the eleventh line starts, and that line must be neither
    // sorted nor commented. Sorting only reorders whole lines, so the same offset still marks the
    // tenth line's end for the second command.
    const uint64_t end = *doc->snapshot().lines().lineStart(10);
    select(0, end);
    run("textSortLinesAscending:");
    host.syntax = CommentSyntax{{"#"}, std::nullopt};
    select(0, end);
    run("textToggleLineComment:");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The expected text is built from the log with the standard library, not with the engine under
    // test. The remaining 190 lines follow in their old order and without "# ".
    std::vector<std::string> head(lines.begin(), lines.begin() + 10);
    std::stable_sort(head.begin(), head.end());
    std::string expected;
    for (const auto& l : head) expected += "# " + l + "\n";
    for (size_t i = 10; i < lines.size(); ++i) expected += lines[i] + "\n";
    EXPECT_EQ(content(), expected);

    // The outer optional tells that the save has reported, the inner value that it succeeded. The
    // main loop has to run in between, as the result arrives through a callback. A failed ASSERT
    // leaves only this lambda.
    auto save = [&](const std::shared_ptr<document::TavrinDocument>& document) {
        auto saving = std::make_shared<document::DocumentSaving>(document);
        std::optional<persistence::SaveCoordinator::SaveResult> result;
        persistence::SaveCoordinator::save(saving, [&](auto r) { result = std::move(r); });
        ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->has_value());
    };
    // Opened as binary, so line ends are compared as they were written.
    auto onDisk = [](const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    save(doc);
    EXPECT_EQ(onDisk(doc->url()), expected);

    open("[1,{\"k\":\"v\"}]");
    run("textFormatJSON:");
    EXPECT_EQ(content(), "[\n  1,\n  {\n    \"k\": \"v\"\n  }\n]");
    select(0, 1);
    run("textUppercase:");  // nothing to upper-case: "[" stays, and no edit is made
    EXPECT_EQ(host.last(), "Uppercase: no changes");
    // Uppercase made no undo step, so this undo reaches the formatting before it. The redo then
    // restores the formatted text, which is what gets saved.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "[1,{\"k\":\"v\"}]") << "the undo takes back the format";
    ASSERT_TRUE(doc->history().redoBatch());
    save(doc);
    EXPECT_EQ(onDisk(doc->url()), "[\n  1,\n  {\n    \"k\": \"v\"\n  }\n]");
}

}  // namespace
}  // namespace tavrin::textcommands::ui
