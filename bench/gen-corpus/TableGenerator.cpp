/*
 * Builds the order table block by block. Each call to generate seeds its own random generator from
 * the seed, a stream number and the block index, so a block does not depend on which blocks were
 * made before it. A RowWriter then draws the cells of a row in a fixed order and writes them
 * through a raw pointer into space reserved beforehand. After every row the end offset and the
 * next id are recorded as a cut, and pad takes such an id to make a filler row of an exact length.
 * Date cells are copied from one table that all writers share.
 */
#include "TableGenerator.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "Rng.h"
#include "TextFormat.h"

namespace tavrin::gencorpus {
namespace {

using T = TableShape;
using namespace std::string_view_literals;

constexpr uint64_t kTableStream = 2;
// Space reserved before the header and before each row. The writers do not check bounds, so this
// must stay above the longest possible row.
constexpr size_t kMaxRowBytes = 4096;
// The longest comment is 12 words of up to 9 bytes, 11 separators and a quoted phrase, together
// below 200 bytes. Longer words or more of them eat into this margin.
constexpr size_t kMaxCommentBytes = 1024;

constexpr std::string_view kHeaderNames[T::kColumns] = {
    "id",     "customer_id", "first_name", "last_name", "city",   "quantity", "unit_price",
    "amount", "discount",    "order_date", "ship_date", "status", "comment"};

constexpr std::string_view kFirstNames[] = {
    "Anna", "Liam", "Emma",   "Noah",  "Olivia", "Lucas",  "Mia",     "Ethan", "Sofia", "Mateo",
    "Hana", "Omar", "Priya",  "Wei",   "Grace",  "Jack",   "Ivy",     "Leo",   "Nora",  "Samuel",
    "José", "Zoë",  "Łukasz", "Søren", "Chloé",  "Jürgen", "Siobhán", "Björn", "Ayşe",  "Иван"};
constexpr std::string_view kLastNames[] = {
    "Smith",   "Johnson",      "Brown",   "Taylor",   "Wilson", "Nguyen", "Kowalski",
    "Rossi",   "Dubois",       "Tanaka",  "Ivanov",   "Okafor", "Chen",   "Patel",
    "O'Brien", "Van der Berg", "Schmidt", "Müller",   "García", "Núñez",  "Øster",
    "Şahin",   "Schäfer",      "田中",    "Δημητρίου"};
// Some names contain a comma, so an unquoted "Portland, OR" would split into two CSV fields.
constexpr std::string_view kCities[] = {
    "Berlin",           "Paris",        "London",    "Tokyo",     "New York", "Lagos",
    "Mumbai",           "Sydney",       "Toronto",   "Chicago",   "Madrid",   "Oslo",
    "Zürich",           "São Paulo",    "Kraków",    "Reykjavík", "Montréal", "København",
    "Washington, D.C.", "Portland, OR", "St. John's"};
// Repeated entries act as weights: of the 20 slots, 6 are paid, 6 shipped, 4 delivered, 2 pending
// and 1 each cancelled and refunded.
constexpr std::string_view kStatuses[] = {
    "pending",   "pending",   "paid",      "paid",      "paid",      "paid",    "paid",
    "paid",      "shipped",   "shipped",   "shipped",   "shipped",   "shipped", "shipped",
    "delivered", "delivered", "delivered", "delivered", "cancelled", "refunded"};
constexpr std::string_view kWords[] = {
    "delivered", "to",       "the",      "back",     "door",      "customer",  "asked",  "for",
    "invoice",   "please",   "call",     "before",   "arrival",   "gift",      "wrap",   "fragile",
    "handle",    "with",     "care",     "left",     "at",        "reception", "signed", "by",
    "neighbour", "order",    "split",    "into",     "two",       "parcels",   "refund", "pending",
    "approval",  "discount", "applied",  "manually", "item",      "out",       "of",     "stock",
    "replaced",  "similar",  "model",    "address",  "corrected", "after",     "phone",  "paid",
    "bank",      "transfer", "priority", "shipping", "box",       "damaged",   "on",     "site"};

// Calendar range of order dates; ship dates follow within two weeks.
const int64_t kFirstOrderDay = daysFromCivil(2019, 1, 1);
const int64_t kLastOrderDay = daysFromCivil(2026, 12, 31);
constexpr int64_t kMaxShipDelayDays = 14;
constexpr size_t kDateLength = 10;

// Both date spellings of every day that can occur, formatted once.
class DateTable {
public:
    DateTable() {
        // Both ends count, hence the + 1, and the last order day can still ship 14 days later.
        // That makes 2922 order days plus 14, or 2936 entries per spelling.
        const auto days =
            static_cast<size_t>(kLastOrderDay + kMaxShipDelayDays - kFirstOrderDay + 1);
        iso_.resize(days * kDateLength);
        us_.resize(days * kDateLength);
        for (size_t i = 0; i < days; ++i) {
            putIsoDate(iso_.data() + i * kDateLength, kFirstOrderDay + static_cast<int64_t>(i));
            putUsDate(us_.data() + i * kDateLength, kFirstOrderDay + static_cast<int64_t>(i));
        }
    }
    std::string_view iso(int64_t day) const { return at(iso_, day); }
    std::string_view us(int64_t day) const { return at(us_, day); }

private:
    // Entries have a fixed width, so the day's distance from the first one gives the offset:
    // 2019-01-03 is entry 2 and starts at byte 20. There is no range check; the day must lie
    // between kFirstOrderDay and kLastOrderDay plus kMaxShipDelayDays. The view points into the
    // table's own string.
    static std::string_view at(const std::string& table, int64_t day) {
        return {table.data() + static_cast<size_t>(day - kFirstOrderDay) * kDateLength,
                kDateLength};
    }
    std::string iso_;
    std::string us_;
};

const DateTable& dateTable() {
    // A function-local static is initialised once even when several threads arrive together, and
    // only at the first call, after the day constants above have their values.
    static const DateTable table;
    return table;
}

bool needsTsvQuotes(std::string_view value) {
    for (const char c : value) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '"') return true;
    }
    return false;
}

// Writes rows for one block. Every random choice advances the shared rng_, so adding, removing or
// reordering a draw changes all cells that follow it in the block.
class RowWriter {
public:
    RowWriter(Rng& rng, char delimiter, std::string_view newline)
        : rng_(rng), delimiter_(delimiter), newline_(newline), csv_(delimiter != '\t') {}

    // A text cell: CSV quotes every non-empty one, TSV only when the text needs it.
    // Quotes inside a quoted cell are doubled.
    char* text(char* p, std::string_view value) const {
        // An empty value leaves nothing between the delimiters, not a pair of quotes.
        if (value.empty()) return p;
        if (!csv_ && !needsTsvQuotes(value)) return put(p, value);
        *p++ = '"';
        // Each pass copies up to and including the next quote and adds a second one. For a "b" c
        // the passes give a "" and then b"", and the rest is appended after the loop.
        for (size_t quote; (quote = value.find('"')) != std::string_view::npos;) {
            p = put(put(p, value.substr(0, quote + 1)), '"');
            value.remove_prefix(quote + 1);
        }
        return put(put(p, value), '"');
    }

    // Free text of 3-12 words, sometimes with a comma, a quoted phrase, a tab or a
    // line break inside.
    std::string_view comment(char* raw) {
        // This returns before the other draws, so a row with an empty comment uses up fewer random
        // numbers.
        if (rng_.chance(T::kEmptyCommentPpm)) return {};
        const bool comma = rng_.chance(T::kCommaPpm);
        const bool quote = rng_.chance(T::kQuotePpm);
        const bool lineBreak = rng_.chance(T::kLineBreakPpm);
        const bool tab = rng_.chance(T::kTabPpm);
        const auto words = static_cast<uint32_t>(rng_.between(3, 12));
        // Positions start at 1 because a separator goes in front of word i and the first word has
        // none. With at least 3 words the bound passed to below is at least 2.
        const uint32_t commaAt = 1 + rng_.below(words - 1);
        const uint32_t breakAt = 1 + rng_.below(words - 1);
        const uint32_t tabAt = 1 + rng_.below(words - 1);
        const bool quoteFirst = rng_.below(2) == 0;

        char* p = raw;
        if (quote && quoteFirst) p = put(put(put(p, '"'), rng_.pick(kWords)), "\" "sv);
        for (uint32_t i = 0; i < words; ++i) {
            if (i > 0) {
                // Only one separator fits in a gap. When positions coincide, the line break wins
                // over the tab and the tab over the comma.
                if (lineBreak && i == breakAt)
                    p = put(p, newline_);
                else if (tab && i == tabAt)
                    p = put(p, '\t');
                else if (comma && i == commaAt)
                    p = put(p, ", "sv);
                else
                    p = put(p, ' ');
            }
            p = put(p, rng_.pick(kWords));
        }
        if (quote && !quoteFirst) {
            // Two statements keep the two word draws in order. Nested in a single expression, they
            // could be evaluated in either order and the output would depend on the compiler.
            p = put(put(p, " \""sv), rng_.pick(kWords));
            p = put(put(put(p, ' '), rng_.pick(kWords)), '"');
        }
        // The view refers to the caller's buffer and is valid only as long as that buffer.
        return {raw, static_cast<size_t>(p - raw)};
    }

    char* row(char* p, uint64_t id) {
        // One draw decides the defect, so a row has at most one. The limits below add up to 300,
        // 600, 800 and 1000: a draw of 650 puts text after the closing quote, and 1000 or more
        // gives a regular row.
        const uint32_t malformed = rng_.below(1'000'000);
        constexpr uint32_t kShortEnd = T::kShortRowPpm;
        constexpr uint32_t kLongEnd = kShortEnd + T::kLongRowPpm;
        constexpr uint32_t kAfterQuoteEnd = kLongEnd + T::kTextAfterQuotePpm;
        constexpr uint32_t kBareQuoteEnd = kAfterQuoteEnd + T::kBareQuotePpm;

        p = putUnsigned(p, id);
        p = putUnsigned(put(p, delimiter_), 1 + rng_.below(2'000'000));
        p = text(put(p, delimiter_), rng_.pick(kFirstNames));
        p = put(p, delimiter_);
        if (malformed >= kLongEnd && malformed < kAfterQuoteEnd) {
            // Text after the closing quote.
            p = put(put(put(put(p, '"'), rng_.pick(kLastNames)), '"'), " Jr"sv);
        } else {
            p = text(p, rng_.pick(kLastNames));
        }
        p = text(put(p, delimiter_), rng_.pick(kCities));

        p = put(p, delimiter_);
        int64_t quantity = 0;
        const bool noQuantity = rng_.below(100) == 0;
        if (!noQuantity) {
            quantity = rng_.below(50) == 0 ? -rng_.between(1, 20) : rng_.between(1, 500);
            p = putSigned(p, quantity);
            // The stray quote needs a number to follow, so a row with an empty quantity stays
            // regular here.
            if (malformed >= kAfterQuoteEnd && malformed < kBareQuoteEnd) p = put(p, '"');
        }
        const int64_t priceCents = rng_.between(50, 99'999);
        p = putCents(put(p, delimiter_), priceCents);
        p = put(p, delimiter_);
        // Computed in whole cents, so no rounding occurs: 3 at 19.99 is 3 * 1999 = 5997, written
        // as 59.97. Without a quantity the amount is empty too.
        if (!noQuantity) p = putCents(p, quantity * priceCents);
        p = put(p, delimiter_);
        // Four digits after "0.": a draw of 125 becomes 0.0125, and the largest, 3500, becomes
        // 0.3500.
        if (rng_.below(10) >= 3) p = putFixed(put(p, "0."sv), rng_.below(3'501), 4);

        const int64_t orderDay = rng_.between(kFirstOrderDay, kLastOrderDay);
        p = put(put(p, delimiter_), dates_.iso(orderDay));
        p = put(p, delimiter_);
        if (rng_.below(10) != 0)
            p = put(p, dates_.us(orderDay + rng_.below(kMaxShipDelayDays + 1)));
        p = text(put(p, delimiter_), rng_.pick(kStatuses));

        char raw[kMaxCommentBytes];
        // Drawn even when a short row drops it, so the following rows are the same either way. The
        // local variable hides the method, hence this->.
        const std::string_view comment = this->comment(raw);
        // A short row loses the delimiter along with the cell and so has 12 fields; a long row
        // gets a 14th.
        if (malformed >= kShortEnd) p = text(put(p, delimiter_), comment);
        if (malformed >= kShortEnd && malformed < kLongEnd) p = put(put(p, delimiter_), "extra"sv);
        return put(p, newline_);
    }

private:
    Rng& rng_;
    char delimiter_;
    std::string_view newline_;
    bool csv_;
    const DateTable& dates_ = dateTable();
};

}  // namespace

void TableGenerator::generate(uint64_t index, OutputBlock& out) const {
    out.clear();
    Rng rng = Rng::forBlock(seed_, kTableStream, index);
    const std::string_view newline = crlf_ ? "\r\n"sv : "\n"sv;
    RowWriter writer(rng, delimiter_, newline);
    // Ids continue across blocks: block 0 starts at 1 and block 1 at 32,769.
    const uint64_t firstId = index * T::kRowsPerBlock + 1;

    if (index == 0) {
        char* p = out.bytes.reserve(kMaxRowBytes);
        for (uint32_t c = 0; c < T::kColumns; ++c) {
            if (c > 0) p = put(p, delimiter_);
            p = put(p, kHeaderNames[c]);
        }
        out.bytes.commit(put(p, newline));
    }
    // The first cut lies before the first row, after the header in block 0. Each cut pairs an
    // offset at a row boundary with the id the next row would have.
    out.cuts.push_back({out.bytes.size(), static_cast<int64_t>(firstId)});
    for (uint32_t i = 0; i < T::kRowsPerBlock; ++i) {
        char* p = out.bytes.reserve(kMaxRowBytes);
        out.bytes.commit(writer.row(p, firstId + i));
        out.cuts.push_back({out.bytes.size(), static_cast<int64_t>(firstId + i + 1)});
    }
}

bool TableGenerator::pad(int64_t tag, size_t length, ByteBuffer& out) const {
    const bool csv = delimiter_ != '\t';
    const size_t newline = crlf_ ? 2 : 1;
    const auto id = static_cast<uint64_t>(tag);
    // Id digits, 12 delimiters, the CSV quotes and the newline. Id 32769 in CSV with LF needs 5 +
    // 12 + 2 + 1 = 20 bytes, so a length of 50 leaves 30 for filler. Shorter requests fail before
    // out is touched.
    const size_t minimum =
        static_cast<size_t>(countDigits(id)) + (T::kColumns - 1) + (csv ? 2 : 0) + newline;
    if (length < minimum) return false;
    // A row with only its id and a comment of filler characters.
    char* p = out.reserve(length);
    p = putUnsigned(p, id);
    for (uint32_t c = 1; c < T::kColumns; ++c) *p++ = delimiter_;
    if (csv) *p++ = '"';
    const size_t fill = length - minimum;
    std::memset(p, 'x', fill);
    p += fill;
    if (csv) *p++ = '"';
    p = put(p, crlf_ ? "\r\n"sv : "\n"sv);
    out.commit(p);
    return true;
}

size_t TableGenerator::minimumBlockBytes() const {
    // Even the shortest row (empty optional cells, short names) has over 40 bytes.
    return size_t{T::kRowsPerBlock} * 40;
}

std::string TableGenerator::describe() {
    std::string header;
    for (uint32_t c = 0; c < T::kColumns; ++c) {
        if (c > 0) header += ',';
        header += kHeaderNames[c];
    }
    auto pct = [](uint32_t ppm) { return fmt::format("{:.2f} %", ppm / 1e4); };
    // Only the pct values follow the constants. The percentages written out in the text repeat the
    // draws in RowWriter::row and must be changed together with them.
    return fmt::format(
        "csv, tsv: a header row, then order rows with sequential ids:\n"
        "    {}\n"
        "  Integers (1 % empty quantities, 2 % negative), decimals with '.' (30 % empty\n"
        "  discounts), ISO dates (order_date) and MM/DD/YYYY dates (ship_date, 10 % empty),\n"
        "  names and cities with non-ASCII UTF-8 and commas. CSV quotes every non-empty text\n"
        "  cell; TSV quotes a cell only when it holds a tab, a quote or a line break.\n"
        "  Comments: empty {}, with a comma {}, with a quoted phrase {} (doubled quotes),\n"
        "  with a line break {}, with a tab {}. Line breaks are LF, or CRLF with --crlf\n"
        "  (inside quoted cells too).\n"
        "  Malformed rows: 12 fields {}, 14 fields {}, text after a closing quote {},\n"
        "  a bare quote inside an unquoted number {}.\n",
        header, pct(T::kEmptyCommentPpm), pct(T::kCommaPpm), pct(T::kQuotePpm),
        pct(T::kLineBreakPpm), pct(T::kTabPpm), pct(T::kShortRowPpm), pct(T::kLongRowPpm),
        pct(T::kTextAfterQuotePpm), pct(T::kBareQuotePpm));
}

}  // namespace tavrin::gencorpus
