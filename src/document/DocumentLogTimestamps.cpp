// Which timestamp format a log document's lines start with: sampled from the
// first lines, settled once enough is known, re-run while a followed file
// grows, and overridable by the user.

#include "document/DocumentLogTimestamps.h"

#include <sys/stat.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "document/DocumentEvents.h"
#include "document/DocumentStorage.h"
#include "document/TavrinDocument.h"
#include "lognav/LogTimestampDetection.h"
#include "platform/Clock.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

using lognav::LogTimestampSettings;

namespace {

// The zone of an identifier when it names one; else the current zone.
std::unique_ptr<icu::TimeZone> referenceZone(const std::optional<std::string>& identifier) {
    if (identifier) {
        std::unique_ptr<icu::TimeZone> zone(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*identifier)));
        // ICU answers an identifier it does not know with its unknown zone rather than null, so
        // both are tested before the zone is accepted.
        if (zone && *zone != icu::TimeZone::getUnknown()) return zone;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

}  // namespace

std::optional<double> DocumentLogTimestamps::fileModificationDate() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    struct stat st {};
    if (::stat(doc_.url().c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::optional<lognav::LogTimestampFormat> DocumentLogTimestamps::requestDetection() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // This stays set for good: noteTailGrowth() detects only once it is set, and setOverride()
    // takes settings only after it or after an earlier override.
    logTimestampDetectionRequested = true;
    return detect(true);
}

std::optional<lognav::LogTimestampFormat> DocumentLogTimestamps::detect(bool notify) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // An override also counts as settled, so this return is what keeps detection from replacing
    // the user's choice. Settled without settings means the sample was judged and no format was
    // found.
    if (logTimestampDetectionSettled) {
        if (!logTimestampSettings_) return std::nullopt;
        return logTimestampSettings_->format;
    }
    const auto lines = storage_.lineIndex()->snapshot();
    const int64_t count = lines.lineCount();
    if (count < 1) return std::nullopt;

    // The first bytes of the first lines.
    const auto pieces = storage_.pieceTable()->snapshot();
    const int64_t sampleCount = std::min<int64_t>(count, lognav::kTimestampDetectionSampleLines);
    std::vector<std::vector<uint8_t>> samples;
    samples.reserve(static_cast<size_t>(sampleCount));
    for (int64_t i = 0; i < sampleCount; ++i) {
        auto start = lines.lineStart(i);
        if (!start) break;
        uint64_t end = 0;
        // A line runs to the start of the next, so its terminator is part of the sample. The last
        // known line has no successor: it ends at the indexed length when the index is complete,
        // else at the end of the pieces, since its real end is not known yet.
        if (auto next = i + 1 < count ? lines.lineStart(i + 1) : std::nullopt) {
            end = *next;
        } else {
            end = lines.isComplete ? lines.bufferLength() : pieces.totalLength;
        }
        // The cap keeps one enormous line from being read whole just to look at its beginning.
        end = std::min(end, *start + lognav::kTimestampDetectionSampleBytes);
        // An empty line still adds an empty sample, so the samples stay in step with the line
        // numbers.
        samples.push_back(*start < end ? pieces.bytes({*start, end}) : std::vector<uint8_t>{});
    }
    const auto detected =
        lognav::detectTimestampFormat(std::span<const std::vector<uint8_t>>(samples));

    // Settle once the sample cannot change any more.
    if (count >= static_cast<int64_t>(lognav::kTimestampDetectionSampleLines)) {
        // A full sample settles the question even when no format was found, because lines added
        // later would not be among those sampled.
        logTimestampDetectionSettled = true;
    } else if (lines.isComplete) {
        if (detected) {
            logTimestampDetectionSettled = true;
        } else if (storage_.isTail()) {
            // A followed file without a recognised format stays open, so noteTailGrowth() tries
            // again as lines arrive.
            logTimestampDetectionSettled = false;
        } else {
            // The file may be longer than what was loaded. With 800 bytes loaded and 1000 on disk
            // the question stays open; with 1000 of 1000 it settles. An unknown length on either
            // side settles it too, as there is nothing to compare.
            const auto size = fileSizeAtPath(doc_.url());
            logTimestampDetectionSettled = !storage_.source().lengthAtLoad || !size ||
                                           *storage_.source().lengthAtLoad >= *size;
        }
    }
    // Settings found earlier stay in place when this round finds nothing.
    if (!detected) return std::nullopt;

    LogTimestampSettings settings;
    settings.format = detected->format;
    if (detected->zoneOffsetSeconds) {
        settings.detectedZoneOffsetSeconds = detected->zoneOffsetSeconds;
        settings.timeZoneIdentifier =
            lognav::fixedOffsetZoneIdentifier(*detected->zoneOffsetSeconds);
    }
    // A detected offset's zone is made directly: the same fixed zone as its
    // identifier's, without parsing the identifier.
    auto zone = detected->zoneOffsetSeconds ? lognav::fixedOffsetZone(*detected->zoneOffsetSeconds)
                                            : nullptr;
    if (!zone) zone = referenceZone(settings.timeZoneIdentifier);
    // Syslog lines carry no year, so it is derived from the file's modification time. The zone
    // matters: around New Year the same instant falls in different years in different zones.
    const auto [year, month] = LogTimestampSettings::syslogReference(fileModificationDate(), *zone);
    settings.syslogYear = year;
    settings.syslogReferenceMonth = month;

    // Equal settings end here without an event, so repeated detection on a growing file stays
    // silent until something changes.
    if (logTimestampSettings_ && *logTimestampSettings_ == settings) return settings.format;
    logTimestampSettings_ = settings;
    if (notify) events_.notify(&DocumentEvents::onLogTimestampSettingsChanged);
    return settings.format;
}

void DocumentLogTimestamps::setOverride(std::optional<LogTimestampSettings> settings) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Kept for the comparison at the end, which decides for both branches whether listeners are
    // told.
    const auto before = logTimestampSettings_;
    if (!settings) {
        logTimestampSettings_.reset();
        // This must be cleared before detect(), which would otherwise return at once and leave the
        // settings empty. Passing false leaves the event to the comparison below, so a reset that
        // finds the same format again sends none.
        logTimestampDetectionSettled = false;
        logTimestampOverridden = false;
        detect(false);
    } else {
        // Settings that arrive before detection was requested, and without an earlier override,
        // are ignored.
        if (!logTimestampDetectionRequested && !logTimestampOverridden) return;
        LogTimestampSettings chosen = *settings;
        if (!chosen.timeZoneIdentifier && chosen.detectedZoneOffsetSeconds) {
            chosen.timeZoneIdentifier =
                lognav::fixedOffsetZoneIdentifier(*chosen.detectedZoneOffsetSeconds);
        }
        // A syslog reference older than the file itself keeps only its year.
        if (chosen.format == lognav::LogTimestampFormat::syslog && chosen.syslogReferenceMonth) {
            const auto zone = referenceZone(chosen.timeZoneIdentifier);
            const auto [year, month] =
                LogTimestampSettings::syslogReference(fileModificationDate(), *zone);
            // Pairs compare the year first, then the month: a chosen (2023, 12) is before a file's
            // (2024, 1) and loses its month, while (2024, 3) keeps it.
            if (std::pair(chosen.syslogYear, *chosen.syslogReferenceMonth) <
                std::pair(year, month)) {
                chosen.syslogReferenceMonth.reset();
            }
        }
        logTimestampSettings_ = chosen;
        logTimestampDetectionSettled = true;
        logTimestampOverridden = true;
    }
    if (logTimestampSettings_ != before)
        events_.notify(&DocumentEvents::onLogTimestampSettingsChanged);
}

void DocumentLogTimestamps::noteTailGrowth() {
    TAVRIN_ASSERT_MAIN_THREAD();
    const double now = platform::wallSeconds();
    // Each of the two steps has its own time stamp, so one does not delay the other. After a
    // detection at 10.0, growth at 10.6 is passed over and growth at 11.0 detects again. Nothing
    // is queued for the growth passed over; it waits for the next call.
    if (logTimestampDetectionRequested && !logTimestampDetectionSettled &&
        now - lastTailGrowthDetection >= kTailGrowthInterval) {
        lastTailGrowthDetection = now;
        detect(true);
    }
    if (!logTimestampOverridden && now - lastSyslogReferenceRefresh >= kTailGrowthInterval) {
        lastSyslogReferenceRefresh = now;
        refreshSyslogReference();
    }
}

void DocumentLogTimestamps::refreshSyslogReference() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Only syslog settings that still have a reference month are moved on; without the month there
    // is nothing to refresh.
    if (!logTimestampSettings_ ||
        logTimestampSettings_->format != lognav::LogTimestampFormat::syslog ||
        !logTimestampSettings_->syslogReferenceMonth) {
        return;
    }
    const auto zone = referenceZone(logTimestampSettings_->timeZoneIdentifier);
    const auto [year, month] = LogTimestampSettings::syslogReference(fileModificationDate(), *zone);
    // The reference changes only when the file's modification time enters another month, so most
    // growth ends here without an event.
    if (logTimestampSettings_->syslogYear == year &&
        *logTimestampSettings_->syslogReferenceMonth == month)
        return;
    logTimestampSettings_->syslogYear = year;
    logTimestampSettings_->syslogReferenceMonth = month;
    events_.notify(&DocumentEvents::onLogTimestampSettingsChanged);
}

void DocumentLogTimestamps::contentReloaded() {
    // The old settings remain visible until the next detect(), which samples the new content
    // because the settled mark is gone. An override keeps its mark and so survives the reload.
    if (!logTimestampOverridden) logTimestampDetectionSettled = false;
}

const std::optional<lognav::LogTimestampSettings>& DocumentLogTimestamps::settings() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampSettings_;
}

bool DocumentLogTimestamps::isDetectionSettled() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampDetectionSettled;
}

bool DocumentLogTimestamps::isOverridden() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampOverridden;
}

}  // namespace tavrin::document
