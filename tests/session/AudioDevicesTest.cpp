/*
 * Checks ParseAudioDevices on a table of raw outputs, each with a trace name and the expected
 * id/name pairs in order. Whitespace, extra members and escapes are tolerated, and unquoted ids
 * are read. Devices with empty ids are dropped, partly read devices in cut-off output are kept,
 * and text that is not a list yields no devices.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "session/AudioDevices.h"

namespace oru {
namespace {

struct Case {
    const char* name;
    std::string_view output;
    std::vector<AudioDevice> expected;
};

const Case kCases[] = {
    {"list in order",
     R"([{"id":"alsa_output.analog-stereo","name":"Built-in Audio"},{"id":"hdmi","name":"TV"}])",
     {{"alsa_output.analog-stereo", "Built-in Audio"}, {"hdmi", "TV"}}},
    {"blanks, line breaks and other members",
     "[\r\n  { \"id\" :\t\"a\", \"default\": true,\n    \"name\" : \"A\" }\r\n]\r\n",
     {{"a", "A"}}},
    {"a device without a name does not take the next one's",
     R"([{"id":"a"},{"id":"b","name":"B"}])",
     {{"a", ""}, {"b", "B"}}},
    {"\"id\" as a value is no device",
     R"([{"id":"x","name":"id"},{"id":"y","name":"Y"}])",
     {{"x", "id"}, {"y", "Y"}}},
    {"member names ending in id are no device",
     R"([{"guid":"g","deviceid":"d","id":"a","name":"A"}])",
     {{"a", "A"}}},
    {"escapes", R"([{"id":"a\"b\\c","name":"Line\nTwo"}])", {{"a\"b\\c", "Line\nTwo"}}},
    {"an unquoted id", R"([{"id":7,"name":"Seven"}])", {{"7", "Seven"}}},
    {"an empty id is left out",
     R"([{"id":"","name":"Ghost"},{"id":"z","name":"Z"}])",
     {{"z", "Z"}}},
    {"cut-off output keeps what was read",
     R"([{"id":"a","name":"A"},{"id":"b","name":"Spea)",
     {{"a", "A"}, {"b", "Spea"}}},
    {"no devices", "[]", {}},
    {"not a list", "audio backend unavailable\n", {}},
    {"empty output", "", {}},
};

// Each case runs under its own trace name, so a failure names the case.
TEST(AudioDevicesTest, ParseAudioDevices) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseAudioDevices(c.output), c.expected);
    }
}

}  // namespace
}  // namespace oru
