/*
 * Provides the shared setup for the screen tests. Before any test runs, a global gtest environment
 * points fontconfig at a private configuration. Pictures wraps the embedded resource lookup so it
 * can drop pictures or shorten the logo. ScreenTest builds a ShellRuntime and a HostUi whose
 * command sink records every (id, code) pair and forwards code-box edits back to the screen. The
 * fixture switches to English on construction, and on destruction restores the previous language
 * after destroying the UI and then the runtime.
 */
#include "tests/screens/ScreenFixture.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "app/UiLanguage.h"
#include "resources/Resources.h"

namespace oru::screens::test {
namespace {

// Texts must be measured and drawn the same on every machine that runs the tests: only the
// DejaVu fonts that the dependency script installs are visible to fontconfig here, and the
// product's families all mean DejaVu Sans.
class FontEnvironment : public ::testing::Environment {
  public:
    // Runs once before the tests. The file is written into folder_, which lives as long as the
    // environment, and it names one font folder, a cache folder inside the temporary folder, and
    // the aliases.
    void SetUp() override {
        const std::filesystem::path config = folder_.path() / "fonts.conf";
        std::string aliases;
        // Each family gets its own alias element preferring DejaVu Sans, so three alias lines end
        // up in the file.
        for (const char* family : {"Outfit", "Manrope", "sans-serif"}) {
            aliases += std::string("  <alias><family>") + family +
                       "</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
        }
        oru::test::WriteFileText(config,
                                 "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                                 "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                                 "  <cachedir>" +
                                     (folder_.path() / "cache").string() + "</cachedir>\n" +
                                     aliases + "</fontconfig>\n");
        ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
    }

  private:
    oru::test::TempDir folder_;
};

// The call registers the environment during static initialization, and gtest then owns the object.
// The constant exists only so the call runs.
[[maybe_unused]] ::testing::Environment* const kFonts =
    ::testing::AddGlobalTestEnvironment(new FontEnvironment);

}  // namespace

void PrintTo(const Reported& command, std::ostream* out) {
    *out << "(" << command.id << ", " << command.code << ")";
}

ResourceLookup Pictures(std::set<std::string> missing, std::optional<std::size_t> logoBytes) {
    return [missing = std::move(missing),
            logoBytes](std::string_view name) -> std::optional<std::span<const std::uint8_t>> {
        // The set holds std::string with the default comparator, which has no string_view lookup,
        // so the name is converted first.
        if (missing.contains(std::string(name))) {
            return std::nullopt;
        }
        auto found = resources::Find(name);
        // Only HOST_LOGO is shortened, and only when logoBytes is set. The min keeps the cut
        // inside the picture: asking for 10 bytes of a 4000-byte picture gives the first 10, while
        // asking for 9999 gives all 4000.
        if (found && name == "HOST_LOGO" && logoBytes) {
            return found->first(std::min(*logoBytes, found->size()));
        }
        return found;
    };
}

// ExchangeUiLanguage returns the language that was in use, and the destructor puts it back.
ScreenTest::ScreenTest() : language_(ExchangeUiLanguage(kUiLanguageEnglish)) {}

ScreenTest::~ScreenTest() {
    // The screen goes first, while the runtime it was built on still exists. The message hook's
    // raw pointer to it is never used after this point because the runtime goes next.
    ui_.reset();
    runtime_.reset();
    ExchangeUiLanguage(language_);
}

std::unique_ptr<desktop::ShellRuntime> ScreenTest::MakeRuntime(int width, int height) {
    desktop::SceneWindowOptions options = desktop::HostMainWindowOptions();
    options.width = width;
    options.height = height;
    return desktop::ShellRuntime::Create(platform::ShowCommand::Normal, options);
}

std::unique_ptr<HostUi> ScreenTest::MakeHostUi(desktop::ShellRuntime& runtime,
                                               ResourceLookup pictures) {
    auto ui =
        std::make_unique<HostUi>(runtime, settings_, std::move(pictures), [this](int id, int code) {
            reported_.push_back({id, code});
            if (code == notify::kChanged && hooked_ != nullptr) {
                hooked_->OnCodeBoxChanged(id - command::kCodeBox);
            }
        });
    hooked_ = ui.get();
    // The hook captures a raw pointer to the screen, so it relies on the screen outliving event
    // processing, which the destructor's order keeps.
    runtime.SetMessageHook([screen = ui.get()](const platform::WindowEvent& event) {
        return screen->PreviewEvent(event);
    });
    return ui;
}

void ScreenTest::OpenMainWindow() {
    runtime_ = MakeRuntime();
    ui_ = MakeHostUi(*runtime_);
    // Discards whatever the screen reported while it was being built, so tests see only their own
    // commands.
    reported_.clear();
}

// Sends a key down and then a key up, both with the same modifiers.
void ScreenTest::Press(platform::Key key, std::uint32_t modifiers) {
    Send(platform::KeyEvent{.key = key, .down = true, .modifiers = modifiers});
    Send(platform::KeyEvent{.key = key, .down = false, .modifiers = modifiers});
}

}  // namespace oru::screens::test
