#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace tavrin::platform {
namespace {

using test::readFile;
using test::writeFile;

class UserDefaultsTest : public test::ManualLoopTest {
protected:
    fs::path file() const { return home() / "config" / "Tavrin" / "defaults.json"; }
};

TEST_F(UserDefaultsTest, TypedValuesSurviveAReload) {
    {
        auto& d = UserDefaults::standard();
        EXPECT_EQ(d.file(), file());
        d.setBool("TavrinShowInvisibles", true);
        d.setInteger("TavrinTabWidth", 4);
        d.setDouble("ratio", 0.25);
        d.setString("tavrin.editorTheme", "dark");
        d.setStringArray("TavrinFindQueryHistory", {"b", "a"});
        d.setData("blob", {0, 1, 2, 0xFF, 0x10});
        d.setJson("TavrinNamedSearches", nlohmann::json::array({{{"name", "x"}}}));
    }
    UserDefaults reloaded(file());
    EXPECT_EQ(reloaded.boolValue("TavrinShowInvisibles"), true);
    EXPECT_EQ(reloaded.integerValue("TavrinTabWidth"), 4);
    EXPECT_EQ(reloaded.doubleValue("ratio"), 0.25);
    EXPECT_EQ(reloaded.stringValue("tavrin.editorTheme"), "dark");
    EXPECT_EQ(reloaded.stringArrayValue("TavrinFindQueryHistory"),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(reloaded.dataValue("blob"), (std::vector<uint8_t>{0, 1, 2, 0xFF, 0x10}));
    EXPECT_EQ(reloaded.jsonValue("TavrinNamedSearches")->at(0).at("name"), "x");
    EXPECT_EQ(test::fileMode(file()), 0600u);
}

TEST_F(UserDefaultsTest, MissingAndMistypedValuesGiveNothing) {
    UserDefaults d(file());
    d.setString("s", "text");
    EXPECT_FALSE(d.integerValue("s"));
    EXPECT_FALSE(d.boolValue("missing"));
    EXPECT_FALSE(d.stringArrayValue("s"));
    EXPECT_FALSE(d.dataValue("s"));
    EXPECT_EQ(d.integerForKey("missing"), 0);
    d.remove("s");
    EXPECT_FALSE(d.contains("s"));
    EXPECT_FALSE(UserDefaults(file()).contains("s"));
}

TEST_F(UserDefaultsTest, ObserversHearChangesUntilRemoved) {
    UserDefaults d(file());
    std::vector<std::string> heard;
    auto id = d.addObserver([&](const std::string& key) { heard.push_back(key); });
    d.setInteger("a", 1);
    d.remove("a");
    d.removeObserver(id);
    d.setInteger("b", 2);
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "a"}));
}

TEST_F(UserDefaultsTest, CorruptFileIsSetAsideNotOverwritten) {
    fs::create_directories(file().parent_path());
    writeFile(file(), "{ \"TavrinTabWidth\": 4, broken");
    test::LogCapture log;
    UserDefaults d(file());
    EXPECT_FALSE(d.contains("TavrinTabWidth"));
    EXPECT_TRUE(log.contains("could not be read"));
    d.setInteger("TavrinTabWidth", 8);
    bool keptOriginal = false;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        if (entry.path().filename().string().starts_with("defaults.json.corrupt")) {
            keptOriginal = readFile(entry.path()) == "{ \"TavrinTabWidth\": 4, broken";
        }
    }
    EXPECT_TRUE(keptOriginal);
    EXPECT_EQ(UserDefaults(file()).integerValue("TavrinTabWidth"), 8);
}

TEST_F(UserDefaultsTest, NoTemporaryFilesAreLeftBehind) {
    UserDefaults d(file());
    for (int i = 0; i < 5; ++i) d.setInteger("k", i);
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++count;
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace tavrin::platform
