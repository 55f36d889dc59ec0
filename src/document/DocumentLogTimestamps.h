#pragma once
// Which timestamp format a log document's lines start with: sampled from the
// first lines, settled once enough is known, detected again while a followed
// file grows, and overridable by the user. The document owns it
// (doc.logTimestamps()) and tells onLogTimestampSettingsChanged.

#include <optional>

#include "lognav/LogTimestampSettings.h"

namespace tavrin::document {

class DocumentEventSender;
class DocumentStorage;
class TavrinDocument;

class DocumentLogTimestamps {
public:
    // While a followed file grows, detection runs again and the syslog
    // reference moves on at most this often (seconds).
    static constexpr double kTailGrowthInterval = 1.0;

    DocumentLogTimestamps(TavrinDocument& document, DocumentStorage& storage,
                          DocumentEventSender& events)
        : doc_(document), storage_(storage), events_(events) {}
    DocumentLogTimestamps(const DocumentLogTimestamps&) = delete;
    DocumentLogTimestamps& operator=(const DocumentLogTimestamps&) = delete;

    const std::optional<lognav::LogTimestampSettings>& settings() const;
    bool isDetectionSettled() const;
    bool isOverridden() const;
    // The window asks for detection on this document: later tail growth
    // detects again while unsettled. Detects now and reports a change.
    std::optional<lognav::LogTimestampFormat> requestDetection();
    std::optional<lognav::LogTimestampFormat> detect(bool notify);
    void setOverride(std::optional<lognav::LogTimestampSettings> settings);
    // Followed bytes arrived: detects again while unsettled and moves the
    // syslog reference on, at most once a second each.
    void noteTailGrowth();

    // The document was read from disk again: unless overridden, the format
    // is detected anew.
    void contentReloaded();

private:
    void refreshSyslogReference();
    // Modification time of the file (seconds since 1970), absent when stat fails.
    std::optional<double> fileModificationDate() const;

    TavrinDocument& doc_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    std::optional<lognav::LogTimestampSettings> logTimestampSettings_;
    bool logTimestampDetectionSettled = false;
    bool logTimestampDetectionRequested = false;
    double lastSyslogReferenceRefresh = 0;
    double lastTailGrowthDetection = 0;
    bool logTimestampOverridden = false;
};

}  // namespace tavrin::document
