/*
 * Writes synthetic application log text block by block, repeatable from a seed and a block index.
 * For each record, generate moves a clock forward, reserves buffer room, picks a severity from one
 * random draw and lets RecordWriter format the text through a raw pointer. RecordWriter shares the
 * block's random generator, so the order of its draws is part of the output: adding or moving one
 * changes what follows in that block. After each record the buffer is committed and a cut point is
 * noted, where the output may end and pad may add a filler line.
 */
#include "LogGenerator.h"

#include <fmt/format.h>

#include <string_view>

#include "Rng.h"
#include "TextFormat.h"

namespace tavrin::gencorpus {
namespace {

using S = LogShape;
using namespace std::string_view_literals;

// Rng::forBlock mixes this number into the block's starting state, so a generator using another
// stream number draws a different sequence from the same seed. Changing it changes the drawn
// content of the log for a given seed.
constexpr uint64_t kLogStream = 1;
// Room reserved before writing one ordinary record (a 16 KiB payload line plus a
// 12-line stack trace fit with plenty to spare).
constexpr size_t kMaxRecordBytes = 32 * 1024;

// Cumulative ranges of one draw in [0, 1,000,000).
constexpr uint32_t kTraceEnd = S::kTracePpm;
// Each bound adds its share to the one before, and a draw belongs to the first bound it lies
// below. With the present shares the bounds are 5,000 for TRACE, 305,000 for DEBUG, 889,500 for
// INFO, 969,500 for WARN and 999,500 for ERROR, so a draw of 900,000 gives a WARN record.
constexpr uint32_t kDebugEnd = kTraceEnd + S::kDebugPpm;
constexpr uint32_t kHealthEnd = kDebugEnd + S::kHealthPpm;
constexpr uint32_t kNonAsciiEnd = kHealthEnd + S::kNonAsciiPpm;
// Counts from kDebugEnd, not kNonAsciiEnd, because health checks (up to 325,000) and non-ASCII
// logins (up to 340,000) are slices of the INFO share, not additions to it.
constexpr uint32_t kInfoEnd = kDebugEnd + S::kInfoPpm;
constexpr uint32_t kWarnEnd = kInfoEnd + S::kWarnPpm;
constexpr uint32_t kErrorEnd = kWarnEnd + S::kErrorPpm;
// FATAL has no bound of its own: it takes what is left from 999,500 up, so the shares have to fill
// the range exactly.
static_assert(kErrorEnd + S::kFatalPpm == 1'000'000, "severity shares must sum to 100 %");
// The mean step is (479 + 1) / 2 = 240 ms, so 32,768 records take about 7,864,320 ms. With 5 % on
// top that is 8,257,536 ms, still below the 8,388,608 ms span. This keeps the clamp in generate()
// a rare event; it does not rule it out, since steps that are all near the maximum would overrun
// the span.
static_assert(S::kRecordsPerBlock * (S::kMaxStepMs + 1) / 2 * 21 / 20 < S::kBlockSpanMs,
              "a block's records must fit its time span");

struct Source {
    std::string_view file;
    uint32_t line;
};

constexpr Source kRequestSources[] = {
    {"/srv/app/handlers/user.go", 142},  {"/srv/app/handlers/user.go", 87},
    {"/srv/app/handlers/items.go", 61},  {"/srv/app/handlers/items.go", 203},
    {"/srv/app/handlers/orders.go", 88}, {"/srv/app/handlers/cart.go", 119},
};
constexpr Source kDbSources[] = {
    {"/srv/app/db/query.go", 57}, {"/srv/app/db/query.go", 131}, {"/srv/app/db/pool.go", 212}};
constexpr Source kCacheSources[] = {{"/srv/app/cache/lru.go", 44}, {"/srv/app/cache/lru.go", 97}};
constexpr Source kJobSources[] = {{"/srv/app/jobs/scheduler.go", 75},
                                  {"/srv/app/jobs/reindex.go", 33}};
constexpr Source kNetSources[] = {{"/srv/app/http/server.go", 311},
                                  {"/srv/app/upstream/client.go", 166}};
constexpr Source kAuthSource = {"/srv/app/auth/session.go", 58};
constexpr Source kDiskSource = {"/srv/app/storage/disk.go", 240};
// The path itself contains "health", so using this source for any other record would upset the
// count that describe() promises for that word.
constexpr Source kHealthSource = {"/srv/app/handlers/health.go", 31};
constexpr Source kMainSource = {"/srv/app/main.go", 57};

// These words go unescaped into JSON strings, query strings and function names, so they must stay
// plain ASCII letters.
constexpr std::string_view kItemWords[] = {"lamp", "chair",  "kettle", "cable", "desk",
                                           "mug",  "router", "sofa",   "bike",  "tent"};
constexpr std::string_view kJobs[] = {"reindex", "invoice-run", "cleanup",
                                      "sitemap", "mail-digest", "thumbnailer"};
constexpr std::string_view kUpstreams[] = {"payments.internal:443", "inventory.internal:8080",
                                           "search.internal:9200", "mail.internal:25"};
constexpr std::string_view kTables[] = {"orders", "users", "items", "carts", "invoices"};
// Used on FATAL lines as well as ERROR lines, so no entry may contain "error"; a case-insensitive
// search would otherwise count FATAL records too. The frames and causes of the stack traces keep
// to the same rule.
constexpr std::string_view kFailures[] = {"connection reset by peer", "deadline exceeded",
                                          "deadlock detected",        "upstream returned 503",
                                          "invalid cart state",       "duplicate key value"};
constexpr std::string_view kHealthTargets[] = {"db-primary", "db-replica", "redis", "search",
                                               "payments"};
// Printed between double quotes without escaping, so an entry must not contain a double quote.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Safari/605.1.15",
    "curl/8.5.0", "okhttp/4.12.0", "python-requests/2.31.0"};
// Every entry holds non-ASCII UTF-8 (2-, 3- and 4-byte sequences).
constexpr std::string_view kIntlNames[] = {"José García",
                                           "Zoë Müller",
                                           "Łukasz Wąsik",
                                           "Søren Ørsted",
                                           "Chloé Dubois",
                                           "Jürgen Schäfer",
                                           "Siobhán Ó Súilleabháin",
                                           "Иван Петров",
                                           "Δημήτρης Παππάς",
                                           "田中 太郎",
                                           "김민준",
                                           "Ngozi Okafor 🚀",
                                           "Ayşe Şahin",
                                           "Núñez Peña"};
constexpr std::string_view kLocales[] = {"es_ES", "de_DE", "pl_PL", "da_DK", "fr_FR",
                                         "ru_RU", "el_GR", "ja_JP", "ko_KR", "tr_TR"};
constexpr std::string_view kFrames[] = {
    "app.handlers.OrderHandler.create(orders.go:88)",
    "app.handlers.CartHandler.checkout(cart.go:131)",
    "app.service.OrderService.place(service.go:214)",
    "app.service.PaymentService.charge(payments.go:77)",
    "app.db.Pool.acquire(pool.go:212)",
    "app.db.Query.execute(query.go:131)",
    "app.upstream.Client.send(client.go:166)",
    "app.http.Router.dispatch(router.go:49)",
    "app.http.Server.serve(server.go:311)",
    "java.base/java.util.concurrent.ThreadPoolExecutor.runWorker(ThreadPoolExecutor.java:1144)",
    "java.base/java.lang.Thread.run(Thread.java:1583)"};
constexpr std::string_view kCauses[] = {
    "java.net.SocketTimeoutException: Read timed out",
    "java.sql.SQLTransientConnectionException: pool exhausted after 30000ms",
    "java.lang.IllegalStateException: cart already checked out", "java.io.IOException: Broken pipe",
    "java.lang.NullPointerException: order.customer is null"};

// Must hold exactly 64 characters, because longLine indexes it with a 6-bit value.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Formats single records. Each method takes the position to write at and returns the position
// after its last byte, with no bounds check, so the caller must reserve enough room first. No
// method ends the record with a line break; generate() does that, which lets a stray byte or a
// stack trace be added behind the message. The generator and clock are held by reference and must
// outlive the writer.
class RecordWriter {
public:
    RecordWriter(Rng& rng, TimestampWriter& clock) : rng_(rng), clock_(clock) {}

    // Writes the part common to all records: timestamp, level, thread and file:line, then a space.
    // Callers pass a level of five characters ("INFO " and "WARN " carry a trailing space) so that
    // the columns line up. A source picked at random is drawn while the arguments are evaluated,
    // hence before the thread draws made in here.
    char* prefix(char* p, int64_t ms, std::string_view level, const Source& source) {
        p = clock_.put(p, ms);
        p = put(p, ' ');
        p = put(p, level);
        p = put(p, " ["sv);
        p = thread(p);
        p = put(p, "] "sv);
        p = put(p, source.file);
        p = put(p, ':');
        p = putUnsigned(p, source.line);
        return put(p, ' ');
    }

    // The thresholds are cumulative percentages: 70 % worker, 15 % http, 7 % db-pool, 5 %
    // scheduler and 3 % main. A draw of 90, for example, is past 85 but below 92 and gives a
    // db-pool thread. The first three make a second draw for the thread number.
    char* thread(char* p) {
        const uint32_t u = rng_.below(100);
        if (u < 70) return putUnsigned(put(p, "worker-"sv), rng_.below(16));
        if (u < 85) return putUnsigned(put(p, "http-"sv), rng_.below(64));
        if (u < 92) return putUnsigned(put(p, "db-pool-"sv), rng_.below(8));
        if (u < 97) return put(p, "scheduler"sv);
        return put(p, "main"sv);
    }

    // Picks one of six path shapes with equal chance. The number of draws differs by shape (the
    // search path uses two more, the others one), which is harmless because the whole block is
    // generated in sequence from one generator.
    char* requestPath(char* p) {
        switch (rng_.below(6)) {
            case 0:
                return putUnsigned(put(p, "/api/v1/items/"sv), rng_.below(100'000));
            case 1:
                p = putUnsigned(put(p, "/api/v1/users/"sv), rng_.below(100'000));
                return put(p, "/orders"sv);
            case 2:
                return putUnsigned(put(p, "/api/v1/orders/"sv), rng_.below(10'000'000));
            case 3:
                p = put(put(p, "/api/v2/search?q="sv), rng_.pick(kItemWords));
                return putUnsigned(put(p, "&page="sv), 1 + rng_.below(20));
            case 4:
                p = putHex(put(p, "/static/js/app."sv), rng_.next(), 8);
                return put(p, ".js"sv);
            default:
                p = putUnsigned(put(p, "/api/v1/carts/"sv), rng_.below(1'000'000));
                return put(p, "/checkout"sv);
        }
    }

    char* user(char* p) { return putUnsigned(put(p, "user=u"sv), rng_.below(100'000)); }
    // maxMs is exclusive: took(p, 40) writes 0 to 39 ms.
    char* took(char* p, uint32_t maxMs) {
        return put(putUnsigned(put(p, "took="sv), rng_.below(maxMs)), "ms"sv);
    }

    char* trace(char* p, int64_t ms) {
        p = prefix(p, ms, "TRACE"sv, rng_.pick(kRequestSources));
        p = put(p, "enter fn=handle"sv);
        p = put(p, rng_.pick(kItemWords));
        return putUnsigned(put(p, " args="sv), rng_.below(6));
    }

    char* debug(char* p, int64_t ms) {
        switch (rng_.below(4)) {
            case 0:
                p = prefix(p, ms, "DEBUG"sv, rng_.pick(kDbSources));
                p = put(p, "sql query=\"SELECT id, name, price FROM "sv);
                p = put(p, rng_.pick(kTables));
                p = putUnsigned(put(p, " WHERE id = "sv), rng_.below(1'000'000));
                p = putUnsigned(put(p, "\" rows="sv), rng_.below(3));
                return took(put(p, ' '), 40);
            case 1:
                p = prefix(p, ms, "DEBUG"sv, rng_.pick(kCacheSources));
                p = putUnsigned(put(p, "cache lookup key=item:"sv), rng_.below(100'000));
                // Zero is one outcome in four, so about 75 % of lookups are hits.
                return put(p, rng_.below(4) ? " hit=true"sv : " hit=false"sv);
            case 2:
                p = prefix(p, ms, "DEBUG"sv, rng_.pick(kNetSources));
                p = put(p, "request headers ua=\""sv);
                p = put(p, rng_.pick(kUserAgents));
                p = put(p, "\" accept=application/json path="sv);
                return requestPath(p);
            default:
                p = prefix(p, ms, "DEBUG"sv, kAuthSource);
                p = put(p, "session refreshed "sv);
                p = user(p);
                return putHex(put(p, " sid="sv), rng_.next(), 16);
        }
    }

    // A DEBUG line carrying a JSON payload of 1-16 KiB.
    char* payload(char* p, int64_t ms) {
        p = prefix(p, ms, "DEBUG"sv, rng_.pick(kNetSources));
        // Gives 1,024 to 16,383 bytes. The target covers only the array contents, not the prefix
        // or the closing brackets.
        const uint32_t target = 1024 + rng_.below(15 * 1024);
        p = put(p, "request body payload={\"items\":["sv);
        char* const start = p;
        // The length is tested before each item and items are written whole, so the JSON stays
        // well formed and overshoots the target by less than one item. Since the target is at
        // least 1,024, the array is never empty.
        for (bool first = true; p - start < target; first = false) {
            if (!first) p = put(p, ',');
            p = putUnsigned(put(p, "{\"id\":"sv), rng_.below(1'000'000));
            p = put(put(p, ",\"name\":\""sv), rng_.pick(kItemWords));
            p = putUnsigned(put(p, "\",\"qty\":"sv), 1 + rng_.below(9));
            p = put(p, '}');
        }
        return put(p, "]}"sv);
    }

    // Takes the severity draw of generate() instead of making a new one, because the two special
    // kinds are defined as ranges of it. The draw must lie in [kDebugEnd, kInfoEnd): 310,000 gives
    // a health check, 330,000 a login with a non-ASCII name, and 340,000 or more one of the
    // general messages.
    char* info(char* p, int64_t ms, uint32_t draw) {
        if (draw < kHealthEnd) {
            p = prefix(p, ms, "INFO "sv, kHealthSource);
            p = put(put(p, "health check ok target="sv), rng_.pick(kHealthTargets));
            return took(put(p, ' '), 12);
        }
        if (draw < kNonAsciiEnd) {
            p = prefix(p, ms, "INFO "sv, kAuthSource);
            p = user(put(p, "user login "sv));
            p = put(put(p, " name=\""sv), rng_.pick(kIntlNames));
            return put(put(p, "\" locale="sv), rng_.pick(kLocales));
        }
        // Cases 3 to 7 fall to the default, so five in eight of the general INFO records are
        // finished requests.
        switch (rng_.below(8)) {
            case 0:
                p = prefix(p, ms, "INFO "sv, rng_.pick(kCacheSources));
                p = putUnsigned(put(p, "cache refreshed entries="sv), rng_.below(50'000));
                return took(put(p, ' '), 900);
            case 1:
                p = prefix(p, ms, "INFO "sv, rng_.pick(kJobSources));
                p = put(put(p, "job finished job="sv), rng_.pick(kJobs));
                p = putUnsigned(put(p, " rows="sv), rng_.below(1'000'000));
                return took(put(p, ' '), 60'000);
            case 2:
                p = prefix(p, ms, "INFO "sv, rng_.pick(kNetSources));
                p = putUnsigned(put(p, "connection opened peer=10."sv), rng_.below(256));
                p = putUnsigned(put(p, '.'), rng_.below(256));
                p = putUnsigned(put(p, '.'), rng_.below(256));
                return putUnsigned(put(p, ':'), 1024 + rng_.below(64'000));
            default: {
                // Repeats act as weights: 200 fills six of the ten slots, so it appears in 60 % of
                // these records and each other status in 10 %.
                static constexpr uint32_t kStatuses[] = {200, 200, 200, 200, 200,
                                                         200, 201, 204, 304, 404};
                p = prefix(p, ms, "INFO "sv, rng_.pick(kRequestSources));
                p = user(put(p, "request done "sv));
                p = took(put(p, ' '), 2'000);
                p = putUnsigned(put(p, " status="sv), rng_.pick(kStatuses));
                return requestPath(put(p, " path="sv));
            }
        }
    }

    char* warn(char* p, int64_t ms) {
        switch (rng_.below(3)) {
            case 0:
                p = prefix(p, ms, "WARN "sv, rng_.pick(kRequestSources));
                p = put(p, "slow request took="sv);
                // Starts at 500 so that the time agrees with the threshold printed after it; the
                // range is 500 to 9,999 ms.
                p = putUnsigned(p, 500 + rng_.below(9'500));
                p = put(p, "ms threshold=500ms path="sv);
                return requestPath(p);
            case 1:
                p = prefix(p, ms, "WARN "sv, rng_.pick(kNetSources));
                p = putUnsigned(put(p, "retrying attempt="sv), 1 + rng_.below(4));
                p = put(put(p, "/5 upstream="sv), rng_.pick(kUpstreams));
                return put(p, " reason=timeout"sv);
            default:
                p = prefix(p, ms, "WARN "sv, kDiskSource);
                p = putUnsigned(put(p, "disk usage high mount=/var/lib/app used="sv),
                                85 + rng_.below(15));
                return put(p, '%');
        }
    }

    char* error(char* p, int64_t ms) {
        if (rng_.below(2)) {
            p = prefix(p, ms, "ERROR"sv, rng_.pick(kRequestSources));
            p = put(p, "request failed status="sv);
            // Three in four failures report 500, the rest 502.
            p = putUnsigned(p, rng_.below(4) ? 500 : 502);
            p = put(put(p, " err=\""sv), rng_.pick(kFailures));
            return requestPath(put(p, "\" path="sv));
        }
        p = prefix(p, ms, "ERROR"sv, rng_.pick(kDbSources));
        p = put(put(p, "db query failed table="sv), rng_.pick(kTables));
        return put(put(put(p, " err=\""sv), rng_.pick(kFailures)), '"');
    }

    char* fatal(char* p, int64_t ms) {
        p = prefix(p, ms, "FATAL"sv, kMainSource);
        p = putUnsigned(put(p, "unrecoverable state, shutting down heap_mb="sv),
                        3'000 + rng_.below(1'000));
        return put(put(put(p, " err=\""sv), rng_.pick(kFailures)), '"');
    }

    // Continues a record whose message is already written. Each line starts with its own line
    // break and a tab, and the last one is left open for generate() to end. The tab is what tells
    // a continuation from a new record, which checkLog in the self-check relies on.
    char* stackTrace(char* p) {
        const auto lines =
            static_cast<uint32_t>(rng_.between(S::kStackLinesMin, S::kStackLinesMax));
        // The bound leaves one line for the cause: a count of 4 gives three frames and one "caused
        // by" line.
        for (uint32_t i = 0; i + 1 < lines; ++i) p = put(put(p, "\n\tat "sv), rng_.pick(kFrames));
        return put(put(p, "\n\tcaused by: "sv), rng_.pick(kCauses));
    }

    // One line of about a megabyte: a response body dump in base64.
    char* longLine(char* p, int64_t ms, uint32_t length) {
        p = prefix(p, ms, "DEBUG"sv, kNetSources[0]);
        p = putUnsigned(put(p, "response body dump bytes="sv), length);
        p = put(p, " body="sv);
        for (uint32_t i = 0; i < length;) {
            uint64_t bits = rng_.next();
            // One 64-bit draw supplies ten characters of 6 bits each, and the top 4 bits go
            // unused. The test on i stops inside a group when length is not a multiple of ten.
            for (int j = 0; j < 10 && i < length; ++j, ++i, bits >>= 6) *p++ = kBase64[bits & 63];
        }
        return p;
    }

    // Adds one byte that breaks UTF-8 decoding: 0xFF occurs nowhere in valid UTF-8, and 0xC3 opens
    // a two-byte sequence that the following "c" cannot complete.
    char* strayByte(char* p) {
        p = put(p, " ua="sv);
        p = put(p, rng_.below(2) ? '\xFF' : '\xC3');
        return put(p, "curl/8.5.0"sv);
    }

private:
    Rng& rng_;
    TimestampWriter& clock_;
};

// Every block owns a fixed time span, so its start follows from the index alone and blocks can be
// made in any order.
int64_t blockStartMs(uint64_t index) {
    return S::kStartEpochMs + static_cast<int64_t>(index) * S::kBlockSpanMs;
}

}  // namespace

// Fills one block from scratch. The random generator, clock and writer are local, so the result
// depends on seed_ and index but not on earlier calls.
void LogGenerator::generate(uint64_t index, OutputBlock& out) const {
    out.clear();
    Rng rng = Rng::forBlock(seed_, kLogStream, index);
    TimestampWriter clock;
    RecordWriter writer(rng, clock);

    // The last millisecond that belongs to this block; the next block's records start later than
    // this.
    const int64_t lastMs = blockStartMs(index + 1) - 1;
    int64_t ms = blockStartMs(index);
    // A cut at offset 0 lets the output end before the block's first record. Its tag is the
    // block's start time, which no record of the previous block exceeds.
    out.cuts.push_back({0, ms});

    // UINT32_MAX is never reached by the record counter, so it stands for a block without a long
    // line.
    uint32_t longLineAt = UINT32_MAX;
    uint32_t longLineBytes = 0;
    if (index % S::kLongLineBlockPeriod == S::kLongLineBlockPhase) {
        longLineAt = rng.below(S::kRecordsPerBlock);
        longLineBytes =
            static_cast<uint32_t>(rng.between(S::kLongLineMinBytes, S::kLongLineMaxBytes));
    }

    for (uint32_t i = 0; i < S::kRecordsPerBlock; ++i) {
        ms += 1 + rng.below(S::kMaxStepMs);
        // Records past the span all get its last millisecond. Timestamps may then repeat, but they
        // never run backwards into the next block.
        if (ms > lastMs) ms = lastMs;
        if (i == longLineAt) {
            // The extra 4,096 bytes hold the prefix, the text before the body and the line break.
            // This record needs its own reservation because it is far larger than kMaxRecordBytes.
            char* p = out.bytes.reserve(longLineBytes + 4096);
            p = writer.longLine(p, ms, longLineBytes);
            *p++ = '\n';
            out.bytes.commit(p);
            out.cuts.push_back({out.bytes.size(), ms});
            continue;
        }
        // Reserving can move the buffer when it grows, so the pointer is fetched anew for each
        // record and not kept across iterations.
        char* p = out.bytes.reserve(kMaxRecordBytes);
        const uint32_t draw = rng.below(1'000'000);
        bool withTrace = false;
        if (draw < kTraceEnd) {
            p = writer.trace(p, ms);
        } else if (draw < kDebugEnd) {
            // The payload share is a share of DEBUG records, not of all records: 200 per million
            // of 30 % comes to about 60 per million overall.
            p = rng.chance(S::kPayloadPpm) ? writer.payload(p, ms) : writer.debug(p, ms);
        } else if (draw < kInfoEnd) {
            p = writer.info(p, ms, draw);
        } else if (draw < kWarnEnd) {
            p = writer.warn(p, ms);
        } else if (draw < kErrorEnd) {
            p = writer.error(p, ms);
            withTrace = rng.chance(S::kStackTraceOnErrorPpm);
        } else {
            p = writer.fatal(p, ms);
            withTrace = true;
        }
        // Must come before the stack trace, so that the stray byte lands on the record's first
        // line and not behind the "caused by" text.
        if (rng.chance(S::kInvalidUtf8Ppm)) p = writer.strayByte(p);
        if (withTrace) p = writer.stackTrace(p);
        *p++ = '\n';
        // Commit comes before the cut, because size() does not include the new record until then.
        out.bytes.commit(p);
        out.cuts.push_back({out.bytes.size(), ms});
    }
}

// Writes a DEBUG line stretched with dots to the exact length asked for. The tag is used as the
// timestamp, so the filler repeats the time of the record before the cut and keeps the order. When
// length is too small it returns false before touching out.
bool LogGenerator::pad(int64_t tag, size_t length, ByteBuffer& out) const {
    static constexpr std::string_view kMiddle = " DEBUG [main] /srv/app/main.go:57 filler="sv;
    // Timestamp, fixed text and line break. With a 24-character timestamp and the 41 characters of
    // kMiddle this is 66, so a length of 100 gets 34 dots; a length of exactly 66 gets none and is
    // still accepted.
    const size_t minimum = kTimestampLength + kMiddle.size() + 1;
    if (length < minimum) return false;
    TimestampWriter clock;
    char* p = out.reserve(length);
    p = put(clock.put(p, tag), kMiddle);
    const size_t fill = length - minimum;
    std::memset(p, '.', fill);
    p += fill;
    *p++ = '\n';
    out.commit(p);
    return true;
}

// With 32,768 records per block this gives 2,097,152 bytes. Stack traces, payloads and long lines
// only add to it. A message format that could fall below 64 bytes would break the bound.
size_t LogGenerator::minimumBlockBytes() const {
    // Timestamp, level, thread, source path and message: never under 64 bytes.
    return size_t{S::kRecordsPerBlock} * 64;
}

// Most figures are filled in from LogShape, but the step range, the rate, the file offsets and the
// sample line are plain text and must be edited by hand when the constants change. The arguments
// must stay in the order of the placeholders.
std::string LogGenerator::describe() {
    // Turns a share of records into a share of lines. Traces average 8 lines on 1.25 % of records,
    // giving 1.1 lines per record, so 3 % ERROR records show as 2.73 % of lines.
    auto pct = [](uint32_t ppm) { return fmt::format("{:.2f} %", S::lineShare(ppm) * 100); };
    return fmt::format(
        "log: one record per line: '2026-01-01T00:00:00.123Z INFO  [worker-7] "
        "/srv/app/handlers/user.go:142 request done user=u42 took=1234ms status=200 "
        "path=/api/v1/items/9981'.\n"
        "  Timestamps start at 2026-01-01T00:00:00Z and rise 1-479 ms per record (~4/s).\n"
        "  Expected shares of lines (grep -c -F WORD / wc -l); each word appears only there:\n"
        "    ERROR  {}   (ERROR records; no other line holds 'ERROR' or 'error' in any case)\n"
        "    health {}   (INFO health checks; no other line holds 'health')\n"
        "    WARN   {}   INFO {}   DEBUG {}   TRACE {}   FATAL {}\n"
        "  {:.0f} % of ERROR records and every FATAL record are followed by {}-{} "
        "tab-indented\n"
        "  stack-trace lines ({:.3f} lines per record on average). Non-ASCII UTF-8 names in\n"
        "  {:.1f} % of records; a stray 0xFF/0xC3 byte in {} per million; a 1-16 KiB DEBUG line\n"
        "  in ~{} per million; one ~1 MiB line in every {}th block of {} records (~290 MB),\n"
        "  the first ~75 MB into the file.\n",
        pct(S::kErrorPpm), pct(S::kHealthPpm), pct(S::kWarnPpm), pct(S::kInfoPpm),
        pct(S::kDebugPpm), pct(S::kTracePpm), pct(S::kFatalPpm), S::kStackTraceOnErrorPpm / 1e4,
        S::kStackLinesMin, S::kStackLinesMax, S::linesPerRecord(), S::kNonAsciiPpm / 1e4,
        S::kInvalidUtf8Ppm, S::kPayloadPpm * S::kDebugPpm / 1'000'000, S::kLongLineBlockPeriod,
        S::kRecordsPerBlock);
}

}  // namespace tavrin::gencorpus
