#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/CSVField.h"

using namespace tavrin::csv;

namespace {

std::vector<std::string> texts(std::string_view record, uint8_t delimiter = ',') {
    std::vector<std::string> out;
    for (const auto& f : CSVField::split(asBytes(record), delimiter))
        out.push_back(f.textIn(asBytes(record)));
    return out;
}

struct RecordResult {
    std::vector<int64_t> counts;
    std::vector<bool> anomalies;
};

// Runs the state machine over bytes and collects every terminated record.
RecordResult machine(std::string_view bytes, uint8_t delimiter = ',', uint8_t newline = '\n') {
    CSVRecordScanState st(delimiter, newline);
    RecordResult r;
    for (uint8_t b : asBytes(bytes))
        if (st.step(b)) {
            r.counts.push_back(st.fieldCount);
            r.anomalies.push_back(st.anomaly);
            st.endRecord();
        }
    return r;
}

std::string lines(std::string_view line, int count, std::string_view ending = "\n") {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += line;
        s += ending;
    }
    return s;
}

}  // namespace

TEST(CSVFieldScan, SplitsRecordsIntoFields) {
    struct Case {
        std::string record;
        std::vector<CSVField> fields;
    };
    const std::vector<Case> cases = {
        {"a,b\r\n", {{0, 1, false}, {2, 1, false}}},
        {"\"a\"\"b\",c", {{0, 6, true}, {7, 1, false}}},
        {"ab\"c,d", {{0, 4, false}, {5, 1, false}}},
        {"\"abc\"x,d", {{0, 6, true}, {7, 1, false}}},
        {"\n", {{0, 0, false}}},
        {"", {{0, 0, false}}},
        {"a,b,", {{0, 1, false}, {2, 1, false}, {4, 0, false}}},
        {"\"x,y\",\"1\n2\"\n", {{0, 5, true}, {6, 5, true}}},
        {"a,b\r", {{0, 1, false}, {2, 1, false}}},  // a lone trailing CR is dropped
        // A record never holds the document's mark (the index starts the first
        // record after it): these bytes are ordinary, and the quote is not at
        // the field's start.
        {"\xEF\xBB\xBF\"id\",name\n", {{0, 7, false}, {8, 4, false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSVField::split(asBytes(c.record), ','), c.fields) << c.record;
    EXPECT_EQ(CSVField::scan(nullptr, nullptr, ','), (std::vector<CSVField>{{0, 0, false}}));
    // A split limited to the first fields gives those fields unchanged.
    const std::string record = "a,\"b,c\",d,e\n";
    std::vector<CSVField> limited;
    CSVField::splitInto(asBytes(record), ',', limited, 2);
    const auto all = CSVField::split(asBytes(record), ',');
    EXPECT_EQ(limited, std::vector<CSVField>(all.begin(), all.begin() + 2));
    CSVField::splitInto(asBytes("x"), ',', limited, 3);
    EXPECT_EQ(limited.size(), 1u);
}

TEST(CSVFieldScan, DecodesFieldText) {
    EXPECT_EQ(texts("\"a\"\"b\",c"), (std::vector<std::string>{"a\"b", "c"}));
    EXPECT_EQ(texts("ab\"\"c,d"),
              (std::vector<std::string>{"ab\"\"c", "d"}));  // unquoted keeps doubled quotes
    EXPECT_EQ(texts("\"abc\"x,d"), (std::vector<std::string>{"abc\"x", "d"}));
    EXPECT_EQ(texts("\"line1\nline2\",z\n"), (std::vector<std::string>{"line1\nline2", "z"}));
    EXPECT_EQ(texts("a\xFF"
                    "b,\xE2\x82"),
              (std::vector<std::string>{"a\xEF\xBF\xBD"
                                        "b",
                                        "\xEF\xBF\xBD"}));
    EXPECT_EQ(texts("\xEF\xBB\xBF\"id\",name\r\n"),
              (std::vector<std::string>{"\xEF\xBB\xBF\"id\"", "name"}));
    EXPECT_EQ(texts("x\ty", '\t'), (std::vector<std::string>{"x", "y"}));
}

TEST(CSVFieldScan, QuotesTextForOutput) {
    struct Case {
        std::string text;
        uint8_t delimiter;
        bool force;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", ',', false, "plain"},
        {"plain", ',', true, "\"plain\""},
        {"1,5", ',', false, "\"1,5\""},
        {"1,5", ';', false, "1,5"},
        {"a\rb", ',', false, "\"a\rb\""},
        {"a\nb", ',', false, "\"a\nb\""},
        {"x\"\"y", ',', false, "\"x\"\"\"\"y\""},
        {"", ',', false, ""},
        {"", ',', true, "\"\""},
        {"a\tb", '\t', false, "\"a\tb\""},
        {"caf\xC3\xA9", 0xE9, false, "\"caf\xC3\xA9\""},  // delimiter 0xE9 is the character é
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSVField::quotedText(c.text, c.delimiter, c.force), c.expected) << c.text;
}

TEST(CSVRecordStateMachine, EndsRecordsAndFlagsDamage) {
    // A quoted field spans lines.
    auto r = machine("\"x\ny\",z\n");
    EXPECT_EQ(r.counts, (std::vector<int64_t>{2}));
    EXPECT_EQ(r.anomalies, (std::vector<bool>{false}));
    // Closing quote, CR, LF ends cleanly; CR LF outside quotes too.
    r = machine("\"a\"\r\nb,c\r\n");
    EXPECT_EQ(r.counts, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(r.anomalies, (std::vector<bool>{false, false}));
    // Bytes after a closing quote are damage.
    r = machine("\"abc\"x,d\n");
    EXPECT_EQ(r.counts, (std::vector<int64_t>{2}));
    EXPECT_EQ(r.anomalies, (std::vector<bool>{true}));
    // Closing quote, CR, delimiter: damage, and the delimiter does not count.
    r = machine("\"a\"\r,b\n");
    EXPECT_EQ(r.counts, (std::vector<int64_t>{1}));
    EXPECT_EQ(r.anomalies, (std::vector<bool>{true}));
    // With CR as terminator every unquoted CR ends a record.
    r = machine("a,b\rc\r\"d\re\"\r", ',', '\r');
    EXPECT_EQ(r.counts, (std::vector<int64_t>{2, 1, 1}));
    // A quote in the middle of an unquoted field stays a byte of the field
    // but is damage, like bytes after a closing quote; one at a field's
    // start opens quotes, a doubled one inside quotes is a quote.
    r = machine("ab\"c,d\n1,12\",x\n1,\"a\"\"b\",x\n");
    EXPECT_EQ(r.counts, (std::vector<int64_t>{2, 3, 3}));
    EXPECT_EQ(r.anomalies, (std::vector<bool>{true, true, false}));
    // An unterminated quote swallows the rest: no record ends.
    EXPECT_TRUE(machine("a,\"b\nc,d\n").counts.empty());
}

TEST(CSVRecordStateMachine, CountRecordsStopsAtLimitAndIgnoresUnterminatedTail) {
    CSVRecordScanState st(',', '\n');
    std::vector<int64_t> counts;
    st.countRecords(asBytes(lines("a,b", 250) + "x,y,z"), counts);
    EXPECT_EQ(counts.size(), kDetectMaxRecords);
    CSVRecordScanState st2(',', '\n');
    counts.clear();
    st2.countRecords(asBytes("a,b\nc,d,e"), counts);
    EXPECT_EQ(counts, (std::vector<int64_t>{2}));
}

TEST(CSVDelimiterDetection, NamesAndCustomDelimiters) {
    EXPECT_EQ(CSVDelimiter::custom(0x41).name, "Custom (A)");
    EXPECT_EQ(CSVDelimiter::custom(0xE9).name, "Custom (\xC3\xA9)");
    ASSERT_EQ(CSVDelimiter::builtIn().size(), 4u);
    EXPECT_EQ(CSVDelimiter::builtIn()[1], CSVDelimiter::tab());
}

TEST(CSVDelimiterDetection, StrictAndLenientChoices) {
    const std::optional<CSVDelimiter> none;
    struct Case {
        std::string name;
        std::string sample;
        std::optional<CSVDelimiter> sniffed;
        std::optional<CSVDelimiter> detected;
    };
    const std::vector<Case> cases = {
        {"comma table", lines("a,b,c", 20), CSVDelimiter::comma(), CSVDelimiter::comma()},
        {"tab table", lines("a\tb", 20), CSVDelimiter::tab(), CSVDelimiter::tab()},
        {"pipe table", lines("a|b|c|d", 20), CSVDelimiter::pipe(), CSVDelimiter::pipe()},
        {"crlf comma table", lines("a,b,c", 20, "\r\n"), CSVDelimiter::comma(),
         CSVDelimiter::comma()},
        // Nine records: too few for strict detection, enough for lenient.
        {"nine records", lines("a,b,c", 9), none, CSVDelimiter::comma()},
        // Decimal commas: the comma score collapses, semicolon wins leniently;
        // strict detection keeps the first qualifying candidate (comma, 4
        // fields, consistency 1) because semicolon does not reach 3 fields.
        {"decimal commas", lines("1,5;2,5;3,5", 50), CSVDelimiter::comma(),
         CSVDelimiter::semicolon()},
        {"two comma fields", lines("a,b", 20), none, CSVDelimiter::comma()},
        {"prose", lines("just some words here", 30), none, none},
        {"empty", "", none, none},
        {"quoted fields with embedded delimiters", lines("\"a,1\",\"b\"\"q\",\"multi\nline\"", 12),
         CSVDelimiter::comma(), CSVDelimiter::comma()},
        {"bom before a quoted header", "\xEF\xBB\xBF" + lines("\"a,x\",b,c", 12),
         CSVDelimiter::comma(), CSVDelimiter::comma()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSVDelimiter::sniff(asBytes(c.sample), '\n'), c.sniffed) << c.name;
        EXPECT_EQ(CSVDelimiter::detect(asBytes(c.sample), '\n', std::nullopt), c.detected)
            << c.name;
    }
}

TEST(CSVDelimiterDetection, TextInsideQuotedFieldsVotesForNoDelimiter) {
    const std::optional<CSVDelimiter> none;
    // One quoted field of many lines full of semicolons, after "1," in a
    // comma table: read with ";" the quote is mid-field, and each of its
    // lines would count as a consistent four-field record.
    const std::string field = "1,\"" + lines("x;y;z;w", 12000) + "\"\n";
    const auto sampleOf = [](std::string text) {
        text.resize(std::min(text.size(), kDetectSampleBytes));
        return text;
    };
    struct Case {
        std::string name;
        std::string sample;
        std::optional<CSVDelimiter> fallback;
        std::optional<CSVDelimiter> sniffed;
        std::optional<CSVDelimiter> detected;
    };
    const std::vector<Case> cases = {
        {"two columns, the field closes in the sample",
         sampleOf("a,b\n" + field.substr(0, 90000) + "\"\n" + lines("2,q", 20)), none, none,
         CSVDelimiter::comma()},
        {"three columns",
         sampleOf("a,b,c\n1,2,\"" + lines("x;y;z;w", 11000) + "\"\n" + lines("2,q,r", 20)), none,
         CSVDelimiter::comma(), CSVDelimiter::comma()},
        // The field runs past the sample: no candidate has two records, so
        // a .csv file takes its fallback.
        {"field longer than the sample", sampleOf("a,b\n" + field + lines("2,q", 20)),
         CSVDelimiter::comma(), none, CSVDelimiter::comma()},
        // Decimal commas inside quotes say nothing against the comma.
        {"quoted decimal commas", lines("\"1,5\",a;b,\"2,5\"", 20), none, CSVDelimiter::comma(),
         CSVDelimiter::comma()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSVDelimiter::sniff(asBytes(c.sample), '\n'), c.sniffed) << c.name;
        EXPECT_EQ(CSVDelimiter::detect(asBytes(c.sample), '\n', c.fallback), c.detected) << c.name;
    }
    // A quote after another candidate's delimiter opens a field for this one too.
    std::vector<int64_t> counts;
    CSVRecordScanState(';', '\n').countRecords(asBytes("a,\"b;c\nd\";e\nf;g\n"), counts);
    EXPECT_EQ(counts, (std::vector<int64_t>{2, 2}));
}

TEST(CSVDelimiterDetection, NulBytesOnlyCountInTheFirstWindow) {
    std::string sample = lines("a,b,c", 3000);
    std::string early = sample, late = sample;
    early[kDetectNulWindow - 1] = '\0';
    late[kDetectNulWindow] = '\0';
    EXPECT_FALSE(CSVDelimiter::sniff(asBytes(early), '\n'));
    EXPECT_FALSE(CSVDelimiter::detect(asBytes(early), '\n', CSVDelimiter::comma()));
    EXPECT_EQ(CSVDelimiter::sniff(asBytes(late), '\n'), CSVDelimiter::comma());
    EXPECT_EQ(CSVDelimiter::detect(asBytes(late), '\n', std::nullopt), CSVDelimiter::comma());
}

TEST(CSVDelimiterDetection, FallbackForOneColumnFiles) {
    const std::string oneColumn = lines("value", 30);
    EXPECT_EQ(CSVDelimiter::detect(asBytes(oneColumn), '\n', CSVDelimiter::comma()),
              CSVDelimiter::comma());
    EXPECT_FALSE(CSVDelimiter::detect(asBytes(oneColumn), '\n', std::nullopt));
    // Fewer than two terminated records also takes the fallback.
    EXPECT_EQ(CSVDelimiter::detect(asBytes("only"), '\n', CSVDelimiter::tab()),
              CSVDelimiter::tab());
    // A ragged file with the fallback delimiter is not a one-column table.
    std::string ragged;
    for (int i = 0; i < 30; ++i) ragged += std::string(static_cast<size_t>(i % 5), ';') + "x\n";
    EXPECT_FALSE(CSVDelimiter::detect(asBytes(ragged), '\n', CSVDelimiter::semicolon()));
    // CR-terminated documents are analysed with CR.
    EXPECT_EQ(CSVDelimiter::detect(asBytes(lines("a,b,c", 20, "\r")), '\r', std::nullopt),
              CSVDelimiter::comma());
    EXPECT_FALSE(CSVDelimiter::detect(asBytes(lines("a,b,c", 20, "\r")), '\n', std::nullopt));
}

TEST(CSVDelimiterDetection, AnalysisGivesModeAndConsistency) {
    const std::string sample = lines("a,b,c", 9) + "a,b\n";
    auto a = CSVDelimiter::analyze(asBytes(sample), ',', '\n');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->records, 10);
    EXPECT_EQ(a->modalFieldCount, 3);
    EXPECT_DOUBLE_EQ(a->consistency, 0.9);
    EXPECT_FALSE(CSVDelimiter::analyze(asBytes("a,b\n"), ',', '\n'));
}
