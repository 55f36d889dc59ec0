// The CSV menu's whole-table rewrites in a window on real files: delimiter
// conversion (built-in and custom), quoting, normalise in place with one undo
// step, the in-place limit and the stream to a new document, a change of the
// text while a rewrite runs, Extract Column, Transpose and the fixed-width
// conversion of the text view; every background CSV command cancelled or
// overtaken by an edit.

#include <deque>
#include <fstream>
#include <sstream>

#include "CSVWindowTestSupport.h"
#include "csvcommands/ui/CSVRewriteDialogs.h"
#include "csvui/CSVGridView.h"
#include "window/DocumentJobs.h"
#include "window/WindowPane.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using csvcommands::ui::CSVRewriteDialogs;
using window::CSVTableWriter;
using window::CSVWindowMode;
using window::EditorWindowController;

// Answers the rewrite dialogs from queues and records what they were shown.
struct ScriptedRewriteDialogs final : CSVRewriteDialogs {
    // Calls done before returning, so the command has its answer within the same call. The answer
    // is not used up: it is given again until a test sets another.
    void runNormalizeDialog(QWidget*, int64_t columns,
                            std::function<void(std::optional<bool>)> done) override {
        normalizeColumns.push_back(columns);
        done(normalizeAnswer);
    }
    void runFixedWidthDialog(
        QWidget*, const std::string& sampleLine,
        std::function<void(std::optional<csvcommands::ui::FixedWidthAnswer>)> done) override {
        samples.push_back(sampleLine);
        done(fixedWidthAnswer);
    }
    // No value stands for Cancel, false pads short rows, and true also cuts fields beyond the
    // expected count.
    std::optional<bool> normalizeAnswer;
    std::vector<int64_t> normalizeColumns;
    std::optional<csvcommands::ui::FixedWidthAnswer> fixedWidthAnswer;
    std::vector<std::string> samples;
};

class CSVRewritesWindowTest : public CSVWindowTest {
protected:
    // The scripted dialogs replace the shared ones after the base set-up. The word given to
    // captureDerivedFiles turns up at the end of derived file names, which lets tests compare
    // whole paths.
    void SetUp() override {
        CSVWindowTest::SetUp();
        rewriteDialogs = std::make_shared<ScriptedRewriteDialogs>();
        CSVRewriteDialogs::setShared(rewriteDialogs);
        captureDerivedFiles("stamp");
    }
    void TearDown() override {
        // The shared slot outlives a single test, so it is emptied before the base class takes the
        // window fixture down.
        CSVRewriteDialogs::setShared(nullptr);
        CSVWindowTest::TearDown();
    }

    std::shared_ptr<ScriptedRewriteDialogs> rewriteDialogs;
};

TEST_F(CSVRewritesWindowTest, RewritesApplyInPlaceAsOneUndoStep) {
    // The tag is the ASCII code of the target delimiter for a conversion (9 is tab, 59 is
    // semicolon) and 0 for the quoting commands, which leave the comma in place.
    struct Case {
        const char* action;
        int tag;
        std::string before;
        std::string after;
        std::string message;
        uint8_t delimiterAfter;
    };
    // Quotes follow the new delimiter: "b,c" loses them under tab, while a;x gains them under
    // semicolon. In the last case "d," keeps its quotes because the comma inside still needs them.
    // Line ends survive as well: the first text keeps its CRLF and its missing final line break.
    const Case cases[] = {
        {"csvConvertDelimiter:", 9, "a,\"b,c\"\r\nd,e", "a\tb,c\r\nd\te",
         "Convert to Tab: 2 rows \u2014 Ctrl+Z restores exact text", '\t'},
        {"csvConvertDelimiter:", 59, "a;x,b\nc,d\n", "\"a;x\";b\nc;d\n",
         "Convert to Semicolon: 2 rows \u2014 Ctrl+Z restores exact text", ';'},
        {"csvQuoteAllCells:", 0, "a,,c\nd,e,f\n", "\"a\",\"\",\"c\"\n\"d\",\"e\",\"f\"\n",
         "Quote All Cells: 2 rows \u2014 Ctrl+Z restores exact text", ','},
        {"csvRemoveUnnecessaryQuotes:", 0, "\"a\",\"b c\"\n\"d,\",e\n", "a,b c\n\"d,\",e\n",
         "Remove Unnecessary Quotes: 2 rows \u2014 Ctrl+Z restores exact text", ','},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto& controller = openCSV("t" + std::to_string(++n) + ".csv", c.before);
        auto& mode = controller.csvMode();
        // The column count is copied out as a number before the rewrite, since the index is
        // brought up to date with the new text and could no longer tell the old value after the
        // undo.
        struct {
            int64_t columns;
        } before{mode.index()->expectedColumns()};
        // Through the window's registration, as the CSV menu runs it.
        ASSERT_TRUE(controller.actions().perform(c.action, c.tag)) << c.action << " " << c.tag;
        waitForLabel(controller, c.message);
        EXPECT_EQ(bytes(controller), c.after) << c.action << " " << c.tag;
        // The delimiter may be absent, so this stops the test before the next line dereferences
        // it.
        ASSERT_TRUE(mode.delimiter()) << c.action;
        EXPECT_EQ(mode.delimiter()->byte, c.delimiterAfter) << c.action;
        // The finished label speaks for the text, not for the index, so the index is waited for
        // before its delimiter is read. The same wait follows the undo and the redo.
        waitForCSVIndex(controller);
        EXPECT_EQ(mode.index()->delimiter().byte, c.delimiterAfter) << c.action;
        // Undo brings the old delimiter back with the old text, redo the new.
        controller.routeUndoRedo(true);
        EXPECT_EQ(bytes(controller), c.before) << c.action;
        waitForCSVIndex(controller);
        EXPECT_EQ(mode.index()->delimiter().byte, ',') << c.action;
        EXPECT_EQ(mode.index()->expectedColumns(), before.columns) << c.action;
        controller.routeUndoRedo(false);
        EXPECT_EQ(bytes(controller), c.after) << c.action;
        waitForCSVIndex(controller);
        EXPECT_EQ(mode.index()->delimiter().byte, c.delimiterAfter) << c.action;
    }
}

TEST_F(CSVRewritesWindowTest, ConvertDelimiterRefusesTheCurrentOneAndBadCustomEntries) {
    const std::string text = "a,b\nc,d\n";
    auto& controller = openCSV("t.csv", text);
    auto& mode = controller.csvMode();
    // 44 is the ASCII code of the comma, the delimiter this file already has, so the command stops
    // with a label and asks nothing.
    mode.rewrites().convertDelimiter(44);
    EXPECT_EQ(label(controller), "Already Comma-delimited");

    // The first number is the button: 1 is Cancel, which ends in the same label although "#" would
    // be a valid entry. The others press Convert with two characters, with the quote, and with a
    // letter that lies outside ASCII.
    const std::pair<int, const char*> refused[] = {{1, "#"}, {0, "ab"}, {0, "\""}, {0, "\u00e9"}};
    for (const auto& [button, entry] : refused) {
        dialogs->fieldAnswers.push_back({button, entry, {}});
        // Tag 0 asks for a custom delimiter through the field dialog, which takes the answer
        // queued just before.
        mode.rewrites().convertDelimiter(0);
        EXPECT_EQ(label(controller),
                  "Delimiter must be one ASCII character (not a quote or newline)")
            << entry;
    }
    ASSERT_FALSE(dialogs->alerts.empty());
    EXPECT_EQ(dialogs->alerts.back().message, "Custom Delimiter");
    EXPECT_EQ(dialogs->alerts.back().informative, "Enter a single ASCII character.");
    EXPECT_EQ(dialogs->alerts.back().buttons, (std::vector<std::string>{"Convert", "Cancel"}));
    EXPECT_EQ(bytes(controller), text);

    // The same "#" that was cancelled above is accepted once Convert is pressed, so the earlier
    // refusal came from the button and not from the character.
    dialogs->fieldAnswers.push_back({0, "#", {}});
    mode.rewrites().convertDelimiter(0);
    waitForLabel(controller, "Convert to Custom (#): 2 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), "a#b\nc#d\n");
}

TEST_F(CSVRewritesWindowTest, NormalizePadsAndOptionallyTrimsRows) {
    // Two rows of twenty with another field count: a warning, not a refusal.
    std::string clean;
    // Eighteen rows of three fields outweigh the two odd ones, so the expected count handed to the
    // dialog is 3.
    for (int r = 0; r < 18; ++r) clean += "a,b,c\n";
    const std::string text = clean + "d\nh,i,j,k\n";
    auto& controller = openCSV("t.csv", text);
    auto& mode = controller.csvMode();
    mode.rewrites().normalizeColumnCount();  // Cancel
    EXPECT_EQ(rewriteDialogs->normalizeColumns, (std::vector<int64_t>{3}));
    EXPECT_EQ(bytes(controller), text);

    // Without trimming, "d" is padded to "d,," while the row of four fields keeps its "k".
    rewriteDialogs->normalizeAnswer = false;
    mode.rewrites().normalizeColumnCount();
    waitForLabel(controller, "Normalize Column Count: 20 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), clean + "d,,\nh,i,j,k\n");
    // The next run works from the index, which has to have caught up with the padded text first.
    waitForCSVIndex(controller);

    rewriteDialogs->normalizeAnswer = true;
    mode.rewrites().normalizeColumnCount();
    // Both runs end in the same message. Seeing the progress label first proves that the second
    // run has replaced the old text, otherwise the wait below could be met by the first run's
    // label.
    EXPECT_EQ(label(controller), "Normalize Column Count\u2026");
    waitForLabel(controller, "Normalize Column Count: 20 rows \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(bytes(controller), clean + "d,,\nh,i,j\n");
}

TEST_F(CSVRewritesWindowTest, OverTheLimitARewriteStreamsToANewDocument) {
    const std::string text = "a,\"b,c\"\nd,e\n";
    auto& controller = openCSV("data.csv", text);
    auto& mode = controller.csvMode();
    // The text is 12 bytes long, so the limit becomes 11 and the rewrite has to ask before it goes
    // on.
    mode.tableWriter().setInPlaceLimitForTesting(static_cast<int64_t>(text.size()) -
                                                 1);  // one byte over
    dialogs->answers.push_back(1);                    // Cancel
    mode.rewrites().convertDelimiter(9);
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "File too large for an in-place edit");
    EXPECT_NE(dialogs->alerts[0].informative.find("\u201cConvert to Tab\u201d"), std::string::npos);
    // Gives a job that had been started despite Cancel the chance to show itself before the list
    // of opened documents is checked.
    loop().runPending();
    EXPECT_TRUE(opened.empty());

    dialogs->answers.push_back(0);
    mode.rewrites().convertDelimiter(9);
    waitForLabel(controller, "Convert to Tab: 2 rows \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    // The file name is built from the source's name, the command's title in lower case and the
    // stamp. The title of the new document leaves out the stamp and the extension.
    EXPECT_EQ(opened[0].first, dir / "derived" / "data (convert to tab) stamp.csv");
    EXPECT_EQ(opened[0].second, "data (convert to tab)");
    EXPECT_EQ(readFile(opened[0].first), "a\tb,c\nd\te\n");
    // The source and its delimiter are unchanged.
    EXPECT_EQ(bytes(controller), text);
    EXPECT_EQ(mode.delimiter()->byte, ',');

    // The stream fails: no file, the failure named.
    CSVTableWriter::derivedFolder() = [this] { return std::optional(dir / "missing"); };
    // The lowered limit still holds, so this command also asks and streams, now towards a folder
    // that was not created.
    dialogs->answers.push_back(0);
    mode.rewrites().quoteAllCells();
    waitForLabel(controller, "Quote All Cells failed");
    // The one document is still the one from the successful conversion above.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CSVRewritesWindowTest, AnEditWhileARewriteRunsCancelsIt) {
    auto& controller = openCSV("t.csv", "k,v\nb,1\na,2\n");
    auto& mode = controller.csvMode();
    mode.rewrites().convertDelimiter(9);
    // The call returns with the rewrite under way. The event loop has not run since, so its result
    // cannot have been applied yet.
    EXPECT_EQ(label(controller), "Convert to Tab\u2026");
    mode.cellCommits().commit(1, 1, "9");  // the text changes before the rows come back
    waitForLabel(controller, "Convert to Tab cancelled \u2014 document changed");
    // The cell at row 1, column 1, counted from 0, holds the new value, and the commas show that
    // nothing of the conversion came through.
    EXPECT_EQ(bytes(controller), "k,v\nb,9\na,2\n");
}

TEST_F(CSVRewritesWindowTest, ExtractColumnStreamsOneColumnAlsoFromAReadOnlyDocument) {
    auto& controller = openCSV("data.csv", "k,v\na,\"1,5\"\nb,2\n",
                               document::LargeFileOpenMode::readOnlyInspect());
    auto& mode = controller.csvMode();
    // No cell is selected yet, so there is no column to extract and no job starts.
    mode.rewrites().extractColumn();
    EXPECT_EQ(label(controller), "Select a cell in the target column first");
    // Columns count from 0 here and from 1 in labels and file names, so column 1 is reported as
    // column 2. The selected row does not narrow the result: the output has all three rows, header
    // included.
    mode.grid()->selection().setSelectedCell(csvui::GridCell{1, 1});
    mode.rewrites().extractColumn();
    EXPECT_EQ(label(controller), "Extracting column 2\u2026");
    waitForLabel(controller, "Extracted column 2 (3 rows)");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, dir / "derived" / "data (column 2) stamp.csv");
    EXPECT_EQ(opened[0].second, "data (column 2)");
    // The field "1,5" keeps its quotes, so its comma does not split it when the new one-column
    // file is read as CSV.
    EXPECT_EQ(readFile(opened[0].first), "v\n\"1,5\"\n2\n");
}

TEST_F(CSVRewritesWindowTest, TransposeSwapsASmallTableAndRefusesALargeOne) {
    auto& controller = openCSV("t.csv", "a,b,c\n1,2,3");
    auto& mode = controller.csvMode();
    mode.rewrites().transpose();
    waitForLabel(controller, "Transposed 2 \u00d7 3 \u2014 Ctrl+Z restores");
    // Two rows of three become three rows of two. The result ends in a line break that the source
    // did not have, and the undo below has to take that away too.
    EXPECT_EQ(bytes(controller), "a,1\nb,2\nc,3\n");
    controller.routeUndoRedo(true);
    EXPECT_EQ(bytes(controller), "a,b,c\n1,2,3");

    // 400 rows of 250 cells: exactly the limit, refused.
    std::string row;
    // A comma goes before each cell except the first, which gives 250 cells and 249 commas.
    for (int c = 0; c < 250; ++c) row += c ? ",x" : "x";
    std::string big;
    for (int r = 0; r < 400; ++r) big += row + "\n";
    auto& large = openCSV("big.csv", big);
    // 400 times 250 is 100,000 cells, so the limit itself already counts as too large. The refusal
    // is there as soon as the call returns, without a job to wait for.
    large.csvMode().rewrites().transpose();
    EXPECT_EQ(label(large), "Transpose unavailable \u2014 file exceeds 100,000 cells");
    EXPECT_EQ(bytes(large), big);
}

TEST_F(CSVRewritesWindowTest, FixedWidthConvertsTheTextViewsLinesToANewDocument) {
    const std::string text = "ab  cd   \r\nx,y  z\r\n";
    auto& controller = open("fixed.txt", text);
    // The lines of the text are found in the background. The command takes its sample from them,
    // so the test waits until they are complete.
    ASSERT_TRUE(loop().runUntil([&] {
        loop().runPending();
        return controller.tavrinDocument()->snapshot().lines().isComplete;
    }));
    // The file is open as plain text. The mode object is reachable all the same, and its
    // fixed-width command works on the text's lines.
    ASSERT_FALSE(controller.isCSVModeActive);
    auto& mode = controller.csvMode();

    // "x" is not a number, so the whole entry is refused, even though 10 alone would do. The
    // sample shown to the dialog is the first line with its trailing spaces but without the CRLF.
    rewriteDialogs->fixedWidthAnswer = csvcommands::ui::FixedWidthAnswer{"10, x", 0, true};
    mode.rewrites().convertFixedWidth();
    EXPECT_EQ(rewriteDialogs->samples, (std::vector<std::string>{"ab  cd   "}));
    EXPECT_EQ(label(controller), "Widths must be positive numbers, e.g. \u201c10, 8, 12\u201d");

    // Widths may be separated by a space as well as a comma. Two widths give three columns,
    // because what is left of a line after 4 + 2 characters becomes a column of its own.
    rewriteDialogs->fixedWidthAnswer = csvcommands::ui::FixedWidthAnswer{"4 2", 0, true};
    mode.rewrites().convertFixedWidth();
    waitForLabel(controller, "Fixed-width \u2192 3 columns \u2192 new document");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, dir / "derived" / "fixed (columns) stamp.csv");
    EXPECT_EQ(opened[0].second, "fixed (converted)");
    // The first line is cut into "ab  ", "cd" and three spaces, which trim to ab, cd and an empty
    // field. The second gives "x,y " and " z", and x,y needs quotes because it now contains the
    // delimiter. The CRLF line ends are kept.
    EXPECT_EQ(readFile(opened[0].first), "ab,cd,\r\n\"x,y\",z,\r\n");
    EXPECT_EQ(bytes(controller), text);
}

// Every background CSV command runs as a job of the window. Cancelled
// through the runner, or overtaken by an edit of the text, it leaves the
// bytes as they were (with the edit), opens nothing and leaves no file
// behind; an edit says so with the runner's one message.
TEST_F(CSVRewritesWindowTest, ACancelledOrOvertakenJobChangesNothingAndLeavesNoFile) {
    const std::string text = "k,v\nb,1\na,2\n";
    std::optional<bool> counted;  // the value browser's answer: whether it had counts
    // Picks a cell in the first column for the commands that act on the selected column.
    auto select = [](EditorWindowController& c) {
        c.csvMode().grid()->selection().setSelectedCell(csvui::GridCell{1, 0});
    };
    // Waits until no job runs, the label no longer ends in an ellipsis as progress labels do, and
    // the index is current. A failed assertion here leaves just this lambda, so the caller has to
    // check for it.
    auto settle = [&](EditorWindowController& c) {
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return c.jobs().runningCount() == 0 && !label(c).ends_with("\u2026");
        })) << label(c);
        waitForCSVIndex(c);
    };
    struct Case {
        // The title is more than a trace label: it is also used to build the expected message
        // after an edit, so it has to equal the title the job runs under.
        const char* title;
        // Starts the job; anything before it happens first.
        std::function<void(EditorWindowController&)> prepare;
        std::function<void(EditorWindowController&)> run;
        bool textView = false;
    };
    const Case cases[] = {
        {"Quote All Cells",
         {},
         [](EditorWindowController& c) { c.csvMode().rewrites().quoteAllCells(); }},
        {"Quote All Cells",
         [this](EditorWindowController& c) {
             // With a limit of 1 byte the same command takes its other path, streaming to a file,
             // under the same title.
             c.csvMode().tableWriter().setInPlaceLimitForTesting(1);
             dialogs->answers.push_back(0);  // Stream to New Document
         },
         [](EditorWindowController& c) { c.csvMode().rewrites().quoteAllCells(); }},
        {"Extract Column", select,
         [](EditorWindowController& c) { c.csvMode().rewrites().extractColumn(); }},
        {"Transpose", {}, [](EditorWindowController& c) { c.csvMode().rewrites().transpose(); }},
        {"Frequency Counts", select,
         [](EditorWindowController& c) { c.csvMode().tableCommands().countFrequent(); }},
        {"Sort",
         {},
         [](EditorWindowController& c) {
             // Hands the writer a finished row order, header first and then the last two rows
             // swapped. The frozen index view and the snapshot are taken together, so the row
             // positions belong to the text they are read from.
             auto& mode = c.csvMode();
             mode.tableWriter().streamRowOrder(
                 {0, 2, 1}, mode.index()->frozenView(),
                 std::make_shared<storage::DocumentSnapshot>(c.tavrinDocument()->snapshot()),
                 "Sort", "Sorted");
         }},
        {"Insert Column", select,
         [](EditorWindowController& c) { c.csvMode().columnEdits().insertColumn(); }},
        {"Undo",
         [&](EditorWindowController& c) {
             // An undo needs a step to take back, so a column is inserted and allowed to finish
             // first.
             select(c);
             c.csvMode().columnEdits().insertColumn();
             settle(c);
             // Lowered so that replaying even this small edit runs as a background job. Without a
             // job the check for one running job below would fail.
             c.csvMode().columnEdits().setBackgroundReplaySitesForTesting(1);
         },
         [](EditorWindowController& c) { c.routeUndoRedo(true); }},
        {"Value Counts",
         {},
         [&counted](EditorWindowController& c) {
             // The callback stores false when it is handed no counts, which differs from never
             // having been called, when counted stays empty.
             c.csvMode().panels().computeColumnValueCounts(
                 0, [&counted](std::optional<csv::CSVAnalysis::ColumnValueCounts> counts) {
                     counted = counts.has_value();
                 });
         }},
        {"Convert Fixed-Width to Columns",
         [this](EditorWindowController&) {
             rewriteDialogs->fixedWidthAnswer = csvcommands::ui::FixedWidthAnswer{"1", 0, true};
         },
         [](EditorWindowController& c) { c.csvMode().rewrites().convertFixedWidth(); }, true},
    };
    int n = 0;
    // Each case runs twice, first cancelled and then overtaken by an edit. The running number
    // gives each run a file and a document of its own.
    for (const bool edited : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.title) + (edited ? ", edited" : ", cancelled"));
            const std::string name = "j" + std::to_string(++n) + (c.textView ? ".txt" : ".csv");
            auto& controller = c.textView ? open(name, text) : openCSV(name, text);
            if (c.textView) {
                ASSERT_TRUE(loop().runUntil([&] {
                    loop().runPending();
                    return controller.tavrinDocument()->snapshot().lines().isComplete;
                }));
            }
            // Cases with nothing to prepare hold an empty function, and calling that would throw.
            if (c.prepare) c.prepare(controller);
            // A fatal failure inside settle does not stop this test by itself.
            if (HasFatalFailure()) return;
            auto& doc = *controller.tavrinDocument();
            // Taken after the preparation, so for Undo it includes the inserted column, which has
            // to stay when the replay is dropped.
            std::string expected = bytes(controller);
            // Clears the answer of an earlier run, which would otherwise pass for this one's.
            counted.reset();
            c.run(controller);
            // The job must still be running at this point, or the cancel or edit below would come
            // too late to prove anything.
            ASSERT_EQ(controller.jobs().runningCount(), 1);
            if (edited) {
                // An empty range at the end of the text, so this appends one row and leaves the
                // bytes before it alone.
                doc.applyEdit(storage::ByteRange{doc.length(), doc.length()},
                              std::string_view("c,3\n"), controller.editorView().selection());
                expected += "c,3\n";
            } else {
                controller.jobs().cancelAll();
            }
            ASSERT_TRUE(loop().runUntil([&] { return controller.jobs().runningCount() == 0; }));
            // Gives work still queued when the count reached zero its turn, so a late result would
            // show up in the checks that follow.
            loop().runPending();
            if (edited) {
                EXPECT_EQ(label(controller), platform::documentChangedMessage(c.title));
            }
            EXPECT_EQ(bytes(controller), expected);
            EXPECT_TRUE(opened.empty());
            // A file written before the result was dropped goes with it.
            EXPECT_TRUE(loop().runUntil([&] {
                loop().runPending();
                // The removal of a written file may come after the job has left the count, so the
                // folder is polled instead of checked once.
                return fs::is_empty(dir / "derived");
            })) << fs::directory_iterator(dir / "derived")->path();
            if (std::string_view(c.title) == "Value Counts") {
                // The browser hears that there are no counts.
                EXPECT_TRUE(loop().runUntil([&] {
                    loop().runPending();
                    return counted.has_value();
                }));
                // An empty optional does not equal false, so this passes just when the callback
                // ran and was given no counts.
                EXPECT_EQ(counted, false);
            }
            // A dropped replay lets the next Undo in.
            EXPECT_TRUE(loop().runUntil([&] {
                loop().runPending();
                return !controller.csvMode().columnEdits().isReplayRunning();
            }));
            // A queued answer that was not used must not answer a dialog of the next case.
            dialogs->answers.clear();
        }
    }
}

}  // namespace
}  // namespace tavrin::test
