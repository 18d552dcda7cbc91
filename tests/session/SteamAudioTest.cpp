/*
 * These tests run SteamAudio against a private sound server started for each fixture, with a
 * registry kept in a SQLite file under that server's config folder. SteamAudio reaches the server
 * only through InterruptedServer, which forwards each request to the real connection but can run
 * an action, usually stopping the server, just before a chosen request. This lets a test cut the
 * server at a set point inside a multi-step operation. RouteValue reads back the route record
 * under kSteamAudioRouteKey to check what was saved before the default output changed, and when it
 * is deleted. The last two tests check the connection's failure text and its timeout directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/AudioServer.h"
#include "platform/Registry.h"
#include "session/SteamAudio.h"
#include "tests/support/PrivateSoundServer.h"

namespace oru {
namespace {

using platform::AudioSampleSpec;
using platform::AudioServer;
using platform::AudioSink;

// Hands every request on to the real connection; a test can have something happen (the
// server vanish) just before the nth request from now.
class InterruptedServer final : public AudioServer {
  public:
    // Keeps only a reference, so the real server must outlive this object; the fixture declares
    // server_ before interrupted_ for that reason.
    explicit InterruptedServer(AudioServer& real) : real_(real) {}

    // Counting restarts at zero, so a request of 1 means the next request made. The action stays
    // stored, but because the counter keeps rising past at_, it fires only once per Before call.
    void Before(int request, std::function<void()> action) {
        requests_ = 0;
        at_ = request;
        action_ = std::move(action);
    }

    // The comma operator runs Next first, so an armed action such as stopping the server happens
    // before the real request is sent.
    std::string DefaultSink() override { return Next(), real_.DefaultSink(); }
    std::vector<AudioSink> Sinks() override { return Next(), real_.Sinks(); }
    void SetDefaultSink(std::string_view name) override { Next(), real_.SetDefaultSink(name); }
    bool SinkMuted(std::string_view name) override { return Next(), real_.SinkMuted(name); }
    void SetSinkMuted(std::string_view name, bool muted) override {
        Next(), real_.SetSinkMuted(name, muted);
    }
    std::uint32_t LoadNullSink(std::string_view name, std::string_view description,
                               const AudioSampleSpec& spec) override {
        return Next(), real_.LoadNullSink(name, description, spec);
    }
    void UnloadModule(std::uint32_t module) override { Next(), real_.UnloadModule(module); }

  private:
    void Next() {
        // With no action set, the && short-circuits and requests are not counted at all.
        if (action_ && ++requests_ == at_) {
            action_();
        }
    }
    AudioServer& real_;
    int requests_ = 0;
    int at_ = 0;
    std::function<void()> action_;
};

class SteamAudioTest : public ::testing::Test {
  protected:
    // Members are built in declaration order: sound_ first, so its folders exist for the registry
    // path, then server_ opened before interrupted_ wraps it, and audio_ last.
    SteamAudioTest()
        : registry_(sound_.folders().config() / "HKCU.sqlite3"),
          settings_(registry_),
          server_(platform::OpenAudioServer()),
          interrupted_(*server_),
          audio_(settings_, interrupted_) {}

    // Returns "(missing)" when the value cannot be read; otherwise it keeps the first byte of each
    // two-byte unit and stops at the end of the data or at a unit whose first byte is zero.
    std::string RouteValue(std::string_view name) {
        platform::RegValue value;
        if (registry_.QueryValue(kSteamAudioRouteKey, name, value) != platform::kRegSuccess) {
            return "(missing)";
        }
        std::string text;
        // The i + 1 bound skips a trailing odd byte, so only complete two-byte units are read.
        for (std::size_t i = 0; i + 1 < value.data.size() && value.data[i] != 0; i += 2) {
            text.push_back(static_cast<char>(value.data[i]));
        }
        return text;
    }
    bool RouteRecorded() { return registry_.KeyExists(kSteamAudioRouteKey); }

    void InstallSpeakers() {
        ASSERT_EQ(audio_.InstallSteamSpeakers(), kInstallDone);
        ASSERT_EQ(audio_.FindSteamSpeakers(), kSteamSpeakersSink);
    }

    test::PrivateSoundServer sound_;
    platform::Registry registry_;
    SettingsStore settings_;
    std::unique_ptr<AudioServer> server_;
    InterruptedServer interrupted_;
    SteamAudio audio_;
};

TEST_F(SteamAudioTest, InstallingLoadsTheSpeakersOnceAndKeepsTheDefaultOutput) {
    InstallSpeakers();
    EXPECT_EQ(sound_.DescriptionOf(std::string(kSteamSpeakersSink)), kSteamSpeakersName);
    EXPECT_EQ(sound_.SpecOf(std::string(kSteamSpeakersSink)), "s16le 2ch 48000Hz");
    // Installing does not change the default output.
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");

    const std::string module = sound_.ModuleOf(std::string(kSteamSpeakersSink));
    EXPECT_EQ(audio_.InstallSteamSpeakers(), kInstallDone);
    // A second install reports done and reuses the existing module rather than loading another.
    EXPECT_EQ(sound_.ModuleOf(std::string(kSteamSpeakersSink)), module);
}

TEST_F(SteamAudioTest, ARouteRecordsTheDefaultBeforeChangingItAndRestoringDeletesTheRecord) {
    InstallSpeakers();
    audio_.ApplySteamRoute(kSteamSpeakersSink);
    EXPECT_EQ(sound_.DefaultSink(), kSteamSpeakersSink);
    // The record holds the target sink, and roles "0", "1" and "2" each hold the default that was
    // in place before the route.
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink);
    for (const char* role : {"0", "1", "2"}) {
        EXPECT_EQ(RouteValue(role), "Speakers") << role;
    }

    audio_.RestoreSteamRoute();
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
    EXPECT_FALSE(RouteRecorded());
}

TEST_F(SteamAudioTest, ADefaultTheUserChoseDuringTheStreamIsKept) {
    InstallSpeakers();
    audio_.ApplySteamRoute(kSteamSpeakersSink);
    // The user changes the default after the route is applied.
    ASSERT_TRUE(sound_.Pactl({"set-default-sink", "Headphones"}));

    audio_.RestoreSteamRoute();
    EXPECT_EQ(sound_.DefaultSink(), "Headphones");
    EXPECT_FALSE(RouteRecorded());
}

TEST_F(SteamAudioTest, ARouteThatCouldNotBeUndoneRefusesTheNextOne) {
    InstallSpeakers();
    audio_.ApplySteamRoute(kSteamSpeakersSink);
    // The saved output disappears: nothing can be put back.
    ASSERT_TRUE(sound_.Pactl({"unload-module", sound_.ModuleOf("Speakers")}));

    // Restore does not throw here; it leaves the whole record in place.
    audio_.RestoreSteamRoute();
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink);
    EXPECT_EQ(RouteValue("0"), "Speakers");

    // While an old record is still pending, a new route is refused, so the current default, the
    // speakers, is never saved over the real previous output.
    EXPECT_EQ(test::FailureOf([&] { audio_.ApplySteamRoute(kSteamSpeakersSink); }),
              kPreviousOutputNotRestored);
    // The speakers were not saved as the "previous" output.
    EXPECT_EQ(RouteValue("0"), "Speakers");
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink);
}

TEST_F(SteamAudioTest, AServerThatVanishesMidRouteKeepsTheRecordUntilARestoreCanWork) {
    InstallSpeakers();
    // Gone before the default is read: nothing is recorded.
    interrupted_.Before(1, [this] { sound_.Stop(); });
    EXPECT_EQ(test::FailureOf([&] { audio_.ApplySteamRoute(kSteamSpeakersSink); }),
              kSteamSpeakersUnavailable);
    EXPECT_FALSE(RouteRecorded());

    sound_.Start();
    InstallSpeakers();
    // Gone after the record, before the default changes.
    interrupted_.Before(2, [this] { sound_.Stop(); });
    EXPECT_EQ(test::FailureOf([&] { audio_.ApplySteamRoute(kSteamSpeakersSink); }),
              kCannotRouteToSteamSpeakers);
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink);
    EXPECT_EQ(RouteValue("0"), "Speakers");

    // Restoring with no server keeps the record so a later restore can still use it.
    audio_.RestoreSteamRoute();
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink) << "no server: the record stays";

    // A new server has its own default again; the record is done with.
    sound_.Start();
    audio_.RestoreSteamRoute();
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
    EXPECT_FALSE(RouteRecorded());
}

TEST_F(SteamAudioTest, TheSpeakersTakeOnlyTheSurroundLayoutsOfAStream) {
    InstallSpeakers();
    const std::string sink(kSteamSpeakersSink);
    struct Case {
        int channels;
        bool accepted;
        const char* spec;
        const char* map;
    };
    // Only 6, 8 and 2 channels are accepted, each with the channel map shown; 4, 0 and 7 are
    // refused.
    const Case cases[] = {
        {6, true, "s16le 6ch 48000Hz",
         "front-left,front-right,front-center,lfe,rear-left,rear-right"},
        {8, true, "s16le 8ch 48000Hz",
         "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"},
        {2, true, "s16le 2ch 48000Hz", "front-left,front-right"},
        {4, false, nullptr, nullptr},
        {0, false, nullptr, nullptr},
        {7, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The module is read before each call, because accepted formats may replace it and refused
        // ones must leave it as it was.
        const std::string module = sound_.ModuleOf(sink);
        EXPECT_EQ(audio_.SetSteamSpeakersFormat(c.channels), c.accepted) << c.channels;
        if (c.accepted) {
            EXPECT_EQ(sound_.SpecOf(sink), c.spec) << c.channels;
            EXPECT_EQ(sound_.ChannelMapOf(sink), c.map) << c.channels;
            // The description survives a format change.
            EXPECT_EQ(sound_.DescriptionOf(sink), kSteamSpeakersName);
        } else {
            EXPECT_EQ(sound_.ModuleOf(sink), module) << c.channels << " touched the speakers";
        }
    }
}

TEST_F(SteamAudioTest, WithoutSpeakersOrServerNoFormatIsSet) {
    // Fails before any speakers are installed; after the server stops, lookup returns an empty
    // name and install reports kInstallNoServer instead of throwing.
    EXPECT_FALSE(audio_.SetSteamSpeakersFormat(6));
    sound_.Stop();
    EXPECT_FALSE(audio_.SetSteamSpeakersFormat(2));
    EXPECT_EQ(audio_.FindSteamSpeakers(), "");
    EXPECT_EQ(audio_.InstallSteamSpeakers(), kInstallNoServer);
}

TEST_F(SteamAudioTest, ASinkWithAHugeDescriptionIsFoundAndKeepsItsDescription) {
    // 64 KB of description, with the characters the server's argument parser escapes.
    const std::string description =
        std::string(64000, 'x') + " \"quoted\" it's back\\slash " + std::string(kSteamSpeakersName);
    // Loaded through server_ directly, so these requests bypass the counting wrapper; the sink is
    // called "big", and only its description ends with kSteamSpeakersName.
    server_->LoadNullSink("big", description, {});
    EXPECT_EQ(audio_.FindSteamSpeakers(), "big");

    ASSERT_TRUE(audio_.SetSteamSpeakersFormat(6));
    std::string found;
    for (const AudioSink& sink : server_->Sinks()) {
        if (sink.name == "big") {
            found = sink.description;
            ASSERT_TRUE(sink.spec);
            EXPECT_EQ(sink.spec->channels, 6u);
        }
    }
    // The description comes back byte for byte after the format change, quotes, apostrophe and
    // backslash included.
    EXPECT_EQ(found, description);

    audio_.ApplySteamRoute("big");
    audio_.RestoreSteamRoute();
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
}

TEST_F(SteamAudioTest, TheCapturedOutputFollowsTheSettings) {
    // With no setting the result is "default"; the SteamAudio flag only takes effect once the
    // speakers exist, and an argument of true returns the configured device even then.
    EXPECT_EQ(audio_.EffectiveAudioDeviceId(false), "default");
    settings_.WriteString("AudioDeviceId", "Headphones");
    EXPECT_EQ(audio_.EffectiveAudioDeviceId(false), "Headphones");
    settings_.WriteDword("SteamAudio", 1);
    EXPECT_EQ(audio_.EffectiveAudioDeviceId(false), "Headphones") << "no speakers yet";
    InstallSpeakers();
    EXPECT_EQ(audio_.EffectiveAudioDeviceId(false), kSteamSpeakersSink);
    EXPECT_EQ(audio_.EffectiveAudioDeviceId(true), "Headphones");
}

TEST_F(SteamAudioTest, WithoutSteamAudioTheCapturedOutputIsMutedWhileStreaming) {
    struct Case {
        const char* device;
        const char* muted;
        bool mutedBefore;
    };
    // With "default", the output muted is the server's current default sink, "Speakers".
    const Case cases[] = {
        {"default", "Speakers", false},
        {"default", "Speakers", true},
        {"Headphones", "Headphones", false},
    };
    for (const Case& c : cases) {
        settings_.WriteString("AudioDeviceId", c.device);
        // Sets the mute state that must come back once the stream leaves streaming.
        ASSERT_TRUE(sound_.Pactl({"set-sink-mute", c.muted, c.mutedBefore ? "1" : "0"}));
        audio_.SetStreamFlags(false, false);

        audio_.UpdateStreamAudio("ready", true);
        EXPECT_EQ(sound_.Muted(c.muted), c.mutedBefore) << c.device;
        audio_.UpdateStreamAudio("streaming", true);
        EXPECT_TRUE(sound_.Muted(c.muted)) << c.device;
        EXPECT_TRUE(audio_.LocalOutputMuted());
        // A repeated streaming poll must not re-save the now-muted state; otherwise the
        // "reconnecting" poll could not restore an output that was unmuted before.
        audio_.UpdateStreamAudio("streaming", true);
        audio_.UpdateStreamAudio("reconnecting", true);
        EXPECT_EQ(sound_.Muted(c.muted), c.mutedBefore) << c.device;
        EXPECT_FALSE(audio_.LocalOutputMuted());
    }
    // At least one of the two outputs ends up unmuted.
    EXPECT_FALSE(sound_.Muted("Headphones") && sound_.Muted("Speakers"));
}

TEST_F(SteamAudioTest, MutingEndsWithTheStreamAndNeverWhenTheSoundPlaysOnThePc) {
    audio_.SetStreamFlags(false, false);
    audio_.UpdateStreamAudio("streaming", true);
    ASSERT_TRUE(sound_.Muted("Speakers"));
    // The user picks another default meanwhile: the muted output is the one unmuted.
    ASSERT_TRUE(sound_.Pactl({"set-default-sink", "Headphones"}));
    // The output muted at the start is the one unmuted, not the new default.
    audio_.EndStreamAudio();
    EXPECT_FALSE(sound_.Muted("Speakers"));

    // With the second flag set nothing is muted, and when the engine is reported as not running
    // nothing is muted either.
    audio_.SetStreamFlags(false, true);
    audio_.UpdateStreamAudio("streaming", true);
    EXPECT_FALSE(sound_.Muted("Headphones"));
    audio_.SetStreamFlags(false, false);
    audio_.UpdateStreamAudio("streaming", false);
    EXPECT_FALSE(sound_.Muted("Headphones")) << "the engine no longer runs";
}

TEST_F(SteamAudioTest, WithSteamAudioTheStreamIsRoutedToTheSpeakersAndBack) {
    settings_.WriteDword("SteamAudio", 1);
    InstallSpeakers();
    audio_.SetStreamFlags(true, false);
    // An empty optional means no failure; a repeated poll while already routed also reports none.
    EXPECT_EQ(audio_.UpdateStreamAudio("streaming", true), std::nullopt);
    EXPECT_EQ(sound_.DefaultSink(), kSteamSpeakersSink);
    EXPECT_FALSE(sound_.Muted(std::string(kSteamSpeakersSink)));
    EXPECT_EQ(audio_.UpdateStreamAudio("streaming", true), std::nullopt);

    // Leaving streaming restores the saved default and deletes the record.
    audio_.UpdateStreamAudio("stopped", true);
    EXPECT_EQ(sound_.DefaultSink(), "Speakers");
    EXPECT_FALSE(RouteRecorded());
}

TEST_F(SteamAudioTest, ARouteTheStreamCannotMakeIsReportedAndTheRecordKept) {
    settings_.WriteDword("SteamAudio", 1);
    InstallSpeakers();
    audio_.SetStreamFlags(true, false);
    // The poll finds the speakers (1), reads the default (2), and the server is gone before
    // the default changes (3).
    interrupted_.Before(3, [this] { sound_.Stop(); });
    // The failure text is returned rather than thrown, and the record written before the failure
    // stays.
    EXPECT_EQ(audio_.UpdateStreamAudio("streaming", true),
              std::optional<std::string>(kCannotRouteToSteamSpeakers));
    EXPECT_EQ(RouteValue("Target"), kSteamSpeakersSink);
    EXPECT_EQ(RouteValue("0"), "Speakers");
    // Polls without a server change nothing and lose nothing.
    EXPECT_EQ(audio_.UpdateStreamAudio("streaming", true), std::nullopt);
    // Ending the stream without a server keeps the record as well.
    audio_.EndStreamAudio();
    EXPECT_EQ(RouteValue("0"), "Speakers");
}

TEST(AudioServerTest, NoServerGivesAClearText) {
    test::UserFolders folders;
    // Points the connection at a socket path that does not exist, so the first request fails with
    // the connection error text.
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (folders.root() / "none").string());
    const auto audio = platform::OpenAudioServer();
    const std::string failure = test::FailureOf([&] { audio->DefaultSink(); });
    EXPECT_EQ(failure, "Sound server unavailable: Connection refused");
}

TEST(AudioServerTest, AServerThatStopsAnsweringTimesOutAndIsReachedAgainAfterwards) {
    test::PrivateSoundServer sound;
    // Uses a 300 ms timeout, so a frozen server fails the request instead of blocking it.
    const auto audio = platform::OpenAudioServer(std::chrono::milliseconds(300));
    ASSERT_EQ(audio->DefaultSink(), "Speakers");
    sound.Freeze(true);
    EXPECT_EQ(test::FailureOf([&] { audio->Sinks(); }), "Sound server did not answer in time");
    sound.Freeze(false);
    // The same connection object works again once the server answers, both for reads and for
    // changing the default.
    EXPECT_EQ(audio->DefaultSink(), "Speakers");
    audio->SetDefaultSink("Headphones");
    EXPECT_EQ(sound.DefaultSink(), "Headphones");
}

}  // namespace
}  // namespace oru
