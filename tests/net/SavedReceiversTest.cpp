#include <gtest/gtest.h>

#include "app/SettingsStore.h"
#include "base/HashSuffix.h"
#include "net/SavedReceivers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using Receivers = std::vector<SavedReceiver>;

TEST(SavedReceiversFormat, LinesParseAsStored) {
    struct Case {
        const char* name;
        std::string_view text;
        Receivers expected;
    };
    const Case cases[] = {
        {"three fields", "TV\t10.0.0.2\tdev-1", {{"TV", "10.0.0.2", "dev-1"}}},
        {"one tab: no device id", "TV\t10.0.0.2", {{"TV", "10.0.0.2", ""}}},
        {"no tab: skipped", "10.0.0.2\nTV\t10.0.0.3\t", {{"TV", "10.0.0.3", ""}}},
        {"carriage returns dropped",
         "A\t10.0.0.2\tx\r\nB\t10.0.0.3\ty\r",
         {{"A", "10.0.0.2", "x"}, {"B", "10.0.0.3", "y"}}},
        {"a tab in the device id stays in it", "A\t10.0.0.2\tx\ty", {{"A", "10.0.0.2", "x\ty"}}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseSavedReceivers(c.text), c.expected);
    }
}

TEST(SavedReceiversFormat, FieldsAreCleanedAndEmptyAddressesLeftOut) {
    const Receivers receivers = {{"Living\troom\nTV", "10.0.0.2", "dev\r1"},
                                 {"No address", "", "dev-2"},
                                 {"", "10.0.0.3", ""}};
    const std::string text = FormatSavedReceivers(receivers);
    EXPECT_EQ(text, "Living room TV\t10.0.0.2\tdev 1\n\t10.0.0.3\t");
    EXPECT_EQ(ParseSavedReceivers(text),
              (Receivers{{"Living room TV", "10.0.0.2", "dev 1"}, {"", "10.0.0.3", ""}}));
}

TEST(SavedReceiversFormat, RowsShowNameAndAddress) {
    EXPECT_EQ(ReceiverRowText({"TV", "10.0.0.2", ""}), "TV  \xC2\xB7  10.0.0.2");
    EXPECT_EQ(ReceiverRowText({"", "10.0.0.2", "dev"}), "10.0.0.2");
}

class ReceiverListTest : public ::testing::Test {
  protected:
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    ReceiverList list_{settings_};
};

TEST_F(ReceiverListTest, SeventeenthReceiverEvictsTheOldestAndTheSelectionStays) {
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(list_.AddOrUpdate({"", "10.0.0." + std::to_string(i + 1), ""}), i);
    }
    list_.SelectAddress("10.0.0.5");
    EXPECT_EQ(list_.AddOrUpdate({"New", "10.0.1.1", ""}), 15);
    ASSERT_EQ(list_.receivers().size(), 16u);
    EXPECT_EQ(list_.receivers().front().address, "10.0.0.2");
    ASSERT_NE(list_.Selected(), nullptr);
    EXPECT_EQ(list_.Selected()->address, "10.0.0.5");
}

TEST_F(ReceiverListTest, MatchingByDeviceIdOrAddressUpdatesInPlace) {
    EXPECT_EQ(list_.AddOrUpdate({"Living room", "10.0.0.2", "dev-1"}), 0);
    EXPECT_EQ(list_.AddOrUpdate({"", "10.0.0.3", ""}), 1);
    // The same device at a new address keeps its name.
    EXPECT_EQ(list_.AddOrUpdate({"", "10.0.0.9", "dev-1"}), 0);
    // A known address learns its name and device.
    EXPECT_EQ(list_.AddOrUpdate({"Kitchen", "10.0.0.3", "dev-2"}), 1);
    EXPECT_EQ(list_.receivers(),
              (Receivers{{"Living room", "10.0.0.9", "dev-1"}, {"Kitchen", "10.0.0.3", "dev-2"}}));
    EXPECT_EQ(list_.AddOrUpdate({"Nowhere", "", "dev-3"}), -1);
    // The device identifier is remembered for the address, for the control client.
    EXPECT_EQ(settings_.ReadString("ReceiverIdentity" + HashSuffix("10.0.0.9"), ""), "dev-1");
}

TEST_F(ReceiverListTest, LoadSaveRoundTripWithTheSelectedAddress) {
    settings_.WriteString("SavedReceivers", "TV\t10.0.0.2\tdev-1\nBox\t10.0.0.3");
    list_.Load("10.0.0.7");
    EXPECT_EQ(list_.Rows(), (std::vector<std::string>{"TV  \xC2\xB7  10.0.0.2",
                                                      "Box  \xC2\xB7  10.0.0.3", "10.0.0.7"}));
    EXPECT_EQ(list_.selected(), 2);
    list_.Save();
    EXPECT_EQ(settings_.ReadString("SavedReceivers", ""),
              "TV\t10.0.0.2\tdev-1\nBox\t10.0.0.3\t\n\t10.0.0.7\t");
}

TEST_F(ReceiverListTest, PairedCodesAreKeptPerReceiver) {
    // Two receivers of the same name: the key is the device id, or the address without one.
    list_.AddOrUpdate({"TV", "10.0.0.2", "dev-1"});
    list_.AddOrUpdate({"TV", "10.0.0.3", ""});
    list_.Select(0);
    list_.SavePairedCode("K7M2");
    list_.SavePairedCode("K7M");  // not a whole code: ignored
    list_.Select(1);
    EXPECT_EQ(list_.PairedCode(), "");
    list_.SavePairedCode("B8SY");
    list_.Select(0);
    EXPECT_EQ(list_.PairedCode(), "K7M2");
    EXPECT_EQ(ReadPairedCode(settings_, "dev-1"), "K7M2");
    EXPECT_EQ(settings_.ReadString("PairedCode" + HashSuffix("address:10.0.0.3"), ""), "B8SY");
}

}  // namespace
}  // namespace oru
