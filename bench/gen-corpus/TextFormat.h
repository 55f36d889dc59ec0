#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

// Small formatting helpers that write through a raw pointer and return the new end.
// The generators emit billions of fields, so they avoid streams and locale lookups;
// every number is written in the C locale (ASCII digits, '.' as decimal separator).
namespace tavrin::gencorpus {

// Most pieces are short words; copying them with two overlapping fixed-size moves
// avoids a library call per piece.
inline char* put(char* p, std::string_view text) {
    const char* s = text.data();
    const size_t n = text.size();
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(p, &head, 8);
        std::memcpy(p + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(p, &head, 4);
        std::memcpy(p + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) p[i] = s[i];
    } else {
        std::memcpy(p, s, n);
    }
    return p + n;
}

inline char* put(char* p, char c) {
    *p = c;
    return p + 1;
}

inline char* putUnsigned(char* p, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

inline char* putSigned(char* p, int64_t value) {
    if (value < 0) {
        *p++ = '-';
        return putUnsigned(p, static_cast<uint64_t>(-(value + 1)) + 1);
    }
    return putUnsigned(p, static_cast<uint64_t>(value));
}

// Exactly `width` digits with leading zeros (value must fit).
inline char* putFixed(char* p, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

inline char* putHex(char* p, uint64_t value, int width) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = width - 1; i >= 0; --i) {
        p[i] = kHex[value & 15];
        value >>= 4;
    }
    return p + width;
}

// A fixed-point amount given in hundredths: -1234 becomes "-12.34".
inline char* putCents(char* p, int64_t cents) {
    if (cents < 0) {
        *p++ = '-';
        cents = -cents;
    }
    p = putUnsigned(p, static_cast<uint64_t>(cents / 100));
    *p++ = '.';
    return putFixed(p, static_cast<uint64_t>(cents % 100), 2);
}

inline int countDigits(uint64_t value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

struct CivilDate {
    int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian calendar, days counted from 1970-01-01.
inline CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
    return {year, month, day};
}

inline int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// "2026-03-14"
inline char* putIsoDate(char* p, int64_t days) {
    const CivilDate d = civilFromDays(days);
    p = putFixed(p, static_cast<uint64_t>(d.year), 4);
    *p++ = '-';
    p = putFixed(p, d.month, 2);
    *p++ = '-';
    return putFixed(p, d.day, 2);
}

// "03/14/2026"
inline char* putUsDate(char* p, int64_t days) {
    const CivilDate d = civilFromDays(days);
    p = putFixed(p, d.month, 2);
    *p++ = '/';
    p = putFixed(p, d.day, 2);
    *p++ = '/';
    return putFixed(p, static_cast<uint64_t>(d.year), 4);
}

constexpr size_t kTimestampLength = 24;  // "2026-03-14T09:26:53.123Z"

// ISO-8601 UTC timestamp with milliseconds. The date part is cached because
// consecutive log records almost always share the day.
class TimestampWriter {
public:
    char* put(char* p, int64_t epochMs) {
        const int64_t days = epochMs / 86'400'000;
        if (days != cachedDay_) {
            cachedDay_ = days;
            char* end = putIsoDate(datePart_, days);
            *end = 'T';
        }
        std::memcpy(p, datePart_, 11);
        p += 11;
        int64_t ms = epochMs % 86'400'000;
        p = putFixed(p, static_cast<uint64_t>(ms / 3'600'000), 2);
        *p++ = ':';
        ms %= 3'600'000;
        p = putFixed(p, static_cast<uint64_t>(ms / 60'000), 2);
        *p++ = ':';
        ms %= 60'000;
        p = putFixed(p, static_cast<uint64_t>(ms / 1000), 2);
        *p++ = '.';
        p = putFixed(p, static_cast<uint64_t>(ms % 1000), 3);
        *p++ = 'Z';
        return p;
    }

private:
    int64_t cachedDay_ = INT64_MIN;
    char datePart_[11] = {};
};

}  // namespace tavrin::gencorpus
