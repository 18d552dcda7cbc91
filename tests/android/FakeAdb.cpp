/*
 * Builds a throwaway app directory whose "scrcpy/adb" is a symlink to the fake adb client, and
 * points that client at a JSON scenario file through the ORU_FAKE_ADB_SCENARIO variable. The
 * constructor lays out the directories and writes a default scenario. SetScenario rewrites the
 * file and sets the variable again. Invocations reads back the log file named in the scenario, one
 * line per invocation with tab-separated arguments. JsonText quotes strings for the scenario text.
 */
#include "tests/android/FakeAdb.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace oru::test {

FakeAdb::FakeAdb()
    : app_(dir_.path() / "app"),
      adb_(app_ / "scrcpy" / "adb"),
      storage_(dir_.path() / "device"),
      scenario_(dir_.path() / "scenario.json"),
      log_(dir_.path() / "invocations.log") {
    // The symlink below can only be made once "scrcpy" exists.
    std::filesystem::create_directories(adb_.parent_path());
    std::filesystem::create_directories(storage_);
    std::filesystem::create_symlink(ORU_FAKE_ADB, adb_);
    SetScenario("");
}

void FakeAdb::SetScenario(std::string_view members) {
    std::string json =
        "{\"storage\": " + JsonText(storage_.string()) + ", \"log\": " + JsonText(log_.string());
    if (!members.empty()) {
        json += ", ";
        json += members;
    }
    json += "}";
    WriteFileText(scenario_, json);
    // The previous ScopedEnv is destroyed before the new one is made, so at most one of them holds
    // the variable.
    env_.reset();
    env_.emplace("ORU_FAKE_ADB_SCENARIO", scenario_.string());
}

std::vector<std::vector<std::string>> FakeAdb::Invocations() const {
    std::vector<std::vector<std::string>> invocations;
    std::ifstream log(log_);
    std::string line;
    // A log that does not exist yet opens as a failed stream and gives an empty list.
    while (std::getline(log, line)) {
        std::vector<std::string> arguments;
        std::istringstream fields(line);
        std::string field;
        // An empty line gives an invocation with no arguments, and a trailing tab adds no empty
        // field.
        while (std::getline(fields, field, '\t')) {
            arguments.push_back(field);
        }
        invocations.push_back(std::move(arguments));
    }
    return invocations;
}

std::string JsonText(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

}  // namespace oru::test
