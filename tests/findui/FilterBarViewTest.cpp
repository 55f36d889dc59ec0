// The filter bar offscreen: options in and out of its controls, the
// severity pop-up, the counter's states, menus, and dropped files of terms.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "UiTestSupport.h"
#include "findui/FilterBarView.h"
#include "platform/UserDefaults.h"
#include "tools/Presets.h"

namespace tavrin::findui {
namespace {

using lognav::LogSeverity;
using lognav::LogSeverityRange;
using search::FilterCombinator;
using search::FilterCondition;
using search::FilterOptions;

// Logs each callback as one short word in order of arrival, so a test can compare a whole sequence
// with one expectation and notice a callback that is missing, doubled or out of order. Data that a
// word can't carry goes into the two vectors beside the log.
struct RecordingDelegate final : FilterBarDelegate {
    std::vector<std::string> calls;
    std::vector<FilterOptions> editedOptions;
    std::vector<std::pair<int64_t, int64_t>> imports;
    // The bar is asked for its options during the callback, so an entry in editedOptions is what a
    // delegate could read at that moment, not the state the bar reaches later.
    void filterBarDidEdit(FilterBarView& bar) override {
        calls.push_back("edit");
        editedOptions.push_back(bar.currentOptions());
    }
    void filterBarDidChange(FilterBarView&) override { calls.push_back("change"); }
    void validateEntireFileFilter(FilterBarView&, bool enabled) override {
        calls.push_back(enabled ? "entire on" : "entire off");
    }
    void addFilterCondition() override { calls.push_back("add"); }
    void promptSaveFilter(FilterBarView&) override { calls.push_back("save"); }
    void refreshFilter() override { calls.push_back("refresh"); }
    void extractFilteredLines() override { calls.push_back("extract"); }
    void hideFilterBar() override { calls.push_back("hide"); }
    void openFilterPanel() override { calls.push_back("panel"); }
    void focusActiveEditor() override { calls.push_back("focus"); }
    void dismissFilterBar() override { calls.push_back("dismiss"); }
    void importFilterTerms(int64_t kept, int64_t found) override {
        calls.push_back("import");
        imports.emplace_back(kept, found);
    }
};

// Leaves the match switches at their defaults and the severity unset, so two rows compare equal
// when query, negation and those defaults agree.
FilterCondition row(std::string query, bool negate = false) {
    FilterCondition c;
    c.query = std::move(query);
    c.negate = negate;
    return c;
}

// The query stays empty here: the condition is carried by its severity range alone, which is what
// keeps it out of the text field.
FilterCondition severityRow(LogSeverity from, LogSeverity to) {
    FilterCondition c;
    c.severity = LogSeverityRange{from, to};
    return c;
}

class FilterBarTest : public test::ManualLoopTest {
protected:
    // The order matters. Qt needs the application object before the first widget is built, and the
    // defaults are reset before the bar exists so that recent queries or saved filters of an
    // earlier test can't reach it.
    void SetUp() override {
        ManualLoopTest::SetUp();
        test::uiApplication();
        platform::UserDefaults::resetStandard();
        bar = std::make_unique<FilterBarView>();
        bar->setDelegate(delegateHolder);
        bar->resize(900, 60);
    }
    // The bar goes first, while the application and the loop of the base class are still there,
    // and the defaults are emptied again for whichever test runs next.
    void TearDown() override {
        bar.reset();
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    // A separator has no text worth comparing, so it becomes "-"; that lets one vector describe
    // both the entries and the grouping of a menu.
    static std::vector<QString> titles(QMenu* menu) {
        std::vector<QString> out;
        for (QAction* action : menu->actions())
            out.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
        return out;
    }
    // Compares the full text and returns the first hit, or null when there is none. Tests trigger
    // the result directly, so they first assert the titles of the menu.
    static QAction* item(QMenu* menu, const QString& title) {
        for (QAction* action : menu->actions())
            if (action->text() == title) return action;
        return nullptr;
    }

    std::shared_ptr<RecordingDelegate> delegateHolder = std::make_shared<RecordingDelegate>();
    // Has to stay below delegateHolder: members are initialised in the order of their declaration,
    // and this one dereferences the holder.
    RecordingDelegate& delegate = *delegateHolder;
    std::unique_ptr<FilterBarView> bar;
    test::TempDir dir;
};

TEST_F(FilterBarTest, OptionsRoundTripThroughTheControls) {
    FilterOptions options;
    FilterCondition main = row("  spaced  ");
    main.caseSensitive = true;
    main.regex = true;
    options.conditions = {main, row("b", true), row("c")};
    // Set against the first joiner on purpose. With joiners present the bar derives the combinator
    // from them, so this value does not survive the round trip.
    options.combinator = FilterCombinator::or_;
    // A joiner stands between two neighbouring conditions, so three conditions need two: main AND
    // b, then OR c.
    options.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    options.recordScopedSignals = false;
    bar->setOptions(options);
    // Filling the controls from code must stay silent; if it reported an edit, loading a filter
    // would look like typing and could start another run.
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_EQ(bar->queryField()->text(), "  spaced  ");  // never trimmed
    EXPECT_TRUE(bar->matchCaseButton()->isChecked());
    EXPECT_TRUE(bar->regexButton()->isChecked());
    EXPECT_FALSE(bar->wholeWordButton()->isChecked());
    ASSERT_EQ(bar->extraConditions().size(), 2u);
    // The first condition lives in the query field and is left out of the count. Each of the
    // others is written with the joiner in front of it, and the negated b gets the ≠ sign.
    EXPECT_EQ(bar->extraSummaryText(), "▸ 2 more · AND ≠b · OR c");
    EXPECT_FALSE(bar->extraSummaryButton()->isHidden());

    FilterOptions back = bar->currentOptions();
    EXPECT_EQ(back.conditions, options.conditions);
    EXPECT_EQ(back.joiners, options.joiners);
    EXPECT_EQ(back.combinator, FilterCombinator::and_);  // the first joiner
    EXPECT_FALSE(back.recordScopedSignals);

    // An empty field and no extra conditions give a filter without conditions.
    bar->clear();
    EXPECT_TRUE(bar->currentOptions().conditions.empty());
    EXPECT_TRUE(bar->extraSummaryButton()->isHidden());
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(FilterBarTest, ASignalRowFirstStaysOutOfTheQueryField) {
    FilterOptions options;
    // A severity row has no text to put in the field, so it must not be taken for the main
    // condition. Both rows become extra conditions and the field stays empty.
    options.conditions = {severityRow(LogSeverity::warn, LogSeverity::fatal), row("x")};
    options.joiners = {FilterCombinator::or_};
    bar->setOptions(options);
    EXPECT_TRUE(bar->queryField()->text().isEmpty());
    ASSERT_EQ(bar->extraConditions().size(), 2u);
    const FilterOptions back = bar->currentOptions();
    // The empty field adds no condition of its own. A blank one in front would make three
    // conditions and leave the single joiner between the wrong pair.
    ASSERT_EQ(back.conditions.size(), 2u);
    EXPECT_TRUE(back.conditions[0].severity);
    EXPECT_EQ(back.joiners, std::vector<FilterCombinator>{FilterCombinator::or_});
}

TEST_F(FilterBarTest, ExcludeOfMixedJoinersIsCarried) {
    // Mixed joiners cannot be folded into negations, so exclude stays a
    // switch of its own; a saved filter must not come back inverted.
    FilterOptions options;
    options.conditions = {row("a"), row("b"), row("c")};
    options.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    options.exclude = true;
    bar->setOptions(options);
    EXPECT_TRUE(bar->currentOptions().exclude);
    // The exclude switch is carried inside the bar, so clearing has to reset it too, or the next
    // filter typed would come out inverted.
    bar->clear();
    EXPECT_FALSE(bar->currentOptions().exclude);
}

TEST_F(FilterBarTest, ConditionLimitAndSummaryWithAGate) {
    FilterOptions options;
    options.conditions.push_back(row("main"));
    // Makes eleven conditions with the main one, still one below the limit. The button goes off
    // only at eleven extra ones, twelve in all, which is also how many terms a dropped file may
    // bring in.
    for (int i = 0; i < 10; ++i) options.conditions.push_back(row("r" + std::to_string(i)));
    bar->setOptions(options);
    EXPECT_TRUE(bar->addConditionButton()->isEnabled());  // ten extra
    options.conditions.push_back(row("r10"));
    bar->setOptions(options);
    EXPECT_FALSE(bar->addConditionButton()->isEnabled());  // eleven extra

    FilterOptions one;
    one.conditions = {row("main"), row("x", true)};
    one.joiners = {FilterCombinator::and_};
    bar->setOptions(one);
    EXPECT_EQ(bar->extraSummaryText(), "▸ 1 more · AND ≠x");
    // The gate can be chosen only while log mode is available. It applies to all rows rather than
    // joining them, so the summary adds it at the end with no AND or OR.
    bar->setLogModeAvailable(true);
    bar->severityPopup()->setCurrentIndex(1);
    EXPECT_EQ(bar->extraSummaryText(),
              "▸ 1 more · AND ≠x · Severity: Warn and above over all rows");
}

TEST_F(FilterBarTest, SeverityPopupWithLogModeOnAndOff) {
    bar->setLogModeAvailable(true);
    EXPECT_FALSE(bar->severityPopup()->isHidden());
    // Setting the index from code changes what currentOptions reads but sends no activated signal,
    // so the delegate hears nothing of it.
    bar->severityPopup()->setCurrentIndex(1);
    EXPECT_EQ(bar->currentOptions().severityGate,
              (LogSeverityRange{LogSeverity::warn, LogSeverity::fatal}));
    bar->severityPopup()->setCurrentIndex(0);
    EXPECT_FALSE(bar->currentOptions().severityGate);

    // A gate without a preset gets an item of its own after the seven.
    FilterOptions odd;
    odd.severityGate = LogSeverityRange{LogSeverity::trace, LogSeverity::warn};
    bar->setOptions(odd);
    // The presets take the indices 0 to 6, so the extra item lands on 7. A gate from trace to warn
    // would otherwise have no item to stand on and be lost when the options are read back.
    EXPECT_EQ(bar->customGateItemIndex(), 7);
    EXPECT_EQ(bar->severityPopup()->currentIndex(), 7);
    EXPECT_EQ(bar->severityPopup()->itemText(7).toStdString(),
              (LogSeverityRange{LogSeverity::trace, LogSeverity::warn}.description()));
    EXPECT_EQ(bar->currentOptions().severityGate, odd.severityGate);
    // Choosing "Fatal only" removes it.
    bar->severityPopup()->setCurrentIndex(3);
    // Qt emits activated only for a choice made by the user, so the test sends it by hand. The bar
    // drops the extra item in answer to it, and the count falls from eight back to seven.
    Q_EMIT bar->severityPopup()->activated(3);
    EXPECT_EQ(bar->customGateItemIndex(), -1);
    EXPECT_EQ(bar->severityPopup()->count(), 7);
    EXPECT_EQ(bar->currentOptions().severityGate,
              (LogSeverityRange{LogSeverity::fatal, LogSeverity::fatal}));
    // One edit for the whole test, from the signal above. Switching log mode on, setting options
    // and moving the index from code added none.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"edit"});
}

TEST_F(FilterBarTest, GateCarriedWhileThePopupIsWithdrawn) {
    FilterOptions gated;
    gated.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    bar->setOptions(gated);
    // With the pop-up hidden there is no control to hold the gate, so the bar carries it aside.
    // Otherwise a filter loaded for a file without log mode would lose it silently.
    EXPECT_TRUE(bar->severityPopup()->isHidden());
    EXPECT_EQ(bar->currentOptions().severityGate, gated.severityGate);

    bar->setLogModeAvailable(true);  // the matching preset is selected
    EXPECT_EQ(bar->severityPopup()->currentIndex(), 2);
    // Once the pop-up shows the gate the carried copy must be empty, so that only one place
    // answers for it and a later choice can't be overridden by the old value.
    EXPECT_FALSE(bar->carriedGate());
    EXPECT_TRUE(delegate.calls.empty());

    bar->setLogModeAvailable(false);  // withdrawing drops the gate and says so
    EXPECT_FALSE(bar->currentOptions().severityGate);
    ASSERT_EQ(delegate.calls, std::vector<std::string>{"edit"});
    // The gate is already gone when the delegate is called, so a run started from that callback
    // uses the options without it.
    EXPECT_FALSE(delegate.editedOptions[0].severityGate);

    FilterOptions odd;
    odd.severityGate = LogSeverityRange{LogSeverity::trace, LogSeverity::warn};
    // Log mode is off again at this point, so the odd gate is carried first and moves to an item
    // of its own only when the pop-up returns.
    bar->setOptions(odd);
    bar->setLogModeAvailable(true);  // no preset: the custom item
    EXPECT_EQ(bar->customGateItemIndex(), 7);
    EXPECT_EQ(bar->currentOptions().severityGate, odd.severityGate);
}

// Several flags can be set at once but the counter shows one state, so the cases set rivals
// together: an error beats suspended, suspended beats waiting for Enter, that beats filtering, and
// timed out or inactive beats stale.
TEST_F(FilterBarTest, CounterStates) {
    using Tone = FilterBarView::CounterTone;
    struct Case {
        const char* name;
        FilterBarStatus status;
        const char* text;
        Tone tone;
    };
    FilterBarStatus base;
    base.active = true;
    base.visibleLines = 1234;
    base.totalLines = 33'554'432;
    // Works on a copy of base, so each case states only what differs from an active filter with
    // 1,234 of 33,554,432 lines and no change leaks into the next one.
    auto with = [&](auto change) {
        FilterBarStatus s = base;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"error wins", with([](auto& s) {
             s.compileError = "bad";
             s.suspended = s.isFiltering = s.timedOut = true;
         }),
         "Invalid regex: bad", Tone::red},
        {"suspended", with([](auto& s) { s.suspended = s.pressEnterMode = true; }),
         "Filter suspended", Tone::orange},
        {"press enter", with([](auto& s) { s.pressEnterMode = s.isFiltering = true; }),
         "Press Enter to filter", Tone::orange},
        {"filtering 0", with([](auto& s) {
             s.isFiltering = true;
             // A fraction of zero leaves the percentage out, while 0.421 in the next case is shown
             // as a whole 42%.
             s.progressFraction = 0;
         }),
         "Filtering…", Tone::secondary},
        {"filtering 42", with([](auto& s) {
             s.isFiltering = true;
             s.progressFraction = 0.421;
         }),
         "Filtering… 42%", Tone::secondary},
        {"timed out", with([](auto& s) { s.timedOut = s.isStale = true; }),
         "Timed out — partial results", Tone::orange},
        {"inactive", with([](auto& s) {
             s.active = false;
             s.isStale = true;
         }),
         "", Tone::secondary},
        {"stale", with([](auto& s) { s.isStale = true; }), "Results may be outdated", Tone::orange},
        {"count", base, "1,234 of 33,554,432 lines", Tone::secondary},
        {"slice label", with([](auto& s) { s.sliceLabel = "slice 20 MB"; }),
         "1,234 of 33,554,432 lines · slice 20 MB", Tone::secondary},
        {"scanning", with([](auto& s) {
             s.scanningEntireFile = true;
             s.entireFileProgress = 0.5;
         }),
         "1,234 of 33,554,432 lines · scanning entire file… 50%", Tone::secondary},
        {"scanning without progress", with([](auto& s) { s.scanningEntireFile = true; }),
         "1,234 of 33,554,432 lines · scanning entire file…", Tone::secondary},
        {"scan failed", with([](auto& s) { s.entireFileScanFailed = true; }),
         "1,234 of 33,554,432 lines · entire-file scan failed", Tone::orange},
        {"outside slice hides the label", with([](auto& s) {
             // The count of 25,000 and the label compete for the same place after the dot, and the
             // count wins.
             s.outOfSliceCount = 25'000;
             s.sliceLabel = "slice";
         }),
         "1,234 of 33,554,432 lines · 25,000 more outside slice", Tone::secondary},
    };
    for (const auto& c : cases) {
        // The same bar renders all the cases in turn, so a text or tone left over from the case
        // before would show up as a failure.
        bar->render(c.status);
        EXPECT_EQ(bar->counterLabel()->text().toStdString(), c.text) << c.name;
        EXPECT_EQ(bar->counterTone(), c.tone) << c.name;
    }
}

TEST_F(FilterBarTest, RefreshAndExtractFollowTheStatus) {
    struct Case {
        bool active, stale, suspended, filtering;
        bool refreshShown, extractEnabled;
    };
    // Refresh is offered for an active filter that is stale or suspended. Extract needs an active
    // filter that is neither suspended nor filtering; a stale one may still be extracted, as the
    // third row shows.
    const Case cases[] = {{false, true, true, false, false, false},
                          {true, false, false, false, false, true},
                          {true, true, false, false, true, true},
                          {true, false, true, false, true, false},
                          {true, false, false, true, false, false}};
    for (const auto& c : cases) {
        FilterBarStatus status;
        status.active = c.active;
        status.isStale = c.stale;
        status.suspended = c.suspended;
        status.isFiltering = c.filtering;
        bar->render(status);
        // Asks isHidden because the bar is never shown in this test: isVisible would be false for
        // the button whatever the bar had decided.
        EXPECT_EQ(!bar->refreshButton()->isHidden(), c.refreshShown);
        EXPECT_EQ(bar->extractButton()->isEnabled(), c.extractEnabled);
    }
    bar->clear();
    EXPECT_TRUE(bar->refreshButton()->isHidden());
    EXPECT_FALSE(bar->extractButton()->isEnabled());
    EXPECT_TRUE(bar->counterLabel()->text().isEmpty());
}

TEST_F(FilterBarTest, TypingReturnAndControlsReachTheDelegate) {
    bar->show();
    bar->queryField()->setFocus();
    QTest::keyClicks(bar->queryField(), "err");
    // One edit per key and no change yet. Return is what turns the typed text into a change.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"edit", "edit", "edit"}));
    QTest::keyClick(bar->queryField(), Qt::Key_Return);
    EXPECT_EQ(delegate.calls.back(), "change");
    QTest::keyClick(bar->queryField(), Qt::Key_Escape);
    EXPECT_EQ(delegate.calls.back(), "dismiss");

    delegate.calls.clear();
    QTest::mouseClick(bar->regexButton(), Qt::LeftButton);
    QTest::mouseClick(bar->addConditionButton(), Qt::LeftButton);
    QTest::mouseClick(bar->advancedButton(), Qt::LeftButton);
    QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"edit", "add", "panel", "hide"}));
    // The field still holds "err" after Return and Escape, so there is a first condition for the
    // regex switch to apply to.
    EXPECT_TRUE(delegate.editedOptions.back().conditions[0].regex);

    // Without a delegate nothing is sent and nothing breaks.
    bar->setDelegate({});
    QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
    QTest::keyClick(bar->queryField(), Qt::Key_Escape);
}

TEST_F(FilterBarTest, RecentQueriesMenu) {
    QMenu* empty = bar->buildHistoryMenu(bar.get());
    ASSERT_EQ(titles(empty), std::vector<QString>{"No Recent Filters"});
    EXPECT_FALSE(empty->actions()[0]->isEnabled());

    tools::recordFilterQuery("older");
    tools::recordFilterQuery("  newer ");
    bar->wholeWordButton()->setChecked(true);
    // A menu lists the queries known when it is built, so it is built anew after recording. The
    // last query recorded comes first, and its outer spaces are gone.
    QMenu* menu = bar->buildHistoryMenu(bar.get());
    ASSERT_EQ(titles(menu), (std::vector<QString>{"newer", "older"}));
    item(menu, "older")->trigger();
    EXPECT_EQ(bar->queryField()->text(), "older");
    EXPECT_TRUE(bar->wholeWordButton()->isChecked());  // only the query changes
    // Picking an entry sends the same pair as typing followed by Return, each once, so the
    // delegate needs no special path for it.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"edit", "change"}));
}

TEST_F(FilterBarTest, SavedFiltersMenu) {
    EXPECT_EQ(titles(bar->buildPresetsMenu(bar.get())), std::vector<QString>{"Save Filter As…"});

    FilterOptions saved;
    saved.conditions = {row("timeout"), row("retry")};
    saved.joiners = {FilterCombinator::or_};
    tools::NamedFilterStore::save({"net", saved});
    QMenu* menu = bar->buildPresetsMenu(bar.get());
    // The saved names and the Delete submenu appear only once something is stored; with an empty
    // store the menu had the save entry alone.
    ASSERT_EQ(titles(menu), (std::vector<QString>{"Save Filter As…", "-", "net", "-", "Delete"}));
    item(menu, "Save Filter As…")->trigger();
    item(menu, "net")->trigger();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"save", "edit", "change"}));
    EXPECT_EQ(bar->queryField()->text(), "timeout");
    EXPECT_EQ(bar->currentOptions().conditions, saved.conditions);

    // Deleted between building the menu and picking: ignored.
    QMenu* remove = item(menu, "Delete")->menu();
    ASSERT_TRUE(remove);
    item(remove, "net")->trigger();
    EXPECT_TRUE(tools::NamedFilterStore::load().empty());
    // The old menu still holds "net", but picking it finds nothing in the store. The log stays at
    // three entries, so neither the deletion nor this pick told the delegate anything.
    item(menu, "net")->trigger();
    EXPECT_EQ(delegate.calls.size(), 3u);
}

TEST_F(FilterBarTest, DroppedFilesOfTerms) {
    // taken is the expected return value, terms what ends up in the bar, and found how many
    // distinct terms the file held before the cut to twelve.
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
        std::vector<std::string> terms;
        int64_t found;
    };
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "term" + std::to_string(i) + "\n";
    // Twelve is the main condition plus eleven extra ones. The twenty lines therefore keep term0
    // to term11, while found still reports 20.
    std::vector<std::string> first12;
    for (int i = 0; i < 12; ++i) first12.push_back("term" + std::to_string(i));
    // Exactly 1 MiB: "a" and then line breaks.
    std::string exactly = "a" + std::string(FilterBarView::kTermsFileLimit - 1, '\n');
    // Longer than a line edit holds by default.
    const std::string longTerm(40'000, 'x');
    // Lines are trimmed before duplicates are dropped and case counts: "a", " a", "A" and a tab
    // leave "a" and "A", so found is 2. A file at the size limit is read and one byte more is
    // refused whole, not cut.
    const Case cases[] = {
        {"twenty lines", twenty, true, first12, 20},
        {"trim and dedupe", "a\n a\nA\n\t\n", true, {"a", "A"}, 2},
        {"windows breaks", "one\r\ntwo\r\n", true, {"one", "two"}, 2},
        {"unicode breaks", "x\xE2\x80\xA8y\xC2\x85z", true, {"x", "y", "z"}, 3},
        {"latin-1", "caf\xE9\n", true, {"café"}, 1},
        {"blank lines", "\n \n\t\n", false, {}, 0},
        {"exactly 1 MiB", exactly, true, {"a"}, 1},
        {"one byte more", exactly + "a", false, {}, 0},
        {"a long term whole", longTerm + "\nb", true, {longTerm, "b"}, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        delegate.calls.clear();
        delegate.imports.clear();
        bar->clear();
        const fs::path path = dir / ("terms" + std::to_string(n++) + ".txt");
        test::writeFile(path, c.bytes);
        EXPECT_EQ(bar->importTerms(QString::fromStdString(path.string())), c.taken) << c.name;
        // A refused file leaves no trace: no callback and no condition, so the bar must not be
        // changed before the file is known to be usable.
        if (!c.taken) {
            EXPECT_TRUE(delegate.calls.empty()) << c.name;
            EXPECT_TRUE(bar->currentOptions().conditions.empty()) << c.name;
            continue;
        }
        const FilterOptions options = bar->currentOptions();
        std::vector<std::string> got;
        for (const auto& condition : options.conditions) {
            got.push_back(condition.query);
            // Terms from a file are plain text. A term with regex characters in it must not switch
            // regex on.
            EXPECT_FALSE(condition.caseSensitive || condition.regex || condition.negate);
        }
        EXPECT_EQ(got, c.terms) << c.name;
        for (auto joiner : options.joiners) EXPECT_EQ(joiner, FilterCombinator::or_);
        // The import counts come before the edit, so the delegate knows how many terms were kept
        // before it sees the new options.
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"import", "edit", "change"}));
        EXPECT_EQ(delegate.imports[0],
                  std::make_pair(static_cast<int64_t>(c.terms.size()), c.found));
    }
    EXPECT_FALSE(bar->importTerms(QString::fromStdString((dir / "missing.txt").string())));
}

}  // namespace
}  // namespace tavrin::findui
