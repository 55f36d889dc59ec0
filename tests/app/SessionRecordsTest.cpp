// Session and workspace records: JSON round trips, strict reading (a damaged
// file reads as absent), the stores' files, the exported form and the
// restore attempt counter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>

#include "TestSupport.h"
#include "app/SessionRecords.h"
#include "persistence/DurableFile.h"

namespace tavrin::test {
namespace {

using app::NamedWorkspace;
using app::SessionSnapshot;
using window::SessionWindowState;
namespace Records = app::SessionRecords;

SessionWindowState fullRecord() {
    SessionWindowState state;
    state.path = "/logs/app.log";
    state.modeCode = "slice";
    state.modeByteStart = 4096;
    state.modeByteEnd = 18'446'744'073'709'551'615ull;
    state.cursorByteOffset = 5'000'000'000ull;
    state.scrollOffsetY = 1234.5678901234;
    state.isCSVMode = true;
    state.isWordWrap = false;
    state.windowFrame = "{{120, 80}, {1000, 700}}";
    state.fileSize = 4'294'967'296ull;
    state.fileModificationTime = 1'765'432'100.123456;
    state.groupIndex = 2;
    state.isPinned = true;
    state.isFrontTab = true;
    state.relativePath = "logs/app.log";
    state.sourceEncoding = "windows-1252";
    lognav::LogTimestampSettings settings;
    settings.timeZoneIdentifier = "Europe/Berlin";
    state.logTimestampSettings = settings;
    return state;
}

// The smallest record a file may hold.
const char* kMinimal =
    R"({"path":"/a.log","modeCode":"whole","cursorByteOffset":3,"scrollOffsetY":0,)"
    R"("isCSVMode":false,"windowFrame":"","fileSize":10})";

std::string session(const std::string& window) {
    return R"({"savedAt":100.5,"windows":[)" + window + "]}";
}

class SessionRecordsTest : public ManualLoopTest {};

TEST_F(SessionRecordsTest, RecordsRoundTripThroughTheirFiles) {
    const SessionSnapshot snapshot{
        {fullRecord(), Records::parseSnapshot(session(kMinimal)).value().windows.front()},
        1'765'432'199.25};
    app::SessionStore::save(snapshot);
    const auto file = app::sessionFileURL().value();
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(app::SessionStore::load(), snapshot);
    // Dates are seconds since 2001; absent members are left out.
    const auto json = nlohmann::json::parse(readFile(file));
    EXPECT_DOUBLE_EQ(json["savedAt"].get<double>(), 1'765'432'199.25 - 978'307'200.0);
    const auto& minimal = json["windows"][1];
    for (const char* key : {"isWordWrap", "groupIndex", "isPinned", "isFrontTab", "relativePath",
                            "sourceEncoding", "logTimestampSettings", "fileModificationTime",
                            "modeByteStart", "modeByteEnd", "modeLastBytes"}) {
        EXPECT_FALSE(minimal.contains(key)) << key;
    }

    // A session without windows leaves no file.
    app::SessionStore::save(SessionSnapshot{{}, 1.0});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(app::SessionStore::load());
}

// The session replaces its file in one step and does not wait for the disk
// (a sync waits for every write queued before it: a quit while a line index
// fills its scratch file took seconds).
TEST_F(SessionRecordsTest, TheSessionFileIsReplacedWithoutASync) {
    const auto record = Records::parseSnapshot(session(kMinimal)).value().windows.front();
    app::SessionStore::save(SessionSnapshot{{record}, 1.0});
    std::vector<std::string> steps;
    persistence::DurableHooks hooks;
    hooks.trace = [&](std::string_view step, const fs::path&) { steps.emplace_back(step); };
    persistence::setDurableHooks(hooks);
    const SessionSnapshot snapshot{{fullRecord()}, 2.0};
    app::SessionStore::save(snapshot);
    persistence::clearDurableHooks();
    EXPECT_EQ(steps, (std::vector<std::string>{"create", "write", "rename"}));
    EXPECT_EQ(app::SessionStore::load(), snapshot);
    EXPECT_EQ(fileMode(app::sessionFileURL().value()), 0600u);
    for (const auto& entry : fs::directory_iterator(app::sessionFileURL()->parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".session.json")) << entry;
}

// A document whose name is not UTF-8 comes back as the same bytes (the file
// itself stays valid JSON).
TEST_F(SessionRecordsTest, PathsThatAreNotUTF8KeepTheirBytes) {
    auto record = Records::parseSnapshot(session(kMinimal)).value().windows.front();
    record.path = "/logs/x\xFF.log";
    record.relativePath = "sub/\xE9t\xE9.log";
    const SessionSnapshot snapshot{{record}, 1'765'432'199.25};
    app::SessionStore::save(snapshot);
    const std::string text = readFile(app::sessionFileURL().value());
    EXPECT_TRUE(nlohmann::json::accept(text));
    EXPECT_EQ(app::SessionStore::load(), snapshot);
}

TEST_F(SessionRecordsTest, ADamagedFileReadsAsAbsent) {
    auto with = [](const std::string& member) {
        std::string text = kMinimal;
        return session(text.substr(0, text.size() - 1) + "," + member + "}");
    };
    auto without = [](const std::string& key) {
        auto json = nlohmann::json::parse(kMinimal);
        json.erase(key);
        return session(json.dump());
    };
    const struct Case {
        const char* name;
        std::string text;
        bool readable;
    } cases[] = {
        {"minimal", session(kMinimal), true},
        {"unknown keys are ignored", with(R"("future":[1,2])"), true},
        {"null optional is absent", with(R"("groupIndex":null)"), true},
        {"isPinned false", with(R"("isPinned":false)"), true},
        {"negative groupIndex", with(R"("groupIndex":-1)"), true},
        {"whole number written with a point", with(R"("modeLastBytes":2.0)"), true},
        {"missing windowFrame", without("windowFrame"), false},
        {"missing cursorByteOffset", without("cursorByteOffset"), false},
        {"string for a number", with(R"("modeByteStart":"12")"), false},
        {"negative unsigned", with(R"("modeByteEnd":-4)"), false},
        {"fraction for unsigned", with(R"("modeLastBytes":1.5)"), false},
        {"fractional groupIndex", with(R"("groupIndex":0.5)"), false},
        {"number for a boolean", with(R"("isWordWrap":1)"), false},
        {"bad timestamp settings", with(R"("logTimestampSettings":7)"), false},
        {"missing savedAt", R"({"windows":[]})", false},
        {"windows not an array", R"({"savedAt":1,"windows":{}})", false},
        {"one bad window spoils all",
         R"({"savedAt":1,"windows":[)" + std::string(kMinimal) + R"(,{"path":1}]})", false},
        {"not JSON", "{\"savedAt\": 1, \"windows\": [", false},
        {"empty file", "", false},
    };
    const auto file = app::sessionFileURL().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.text);
        EXPECT_EQ(app::SessionStore::load().has_value(), c.readable);
    }
    auto pinned = Records::parseSnapshot(with(R"("isPinned":false)"));
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(pinned->windows[0].isPinned);
}

TEST_F(SessionRecordsTest, ModeCodesBecomeOpenModes) {
    using Mode = document::LargeFileOpenMode;
    const struct Case {
        const char* code;
        std::optional<uint64_t> start, end, last;
        Mode mode;
    } cases[] = {
        {"tail", {}, {}, 4096, Mode::tail(4096)},
        {"tail", {}, {}, {}, Mode::tail(10'485'760)},
        {"slice", 10, 20, {}, Mode::windowedSlice(10, 20)},
        {"slice", {}, {}, {}, Mode::windowedSlice(0, UINT64_MAX)},
        {"readOnly", {}, {}, {}, Mode::readOnlyInspect()},
        {"whole", {}, {}, {}, Mode::wholeFileVirtual()},
        {"Tail", {}, {}, 4096, Mode::wholeFileVirtual()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SessionWindowState state;
        state.modeCode = c.code;
        state.modeByteStart = c.start;
        state.modeByteEnd = c.end;
        state.modeLastBytes = c.last;
        EXPECT_EQ(Records::openMode(state), c.mode);
    }
}

TEST_F(SessionRecordsTest, WorkspacesAreUpsertedByNameAndExportedSorted) {
    auto workspace = [](std::string name, std::string path) {
        SessionWindowState state;
        state.path = std::move(path);
        state.modeCode = "whole";
        return NamedWorkspace{std::move(name), {state}, std::nullopt};
    };
    // A hand-edited file holding one name twice: both go on save.
    app::WorkspaceStore::writeAll(
        {workspace("Logs", "/1"), workspace("CSV", "/2"), workspace("Logs", "/3")});
    app::WorkspaceStore::save(workspace("Logs", "/4"));
    auto list = app::WorkspaceStore::loadAll();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], workspace("Logs", "/4"));
    EXPECT_EQ(list[1].name, "CSV");
    app::WorkspaceStore::save(workspace("logs", "/5"));  // names are case-sensitive
    EXPECT_EQ(app::WorkspaceStore::loadAll().size(), 3u);

    app::WorkspaceStore::deleteNamed("missing");
    EXPECT_EQ(app::WorkspaceStore::loadAll().size(), 3u);
    app::WorkspaceStore::deleteNamed("CSV");
    EXPECT_EQ(app::WorkspaceStore::loadAll().size(), 2u);
    // With no file, a delete writes an empty list.
    fs::remove(app::workspacesFileURL().value());
    app::WorkspaceStore::deleteNamed("Logs");
    EXPECT_EQ(readFile(app::workspacesFileURL().value()), "[]");
    // A damaged list reads as empty.
    writeFile(app::workspacesFileURL().value(), R"([{"name":"x"}])");
    EXPECT_TRUE(app::WorkspaceStore::loadAll().empty());

    NamedWorkspace exported{"Mine", {fullRecord()}, "/logs"};
    const std::string text = Records::exportText(exported);
    EXPECT_LT(text.find("\"name\""), text.find("\"rootPath\""));
    EXPECT_LT(text.find("\"rootPath\""), text.find("\"windows\""));
    EXPECT_LT(text.find("\"cursorByteOffset\""), text.find("\"fileModificationTime\""));
    EXPECT_NE(text.find("\n  \"name\": \"Mine\""), std::string::npos);
    EXPECT_EQ(Records::parseWorkspace(text), exported);
    EXPECT_EQ(Records::exportFileName("Mine"), "Mine.tavrin-workspace.json");
}

// session.json, workspaces.json and the restore counter are read only when
// each is a regular file of the user within its limits: a named pipe in its
// place reads as absent at once (it used to block the launch for good), and
// a file nested too deep or too large is set aside rather than read again.
TEST_F(SessionRecordsTest, TheStoresReadOnlyFilesOfTheUserWithinTheLimits) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string large(Records::kMaxSessionFileBytes + 1, ' ');
    const struct Case {
        const char* name;
        std::optional<std::string> text;  // none: a named pipe
        bool setAside;
    } cases[] = {
        {"named pipe", std::nullopt, false},
        {"nested 100,000 deep", deep, true},
        {"too large", large, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path files[] = {app::sessionFileURL().value(), app::workspacesFileURL().value(),
                                  app::restoreAttemptsFileURL().value()};
        for (const auto& file : files) {
            if (c.text) {
                writeFile(file, *c.text);
            } else {
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            }
        }
        LogCapture log;
        EXPECT_FALSE(app::SessionStore::load());
        EXPECT_TRUE(app::WorkspaceStore::loadAll().empty());
        EXPECT_EQ(app::readRestoreAttempts(), 0);
        EXPECT_FALSE(log.lines().empty());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(fs::exists(fs::symlink_status(files[i])), !c.setAside) << files[i];
        }
        // The next save replaces whatever is there.
        app::WorkspaceStore::save(NamedWorkspace{"Mine", {}, std::nullopt});
        EXPECT_EQ(app::WorkspaceStore::loadAll().size(), 1u);
        app::bumpRestoreAttempts();
        EXPECT_EQ(app::readRestoreAttempts(), 1);
        for (const auto& entry : fs::directory_iterator(files[0].parent_path()))
            fs::remove_all(entry.path());
    }
}

TEST_F(SessionRecordsTest, TheRestoreCounterParsesStrictly) {
    const struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {" 2\n", 2},
        {"two", 0},
        {"", 0},
        {"2.0", 0},
        {"-1", -1},
        {"+7", 7},
        {"+", 0},
        {"- 1", 0},
        {"1 2", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Records::parseRestoreAttempts(c.text), c.value);
    }
    EXPECT_EQ(app::readRestoreAttempts(), 0);
    writeFile(app::restoreAttemptsFileURL().value(), "-1");
    app::bumpRestoreAttempts();
    EXPECT_EQ(readFile(app::restoreAttemptsFileURL().value()), "0");
    app::bumpRestoreAttempts();
    app::bumpRestoreAttempts();
    EXPECT_EQ(app::readRestoreAttempts(), 2);
    app::clearRestoreAttempts();
    EXPECT_FALSE(fs::exists(app::restoreAttemptsFileURL().value()));
    app::clearRestoreAttempts();  // already gone: nothing happens
}

}  // namespace
}  // namespace tavrin::test
