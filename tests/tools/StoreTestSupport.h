#pragma once
// Fixture of the store tests: fresh user defaults in a temporary tree per
// test, the benchmark variable cleared, and raw access to stored data.

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/UserDefaults.h"
#include "tools/StoreSupport.h"

namespace tavrin::tools::test {

class StoreTest : public tavrin::test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        unsetenv(kBenchSuiteVariable);
        platform::UserDefaults::resetStandard();
    }
    void TearDown() override {
        unsetenv(kBenchSuiteVariable);
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    static platform::UserDefaults& defaults() { return platform::UserDefaults::standard(); }
    static void storeText(const std::string& key, const std::string& text) {
        defaults().setData(key, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static std::string storedText(const std::string& key) {
        auto data = defaults().dataValue(key);
        return data ? std::string(data->begin(), data->end()) : std::string("<none>");
    }
    static void setBenchSuite() { setenv(kBenchSuiteVariable, "", 1); }
    // Re-reads the defaults file as a new process would.
    static void relaunch() { platform::UserDefaults::resetStandard(); }
};

}  // namespace tavrin::tools::test
