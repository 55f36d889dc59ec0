// The window's state without widgets: folder searches with their job, stop,
// superseded searches, open documents (unsaved edits, indexing, regex
// errors, the row cap, previews) and a replacement from start to report.

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "document/DocumentTestSupport.h"
#include "tools/FindInFilesSession.h"

namespace tavrin::tools {

// GoogleTest finds this through argument-dependent lookup when it prints a failed comparison of
// skip lists, so it is declared beside SkipNote and not in the anonymous namespace below, where it
// would be a different function.
void PrintTo(const SkipNote& note, std::ostream* os);

namespace {

// Counts as finished once it holds one summary, and keeps each summary it is given. A job that is
// finished twice therefore shows up as a list of two, which the tests check for with
// summaries.size().
class RecordingJob : public platform::ListedJob {
public:
    explicit RecordingJob(std::string title) : title(std::move(title)) {}
    bool isFinished() const override { return !summaries.empty(); }
    void report(double) override {}
    void finish(const std::string& summary) override { summaries.push_back(summary); }
    // The session's action runs first, so it may finish the job itself; "cancelled" is added only
    // when it did not. After this call the job always has a summary, and a later finish() from the
    // scan would add a second.
    void cancel() override {
        if (cancelAction) cancelAction();
        if (!isFinished()) finish("cancelled");
    }
    std::string title;
    std::function<void()> cancelAction;
    std::vector<std::string> summaries;
};

// Hands out whatever the test last put in the vector, in that order. The session holds the same
// object, so a test opens or closes documents between two searches just by changing the vector.
class DocumentList : public OpenDocumentList {
public:
    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override {
        return documents;
    }
};

class SessionTest : public document::testing::DocumentTest {
protected:
    std::shared_ptr<DocumentList> open = std::make_shared<DocumentList>();
    // In order of start. The fixture keeps its own reference, so a summary can still be read after
    // the session is done with the job, and the size tells whether a refused search began one.
    std::vector<std::shared_ptr<RecordingJob>> jobs;
    std::shared_ptr<FindInFilesSession> session;
    int changes = 0;
    tavrin::test::TempDir tree;

    // The base fixture comes first. The services must be complete before make() takes them, and
    // the change counter is attached afterwards, so changes counts only what happens once the
    // session exists.
    void SetUp() override {
        DocumentTest::SetUp();
        FindInFilesSession::Services services;
        services.openDocuments = open;
        services.beginJob = [this](const std::string& title, std::function<void()> cancel) {
            auto job = std::make_shared<RecordingJob>(title);
            job->cancelAction = std::move(cancel);
            jobs.push_back(job);
            return job;
        };
        session = FindInFilesSession::make(std::move(services));
        session->changed = [this] { ++changes; };
    }
    void TearDown() override {
        // Let background work finish before the documents go.
        loop().runUntil([&] { return !session->folderSearchRunning() && !session->replacing(); });
        // The session goes before the base class tears down, because its callbacks capture this
        // fixture and it shares the list of open documents.
        session.reset();
        DocumentTest::TearDown();
    }

    // Creates parent folders as needed, so a name such as "logs/a.log" works by itself. The bytes
    // are passed with their length, which lets a test write NUL bytes.
    fs::path put(const std::string& name, std::string_view bytes) {
        const fs::path path = tree / name;
        fs::create_directories(path.parent_path());
        tavrin::test::writeFile(path, bytes);
        return path;
    }
    // Takes the button's route, with the folder as typed text. While a scan runs the same call
    // means Stop, so a test that wants a second search must first let the earlier scan end or
    // supersede it.
    void searchFolder(const std::string& query, bool regex = false,
                      const std::string& patterns = "") {
        session->searchClicked(tree.path().string(), patterns, query, true, regex, false);
    }
    // Waits for folder scans only. A search of open documents does not count as one, so those
    // tests wait with settleStatus() instead. A failed ASSERT here leaves this helper, not the
    // calling test.
    void settle() {
        ASSERT_TRUE(loop().runUntil([&] { return !session->folderSearchRunning(); }));
    }
    // Waits for the start of the text and leaves the exact wording to the test, so a wrong tail
    // such as the skip count fails as a readable comparison and not as a timeout.
    void settleStatus(const std::string& prefix) {
        ASSERT_TRUE(loop().runUntil([&] { return session->status().starts_with(prefix); }))
            << session->status();
    }
};

TEST_F(SessionTest, FolderSearchRunsAsAJobAndEnablesReplace) {
    put("logs/a.log", "error one\nfine\nerror two\n");
    put("logs/b.txt", "error\n");
    // The explicit length of 6 keeps the NUL; built from the bare literal, the string would end
    // before it and the file would pass as text.
    put("logs/c.bin", std::string("error\0", 6));
    session->startFolderSearch(tree / "logs", "*.log *.bin", "error", true, false);
    // These checks run before the loop does, so the title, the status and the job must all be in
    // place when startFolderSearch() returns.
    EXPECT_EQ(session->searchTitle(), "Stop");
    EXPECT_EQ(session->status(), "Searching…");
    EXPECT_FALSE(session->replaceEnabled());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title, "Find in Files (logs)");
    settle();
    // Two matching lines, in the one file that has matches.
    EXPECT_EQ(session->status(), "2 matches in 1 files · 1 skipped");
    EXPECT_EQ(session->searchTitle(), "Search");
    EXPECT_EQ(jobs[0]->summaries, (std::vector<std::string>{"2 matches"}));
    EXPECT_TRUE(session->replaceEnabled());
    EXPECT_FALSE(session->skipsHidden());
    EXPECT_EQ(session->skipsTitle(), "Skipped (1)…");
    EXPECT_EQ(session->skips(), (std::vector<SkipNote>{{"c.bin", "binary (NUL bytes)"}}));
    // Two files pass the patterns, but only one stamp is kept; the skipped binary adds none.
    EXPECT_EQ(session->scannedStamps().size(), 1u);
    ASSERT_EQ(session->matches().size(), 2u);
    // Lines count from zero: "error one" is 0, "fine" is 1 and "error two" is 2.
    EXPECT_EQ(session->matches()[1].line, 2);
    EXPECT_EQ(session->matches()[1].preview, "error two");
}

TEST_F(SessionTest, InvalidRegexAndEmptyQueries) {
    put("a.log", "x\n");
    searchFolder("(unclosed", true);
    // No settle() is needed: the pattern is refused within the call, before a job is begun.
    EXPECT_EQ(session->status(), "Invalid regex");
    EXPECT_EQ(session->searchTitle(), "Search");
    EXPECT_FALSE(session->folderSearchRunning());
    EXPECT_TRUE(jobs.empty());
    EXPECT_TRUE(session->matches().empty());

    const int before = changes;
    searchFolder("");
    // An empty query is ignored altogether, without even a change notice.
    EXPECT_EQ(changes, before);
    EXPECT_TRUE(jobs.empty());
}

// Needs no session, since the result follows from the typed text, the home folder and the disk.
// The home folder is an argument, so "~" does not depend on the account that runs the test.
TEST(FolderField, NamesAReadableFolderOrSaysWhatIsWrong) {
    tavrin::test::TempDir home;
    fs::create_directories(home / "logs" / "old");
    tavrin::test::writeFile(home / "notes.txt", "x");
    const std::string root = home.path().string();
    struct Case {
        std::string typed;
        std::expected<fs::path, std::string> folder;
    };
    // A trailing slash is dropped from the result; fs::path would otherwise compare "old/" and
    // "old" as different. "logs" is refused although home has such a folder, because relative
    // names are not resolved. Messages for "~" show the expanded path.
    const Case cases[] = {
        {root + "/logs", home / "logs"},
        {root + "/logs/old/", home / "logs" / "old"},
        {"~", home.path()},
        {"~/logs", home / "logs"},
        {"", std::unexpected("Type or choose a folder to search")},
        {"logs", std::unexpected("Type the folder's full path (starting with / or ~)")},
        {root + "/missing", std::unexpected("Folder not found: " + root + "/missing")},
        {"~/missing", std::unexpected("Folder not found: " + root + "/missing")},
        {root + "/notes.txt", std::unexpected("Not a folder: " + root + "/notes.txt")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folderFromField(c.typed, home.path()), c.folder) << c.typed;
}

TEST_F(SessionTest, AFolderFieldThatNamesNoFolderIsRefusedWithItsReason) {
    put("a.log", "hit\n");
    searchFolder("hit");
    settle();
    ASSERT_EQ(session->matches().size(), 1u);
    session->searchClicked((tree / "gone").string(), "", "hit", true, false, false);
    EXPECT_EQ(session->status(), "Folder not found: " + (tree / "gone").string());
    EXPECT_FALSE(session->folderSearchRunning());
    // Still the job of the first search; the refused one began none.
    EXPECT_EQ(jobs.size(), 1u);
    // The earlier search's rows would read as this one's under the message.
    EXPECT_TRUE(session->matches().empty());
    EXPECT_FALSE(session->rowsFolder());
}

TEST_F(SessionTest, StopAndJobCancelEndAsStopped) {
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "hit\n";
    for (int i = 0; i < 30; ++i) put("f" + std::to_string(i) + ".txt", sixty);
    searchFolder("hit");
    // Stop, as the button does while the scan runs; then the job list's
    // Cancel, which sets the same token.
    session->searchClicked(tree.path().string(), "", "hit", true, false, false);
    jobs[0]->cancel();
    EXPECT_TRUE(session->folderSearchRunning());  // until the scan reports its end
    settle();
    EXPECT_TRUE(session->status().ends_with(" — stopped")) << session->status();
    EXPECT_EQ(session->searchTitle(), "Search");
    // cancel() left the job with a summary at once, so the scan's end, which arrives later, must
    // not add another.
    EXPECT_EQ(jobs[0]->summaries.size(), 1u);
}

// A folder scan is a listed job that shows its progress (the rows and the
// "Searching…" count of a first batch) while it runs; the list's Cancel
// stops it, and the rows found so far stay with a "stopped" status. The
// walk is held at the first read of its second file, after the first
// file's matches made a batch.
TEST_F(SessionTest, ARunningScanShowsItsRowsAndStopsOnTheListsCancel) {
    std::string hits;
    // Exactly one batch per file, so the first file's rows are delivered without help from the
    // second.
    for (size_t i = 0; i < kBatchMatches; ++i) hits += "hit\n";
    for (int i = 0; i < 3; ++i) put("f" + std::to_string(i) + ".txt", hits);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The hook runs on the scan's thread while the test drives the loop on its own, hence the
    // atomics.
    std::atomic<int> sniffs{0};
    std::atomic<bool> held{false};
    setScanReadHook([&](size_t readIndex) {
        // Read index 0 marks the first read of a file, so sniffs counts files. The first passes
        // and the second waits at the gate; later reads of the same file leave the count alone.
        if (readIndex == 0 && ++sniffs == 2) {
            held = true;
            opened.wait();
        }
        return 0;
    });
    // Declared after the variables the hook captures, so it is destroyed before them and the hook
    // is removed first, also when an ASSERT leaves the test early.
    struct Unhook {
        ~Unhook() { setScanReadHook({}); }
    } unhook;
    searchFolder("hit");
    // Both conditions matter: held says the walk has reached the second file, and the rows say the
    // first batch has come through the loop.
    ASSERT_TRUE(loop().runUntil([&] { return held.load() && !session->matches().empty(); }));
    loop().runPending();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0]->isFinished());
    EXPECT_EQ(session->status(), "Searching… 50 matches, 1 files searched");
    EXPECT_EQ(session->searchTitle(), "Stop");
    jobs[0]->cancel();
    // The job ends at once, while the walk is still blocked and cannot have noticed the cancel.
    EXPECT_EQ(jobs[0]->summaries, (std::vector<std::string>{"cancelled"}));
    // Opened only after the cancel, so the walk finds the token already set when it goes on.
    gate.set_value();
    settle();
    EXPECT_TRUE(session->status().ends_with(" \u2014 stopped")) << session->status();
    // The first file's rows must survive. Whether the second file's count depends on where the
    // walk notices the cancel, so the test gives a range, which rules out all three files having
    // been searched.
    EXPECT_GE(session->matches().size(), kBatchMatches);
    EXPECT_LT(session->matches().size(), 3 * kBatchMatches);
    EXPECT_EQ(session->searchTitle(), "Search");
    EXPECT_EQ(jobs[0]->summaries.size(), 1u);
}

TEST_F(SessionTest, PresentCancelsTheScanAndDropsItsLateBatches) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "hit on disk\n";
    // 50 files of 200 lines make 10,000 hits on disk against one in the document, so a single late
    // batch would spoil the count.
    for (int i = 0; i < 50; ++i) put("f" + std::to_string(i) + ".txt", lines);
    auto doc = openText("hit in a document\nnone\n");
    open->documents = {doc};

    searchFolder("hit");
    ASSERT_EQ(jobs.size(), 1u);
    session->present("hit", true, false);
    // False at once, unlike after Stop, where the session counts as searching until the scan
    // reports its end.
    EXPECT_FALSE(session->folderSearchRunning());
    EXPECT_EQ(session->status(), "Searching open documents…");
    settleStatus("1 matches in 1 open documents");
    // The scan's own end still finishes its job, and nothing else.
    ASSERT_TRUE(loop().runUntil([&] { return jobs[0]->isFinished(); }));
    // Delivers whatever is still queued behind the job's end, so the checks below would see a late
    // batch.
    loop().runPending();
    EXPECT_EQ(jobs[0]->summaries.size(), 1u);
    ASSERT_EQ(session->matches().size(), 1u);
    EXPECT_EQ(session->matches()[0].url, doc->url());
    EXPECT_EQ(session->status(), "1 matches in 1 open documents");
    EXPECT_FALSE(session->replaceEnabled());

    // A newer search supersedes an open-documents search still running.
    session->present("none", true, false);
    searchFolder("zzz-not-there");
    settle();
    loop().runPending();
    // The document does contain "none", so a late result would read "1 matches in 1 open
    // documents" and leave a row.
    EXPECT_EQ(session->status(), "0 matches in 0 files");
    EXPECT_TRUE(session->matches().empty());
}

TEST_F(SessionTest, OpenDocumentsWithEditsIndexingAndRegexErrors) {
    auto edited = openText("alpha\nbeta\n");
    ASSERT_TRUE(edited->applyEdit({0, 5}, std::string_view("gamma"), {0, 0}).applied);
    // The last argument leaves the line index unbuilt until buildIndex() below.
    auto building = openText("gamma\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    // Mixes leading blanks, a tab before CRLF and a last line without a newline; the previews must
    // show none of it.
    auto plain = openText("   \tgamma ray\t \r\nlast gamma");
    open->documents = {edited, building, plain};

    session->searchOpenDocuments("gamma", true, false);
    settleStatus("3 matches in 3 open documents");
    // The document without an index is in both numbers: among the three open ones and as the one
    // skipped.
    EXPECT_EQ(session->status(), "3 matches in 3 open documents · 1 skipped");
    ASSERT_EQ(session->matches().size(), 3u);
    EXPECT_EQ(session->matches()[0], (FileMatch{edited->url(), 0, "gamma"}));  // unsaved edit
    EXPECT_EQ(session->matches()[1], (FileMatch{plain->url(), 0, "gamma ray"}));
    EXPECT_EQ(session->matches()[2], (FileMatch{plain->url(), 1, "last gamma"}));
    EXPECT_EQ(
        session->skips(),
        (std::vector<SkipNote>{{building->url().filename().string(), "index still building"}}));
    EXPECT_EQ(session->skipsTitle(), "Skipped (1)…");

    // Otherwise this document would be skipped for its index again and not for the regex.
    buildIndex(*building);
    // A folder search refuses a bad pattern up front; here the search runs and each document
    // reports the error as its own skip.
    session->searchOpenDocuments("(bad", true, true);
    settleStatus("0 matches");
    EXPECT_EQ(session->status(), "0 matches in 3 open documents · 3 skipped");
    for (const auto& note : session->skips()) EXPECT_TRUE(note.reason.starts_with("regex: "));

    open->documents.clear();
    session->searchOpenDocuments("gamma", true, false);
    EXPECT_EQ(session->status(), "No open documents");
    EXPECT_EQ(session->skips().size(), 3u);  // earlier results stay
}

TEST_F(SessionTest, OpenDocumentsRowCapAndPreviews) {
    std::string many;
    for (int i = 0; i < 4000; ++i) many += "hit\n";
    for (int i = 0; i < 5; ++i) open->documents.push_back(openText(many));
    session->searchOpenDocuments("hit", true, false);
    settleStatus("10,000");
    EXPECT_EQ(session->status(), "10,000 matches in 5 open documents (capped)");
    EXPECT_EQ(session->matches().size(), 10'000u);
    // 5 documents of 4,000 hits exceed the cap. The first two give 8,000 rows and the third the
    // last 2,000, yet the status still names all 5.
    EXPECT_EQ(session->matches().back().url, open->documents[2]->url());

    // Previews come from the line's first 400 bytes, trimmed, then cut.
    std::string wide(350, ' ');
    // The needle starts at byte 10,000, far past the preview. Of the first 400 bytes 350 are
    // blanks, which leaves 50 of the letter a.
    wide += std::string(100, 'a') + std::string(9550, 'b') + "needle\n";
    std::string cut(390, ' ');
    // 390 blanks and 9 letters fill 399 bytes, so the limit falls inside the two-byte é. The half
    // left over must come out as U+FFFD, not as broken UTF-8.
    cut += std::string(9, 'a') + "\xc3\xa9" + "needle";
    open->documents = {openText(wide + cut)};
    session->searchOpenDocuments("needle", true, false);
    settleStatus("2 matches");
    ASSERT_EQ(session->matches().size(), 2u);
    EXPECT_EQ(session->matches()[0].preview, std::string(50, 'a'));
    EXPECT_EQ(session->matches()[1].preview, "aaaaaaaaa\xef\xbf\xbd");
}

TEST_F(SessionTest, ReplacementUsesTheSearchAndBlocksSearchUntilTheReport) {
    const auto a = put("a.log", "id 12 and 345\nkeep\n");
    const auto b = put("b.log", "id 9\n");
    const auto openFile = put("open.log", "id 1\n");
    open->documents = {};
    searchFolder("\\d+", true);
    settle();
    ASSERT_TRUE(session->replaceEnabled());
    // All three files are targets, as none was open when the search ran.
    EXPECT_EQ(session->replacementTargets().size(), 3u);

    // The file opens in a window after the search.
    auto made = document::TavrinDocument::open(
        openFile, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    opened.push_back(*made);
    // The replacement has to look at the open documents itself, since the search could not have
    // known about this one.
    open->documents = {*made};

    // Only the new text is passed; the pattern \d+ and its regex mode come from the finished
    // search.
    ASSERT_TRUE(session->startReplacement("N", true));
    EXPECT_EQ(session->status(), "Replacing…");
    EXPECT_FALSE(session->searchEnabled());
    EXPECT_FALSE(session->replaceEnabled());
    const int jobsBefore = static_cast<int>(jobs.size());
    searchFolder("id");  // refused while the run goes on
    EXPECT_EQ(static_cast<int>(jobs.size()), jobsBefore);
    EXPECT_FALSE(session->startReplacement("again", true));

    ASSERT_TRUE(loop().runUntil([&] { return !session->replacing(); }));
    // 12 and 345 in a.log and 9 in b.log make three; open.log is skipped and adds nothing.
    EXPECT_EQ(session->status(), "3 replacements in 2 files · 1 skipped");
    EXPECT_EQ(session->skips(), (std::vector<SkipNote>{{"open.log", "open in Tavrin — skipped"}}));
    EXPECT_EQ(session->skipsTitle(), "Report (1)…");
    // The rows describe text that has changed, so they go, and replacing again takes a new search.
    EXPECT_TRUE(session->matches().empty());
    EXPECT_FALSE(session->replaceEnabled());
    EXPECT_TRUE(session->searchEnabled());
    EXPECT_EQ(tavrin::test::readFile(a), "id N and N\nkeep\n");
    EXPECT_EQ(tavrin::test::readFile(b), "id N\n");
    EXPECT_EQ(tavrin::test::readFile(tree / "a.log.bak"), "id 12 and 345\nkeep\n");
    EXPECT_EQ(tavrin::test::readFile(openFile), "id 1\n");
    // A skipped file is left without a backup too.
    EXPECT_FALSE(fs::exists(tree / "open.log.bak"));
}

}  // namespace
}  // namespace tavrin::tools
