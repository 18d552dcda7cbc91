#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace oru::test {

// An app directory whose "scrcpy/adb" is the fake adb client of tools/fake-adb, steered by a
// scenario this object writes. The device's storage and a log of every invocation live in
// the same temporary directory.
class FakeAdb {
  public:
    FakeAdb();

    const std::filesystem::path& appDirectory() const { return app_; }
    const std::filesystem::path& adbPath() const { return adb_; }
    const std::filesystem::path& storage() const { return storage_; }

    // Sets the scenario: `members` are the members of a JSON object (without braces); the
    // storage and the log are added.
    void SetScenario(std::string_view members);

    // The arguments of every invocation so far, in order.
    std::vector<std::vector<std::string>> Invocations() const;

  private:
    TempDir dir_;
    std::filesystem::path app_;
    std::filesystem::path adb_;
    std::filesystem::path storage_;
    std::filesystem::path scenario_;
    std::filesystem::path log_;
    std::optional<ScopedEnv> env_;
};

// `text` as a JSON string literal.
std::string JsonText(std::string_view text);

}  // namespace oru::test
