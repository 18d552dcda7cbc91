/*
 * Checks the built-in text table and its lookup. ExpectedKeys rebuilds the required key order: the
 * named key list first, then the numbered families with their gaps removed. The TextTable tests
 * compare rows, key lengths and columns against that order. The TextLookup fixture saves the
 * process-wide language preference and restores it on destruction. It also holds the locale
 * variables, so each preference and desktop language can be tried in turn. The last test covers
 * converting the stored language setting text to a preference and back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Text.h"
#include "app/TextTable.h"
#include "app/UiLanguage.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

// The keys every program of the family looks texts up by, in table order.
constexpr const char* kNamedKeys =
    "language msi_host_description msi_downgrade msi_prerequisite msi_comments msi_launch "
    "msi_cast_description msi_desktop_description msi_host_running msi_engine_running "
    "msi_desktop_running msi_shortcut_start msi_shortcut_start_desc msi_shortcut_desktop "
    "msi_shortcut_desktop_desc msi_startup msi_startup_desc receiver_pairing_error "
    "audio_host_error encoder_error speed_label measuring_speed gamepad_version "
    "gamepad_no_version gamepad_ready gamepad_missing gamepad_restart gamepad_unknown "
    "gamepad_no_info benchmark_video benchmark_audio benchmark_network unsupported automatic "
    "cancel close back connect_host enter_host_code available_devices search_again "
    "diagnostics diagnostic_help download_host same_network how_to download_app install_host "
    "also_available lifetime exit_question cancel_connection not_tested unreachable "
    "test_failed no_test_devices local_speed speed_failed diagnostics_subtitle "
    "remote_navigation remote_focus connection_recovery missing_devices_advice "
    "network_test_heading ready failed speed_test_hint speed_test network_settings advice "
    "network_advice speed_limited speed_fair speed_good speed_great share_android "
    "select_receiver_hint use_smooth keep_realtime help_start help_connect host_not_found "
    "check_pairing picture_sound fix_quality input_navigation share_from_android "
    "share_screen_video windows_diagnostics network_test receiver_test audio_analysis "
    "gamepad_setup hide_settings advanced_settings receiver_only mute_stream manual_receiver "
    "local_network_not_ready testing preparing test_receiver verified restart_driver "
    "restart_required gamepad_not_installed unavailable stop_before_uninstall "
    "missing_uninstaller waiting_admin area_active select_area receiver_starting "
    "receiver_error player_locked receiver_ready ready_receive searching_caps searching "
    "refresh connecting_caps busy_caps busy_player host_unready host_unready_tv "
    "steam_available steam_big steam_tv_desc projector projector_desc four_players "
    "four_players_desc your_controls your_controls_desc pc_anywhere pc_anywhere_desc "
    "one_network one_network_desc choose_device choose_device_desc help_guide help_topics "
    "help_remote help_tap help_privacy help_permissions contact_support email_support "
    "search_failed host_active stop_host stream_failed stream_missing stream_missing_desc "
    "device_busy cannot_connect try_again exit_desc exit_yes device cancel_yes "
    "continue_connecting receive_stream send_directly select_host_short select_host_long "
    "device_code search_results no_devices no_devices_desc diagnostics_short ip_missing "
    "tv_tagline tablet_tagline mobile_tagline mobile_work steam_mobile mobile_controls "
    "launch_choice found_busy found_ready found_devices invite_host request_host "
    "invite_accepted request_accepted host_busy_other host_busy_named pair_host "
    "pair_instructions still_connecting play_pc pc_mobile steam_mobile_desc start_from "
    "reachable controllers_found controller_detected about_version about_platforms "
    "about_integration about_features about_legal about_software about_privacy about_terms "
    "about_links about_copyright about_intro about_platform_body about_feature_body "
    "diagnostics_page require_connection_code require_connection_code_description "
    "stream_settings stream_resolution stream_apply stream_reset stream_slider_navigation "
    "stream_next_session stream_saved stream_invalid stream_unsupported stream_saved_label "
    "stream_network_warning stream_all_pcs stream_managed_tv hdr_on hdr_off av1_unavailable "
    "hdr_unavailable hdr_h264 advanced_save advanced_invalid advanced_unsaved "
    "settings_gamepad_touchpad settings_pip settings_pip_unavailable settings_gamepad_mouse "
    "settings_scroll_none settings_scroll_left settings_scroll_right "
    "settings_gamepad_presence settings_usb_gamepad settings_usb_override settings_pacing "
    "pacing_latency pacing_balanced pacing_limited pacing_smooth settings_refresh "
    "settings_hide_warnings settings_latency_message settings_network_unstable "
    "settings_latency_result settings_full_range settings_equalizer settings_audio "
    "settings_surround settings_surround_note settings_pc_audio settings_input "
    "settings_deadzone settings_flip settings_trackpad settings_mouse_extra "
    "settings_desktop_mouse settings_display settings_stretch settings_stats "
    "settings_capability_note settings_equalizer_note steam_app_id steam_launch_game "
    "steam_open_game steam_library steam_loading_games steam_no_games "
    "steam_library_unavailable steam_launch_started gamepad_backend gamepad_profile "
    "steam_audio_help steam_audio_install_steam steam_audio_install_failed "
    "gamepad_profile_requires_broker steam_audio_format_failed virtualhid_help "
    "virtualhid_setup host_ui_tagline host_ui_destination host_ui_ready_pc host_ui_source "
    "host_ui_find host_ui_manual host_ui_quality host_ui_start host_ui_stop host_ui_empty "
    "host_ui_ready host_ui_help_title host_ui_help_hint host_ui_diagnostics host_ui_code "
    "host_ui_wait host_ui_setup host_ui_audio host_ui_refresh host_ui_tools_hint "
    "host_ui_network_hint host_ui_receiver_hint host_ui_audio_hint host_ui_help "
    "host_ui_general host_ui_video host_ui_input host_ui_network host_ui_encoders "
    "host_ui_discard host_ui_actual_fps host_ui_streaming encoder_no_session "
    "encoder_streaming encoder_parameters encoder_auto_help active_devices selected_device "
    "landscape_code_hint offline landscape_audio landscape_response landscape_paired "
    "host_pairing host_pairing_instructions host_identity_changed host_identity_instructions "
    "trust_host_connect host_trust_failed device_identity_code receiver_identity_changed "
    "receiver_identity_instructions receiver_pairing_instructions receiver_identity_recovery "
    "trust_receiver receiver_identity_saved tv_code_instruction tv_select_pc "
    "receiver_verify_on_pc receiver_verify_retry accessory_play accessory_type "
    "accessory_point accessory_desktop accessory_gamepads_one accessory_gamepads_many "
    "accessory_keyboards_one accessory_keyboards_many accessory_mice_one accessory_mice_many "
    "accessory_connected device_trust_new device_trust_new_body device_trust_changed "
    "device_trust_changed_body device_trust_connect device_trust_revoke_title "
    "device_trust_revoke_body device_trust_revoke_confirm device_trust_revoked "
    "device_trust_revoke device_trust_devices ";

// Stands for the keys prefix+N, for N from first to last inclusive, leaving out every number
// listed in gaps.
struct Family {
    const char* prefix;
    int first;
    int last;
    std::vector<int> gaps;
};

// Families are listed in the order their rows follow the named keys in the table. For example,
// app_message_ spans 2 to 82, which is 81 numbers; dropping its 5 gaps leaves 76 keys.
const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {"android_", 1, 128, {}},
        {"app_message_", 2, 82, {3, 24, 40, 53, 54}},
        {"help_paragraph_", 1, 40, {26, 27, 28, 29, 30, 33, 36}},
        {"host_detail_", 1, 47, {}},
        {"host_message_", 2, 169, {106}},
        {"msi_", 1, 89, {}},
        {"windows_", 1, 58, {}},
    };
    return families;
}

// Splitting on whitespace means the list's trailing space adds no empty key. Each family then adds
// its numbers in ascending order.
std::vector<std::string> ExpectedKeys() {
    std::vector<std::string> keys;
    std::istringstream named(kNamedKeys);
    for (std::string key; named >> key;) {
        keys.push_back(key);
    }
    for (const auto& family : Families()) {
        for (int number = family.first; number <= family.last; ++number) {
            if (std::find(family.gaps.begin(), family.gaps.end(), number) == family.gaps.end()) {
                keys.push_back(family.prefix + std::to_string(number));
            }
        }
    }
    return keys;
}

// Restores the process-wide preference after a test changes it.
class TextLookup : public ::testing::Test {
  protected:
    // The destructor puts back the preference kept in saved_, so a changed preference does not
    // leak into later tests.
    void SetPreference(std::uint32_t preference) { ExchangeUiLanguage(preference); }
    // emplace destroys the previous ScopedEnv before building the new one, so each call replaces
    // the LANGUAGE value.
    void SetDesktopLanguage(const char* value) { lang_.emplace("LANGUAGE", value); }
    ~TextLookup() override { ExchangeUiLanguage(saved_); }

    // Read when the fixture is built, before the test body can change the preference.
    std::uint32_t saved_ = LoadUiLanguage();
    std::optional<test::ScopedEnv> lang_;
    // These are built with std::nullopt for LC_ALL, LC_MESSAGES and LANG. That leaves LANGUAGE,
    // set through lang_, as the variable the cases change.
    test::ScopedEnv lcAll_{"LC_ALL", std::nullopt};
    test::ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
    test::ScopedEnv langVar_{"LANG", std::nullopt};
};

TEST(TextTable, HoldsExactlyTheFamilyKeysInOrder) {
    const auto expected = ExpectedKeys();
    // The size check is fatal, so the row loop never indexes expected past its end.
    ASSERT_EQ(expected.size(), kTextTableSize);
    for (std::size_t row = 0; row < kTextTableSize; ++row) {
        // The check is fatal because comparing a null key with the expected string would read
        // through a null pointer.
        ASSERT_NE(TextTable[row].key, nullptr) << "row " << row;
        EXPECT_EQ(TextTable[row].key, expected[row]) << "row " << row;
    }
}

TEST(TextTable, RowsAreWellFormed) {
    // Keys must be 4 to 35 lowercase letters, digits or underscores. For example, "msi_1" passes,
    // while a 36-character key fails.
    const std::regex keyShape("[a-z0-9_]{4,35}");
    std::set<std::string> seen;
    int identical = 0;
    for (const TextEntry& entry : TextTable) {
        ASSERT_NE(entry.indonesian, nullptr) << entry.key;
        ASSERT_NE(entry.english, nullptr) << entry.key;
        EXPECT_TRUE(std::regex_match(entry.key, keyShape)) << entry.key;
        // insert returns false in .second when the key was already in the set, which marks a
        // duplicate.
        EXPECT_TRUE(seen.insert(entry.key).second) << "duplicate key " << entry.key;
        EXPECT_GT(std::strlen(entry.indonesian), 0U) << entry.key;
        EXPECT_GT(std::strlen(entry.english), 0U) << entry.key;
        identical += std::strcmp(entry.indonesian, entry.english) == 0 ? 1 : 0;
    }
    // Exactly 19 rows have the same text in both columns, such as host_ui_general with "General".
    // Translating one of them, or adding another such row, changes this count.
    EXPECT_EQ(identical, 19);
}

TEST(TextTable, KeyLengthsMatchTheKeys) {
    for (std::size_t row = 0; row < kTextTableSize; ++row) {
        // TextKeyLengths is indexed like TextTable and must hold the strlen of each row's key.
        EXPECT_EQ(TextKeyLengths[row], std::strlen(TextTable[row].key)) << TextTable[row].key;
    }
}

TEST_F(TextLookup, UnknownEmptyAndCaseDifferingKeysGiveEmptyText) {
    // Each of these misses: a wrong case, a trailing space, a truncated key, the gap
    // host_message_106, android_0 below its family's first number, and windows_59 above its last.
    for (const char* key : {"", "no_such_key", "Language", "LANGUAGE", "language ", "languag",
                            "host_message_106", "android_0", "windows_59"}) {
        SCOPED_TRACE(key);
        const char* text = Text(key);
        // A miss must yield a non-null empty string, not nullptr.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
}

TEST_F(TextLookup, KeyIsComparedByLengthNotByPrefix) {
    SetPreference(kUiLanguageEnglish);
    // "host_message_1" is a prefix of rows that exist but is not a row itself.
    EXPECT_STREQ(Text("host_message_1"), "");
    // The view covers only the 8 characters of "language", so Text must use the view's length
    // rather than read to a NUL.
    EXPECT_STREQ(Text(std::string_view("languageXYZ", 8)), "Language");
}

TEST_F(TextLookup, PreferenceChoosesTheColumn) {
    struct Case {
        std::uint32_t preference;
        const char* desktop;
        const char* expected;
    } cases[] = {
        {kUiLanguageAuto, "id_ID.UTF-8", "Tutup"},
        {kUiLanguageAuto, "en_US.UTF-8", "Close"},
        {kUiLanguageAuto, "de_DE.UTF-8", "Close"},
        {kUiLanguageIndonesian, "en_US.UTF-8", "Tutup"},
        {kUiLanguageEnglish, "id_ID.UTF-8", "Close"},
        {7, "id_ID.UTF-8", "Close"},
    };
    // Under automatic, id_ID gives Indonesian, and en_US and de_DE give English. An explicit
    // preference overrides the desktop, and the unknown preference 7 gives English.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.preference) + " " + c.desktop);
        SetPreference(c.preference);
        SetDesktopLanguage(c.desktop);
        EXPECT_STREQ(Text("close"), c.expected);
        // IsIndonesianUi must agree with the column chosen: true exactly when the text is Tutup.
        EXPECT_EQ(IsIndonesianUi(), std::string_view(c.expected) == "Tutup");
    }
}

TEST_F(TextLookup, AutomaticFollowsTheDesktopAtEveryLookup) {
    // The preference stays automatic while LANGUAGE changes between lookups, so each Text call
    // reads the desktop language afresh.
    SetPreference(kUiLanguageAuto);
    SetDesktopLanguage("id");
    EXPECT_STREQ(Text("advanced_save"), "Simpan");
    SetDesktopLanguage("en");
    EXPECT_STREQ(Text("advanced_save"), "Save");
}

TEST_F(TextLookup, QuotedRowsAreVerbatim) {
    struct Row {
        const char* key;
        const char* indonesian;
        const char* english;
    } rows[] = {
        {"language", "Bahasa", "Language"},
        {"automatic", "Otomatis", "Automatic"},
        {"hdr_on", "Aktif", "On"},
        {"hdr_off", "Nonaktif", "Off"},
        {"advanced_invalid", "Nilai pengaturan tidak valid.", "Invalid settings value."},
        {"stream_next_session", "Perubahan berlaku pada sesi berikutnya.",
         "Changes apply to the next session."},
        {"windows_19", "Perangkat audio PC", "PC audio device"},
        {"windows_20", "Default Windows (otomatis)", "Windows default (automatic)"},
        {"mute_stream", "Mute audio stream ke receiver", "Mute audio stream to receiver"},
        {"waiting_admin", "Menunggu persetujuan administrator Windows...",
         "Waiting for Windows administrator approval..."},
        {"restart_required", "RESTART DIPERLUKAN", "RESTART REQUIRED"},
        {"host_message_72", "Instalasi gamepad selesai.", "Gamepad installation complete."},
        {"host_message_73", "Instalasi gamepad gagal (kode ", "Gamepad installation failed (code "},
        {"host_ui_general", "General", "General"},
    };
    // Each row is checked under both explicit preferences. Trailing spaces, such as the one after
    // "(kode ", are part of the expected text.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        SetPreference(kUiLanguageIndonesian);
        EXPECT_STREQ(Text(row.key), row.indonesian);
        SetPreference(kUiLanguageEnglish);
        EXPECT_STREQ(Text(row.key), row.english);
    }
    SetPreference(kUiLanguageEnglish);
    // These rows are checked in English only, including the trailing colon and space of
    // host_message_74 and the middle dot in host_message_18.
    EXPECT_STREQ(Text("host_message_74"), "Host operation failed: ");
    EXPECT_STREQ(Text("host_message_75"), "Host operation failed without details");
    EXPECT_STREQ(Text("host_message_18"), "Native ORU Engine active · port 48300");
    EXPECT_STREQ(Text("host_ui_ready"), "Host ready");
}

TEST(UiLanguageSetting, OnlyExactCodesSelectALanguage) {
    struct Case {
        const char* setting;
        std::uint32_t preference;
    } cases[] = {{"id", kUiLanguageIndonesian}, {"en", kUiLanguageEnglish},
                 {"auto", kUiLanguageAuto},     {"ID", kUiLanguageAuto},
                 {"EN", kUiLanguageAuto},       {"", kUiLanguageAuto},
                 {"id ", kUiLanguageAuto},      {"english", kUiLanguageAuto}};
    for (const auto& c : cases) {
        // Only the exact lowercase "id" and "en" pick a language. Other case, padding, an empty
        // string and full names all become automatic.
        EXPECT_EQ(UiLanguageFromSetting(c.setting), c.preference) << '"' << c.setting << '"';
    }
    EXPECT_EQ(UiLanguageSetting(kUiLanguageAuto), "auto");
    EXPECT_EQ(UiLanguageSetting(kUiLanguageIndonesian), "id");
    EXPECT_EQ(UiLanguageSetting(kUiLanguageEnglish), "en");
    // An unknown preference number maps back to the setting text "auto".
    EXPECT_EQ(UiLanguageSetting(9), "auto");
}

}  // namespace
}  // namespace oru
