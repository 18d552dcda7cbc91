/*
 * Exercises the four boxes of the connection code on a bare scene. It checks how an edited box is
 * cleaned up and spread over the boxes after it, when the boxes read as one code, how a code is
 * written back, and how long a single box may get. Each case fills the boxes, calls OnBoxChanged,
 * LimitBox, Read or Set, and then reads the texts back from the scene.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/UiLanguage.h"
#include "screens/ConnectionCode.h"

namespace oru::screens {
namespace {

using Boxes = std::array<std::string, 4>;

// The boxes on a scene of their own: the code's rules need no window.
class ConnectionCodeTest : public ::testing::Test {
  protected:
    ConnectionCodeTest()
        : language_(ExchangeUiLanguage(kUiLanguageEnglish)),
          parent_(scene_.AddNode(desktop::NodeKind::Panel, {0, 0, 400, 100})),
          code_(scene_, parent_, texts_) {
        for (int i = 0; i < 4; ++i) {
            scene_.SetBounds(code_.box(i), {i * 50.0f, 0, 40, 40});
        }
    }
    ~ConnectionCodeTest() override { ExchangeUiLanguage(language_); }

    void Fill(const Boxes& boxes) {
        for (int i = 0; i < 4; ++i) {
            scene_.SetText(code_.box(i), boxes[static_cast<std::size_t>(i)]);
        }
    }
    Boxes Shown() const {
        Boxes boxes;
        for (int i = 0; i < 4; ++i) {
            boxes[static_cast<std::size_t>(i)] = scene_.At(code_.box(i)).text;
        }
        return boxes;
    }

    std::uint32_t language_;
    desktop::Scene scene_{[] { return std::int64_t{0}; }};
    TextBindings texts_;
    NodeId parent_;
    ConnectionCode code_;
};

TEST_F(ConnectionCodeTest, AnEditedBoxIsNormalizedAndSpread) {
    struct Case {
        const char* what;
        Boxes before;
        int box;
        std::string edited;  // the box's text after the user's edit
        Boxes after;
        int focus;  // -1: the focus stays where it was
    };
    // The cases show the rules. Letters are upper-cased, and 0, 1, I, O and - are dropped.
    // Characters past the first go to the boxes after the edited one and stop at the fourth. The
    // focus moves to the box after the last one written, stays put when the box ends up empty, and
    // stays on the fourth box once it is reached.
    const Case cases[] = {
        {"one character", {"", "", "", ""}, 0, "k", {"K", "", "", ""}, 1},
        {"lower case in a later box", {"K", "", "", ""}, 1, "q", {"K", "Q", "", ""}, 2},
        {"characters outside the alphabet dropped",
         {"", "", "", ""},
         0,
         "1o0a",
         {"A", "", "", ""},
         1},
        {"nothing left clears the box", {"K", "7", "", ""}, 1, "io", {"K", "", "", ""}, -1},
        {"cleared by the user", {"K", "7", "Q", ""}, 2, "", {"K", "7", "", ""}, -1},
        {"whole code pasted into box 3", {"", "", "", ""}, 2, "k7qx", {"K", "7", "Q", "X"}, 3},
        {"a paste cut short by the limit",
         {"A", "B", "C", "D"},
         1,
         "k7-q",
         {"A", "K", "7", "Q"},
         3},
        {"two typed into box 3 fill 3 and 4", {"K", "7", "", ""}, 2, "qx", {"K", "7", "Q", "X"}, 3},
        {"a character after the one there", {"K", "", "", ""}, 0, "K7", {"K", "7", "", ""}, 2},
        {"more than fit stop at the last box", {"", "", "", ""}, 2, "abc", {"", "", "A", "B"}, 3},
        {"the last box keeps the focus", {"K", "7", "Q", ""}, 3, "x", {"K", "7", "Q", "X"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(c.before);
        // The focus is reset and put on the edited box, so the focus the case expects is measured
        // from a known start.
        scene_.ClearFocus();
        scene_.SetFocus(code_.box(c.box));
        scene_.SetText(code_.box(c.box), c.edited);
        code_.OnBoxChanged(c.box);
        EXPECT_EQ(Shown(), c.after);
        EXPECT_EQ(scene_.focus(), code_.box(c.focus < 0 ? c.box : c.focus));
    }
}

TEST_F(ConnectionCodeTest, CodeIsReadOnlyWhenEveryBoxHoldsOneCharacter) {
    struct Case {
        Boxes boxes;
        std::string code;
    };
    // If one box is empty or one box holds two characters, the code cannot be read, and Read gives
    // an empty string.
    const Case cases[] = {
        {{"K", "7", "Q", "X"}, "K7QX"},
        {{"K", "7", "", "X"}, ""},
        {{"K", "7Q", "X", "A"}, ""},
        {{"", "", "", ""}, ""},
    };
    for (const Case& c : cases) {
        Fill(c.boxes);
        EXPECT_EQ(code_.Read(), c.code);
    }
}

TEST_F(ConnectionCodeTest, SettingACodeFillsAllBoxesOrClearsThem) {
    struct Case {
        std::string code;
        Boxes boxes;
    };
    // Set drops the same characters as typing does ('-' here) and needs exactly four left; three
    // or five clear every box instead of keeping the old A B C D.
    const Case cases[] = {
        {"k7qx", {"K", "7", "Q", "X"}}, {"K7-QX", {"K", "7", "Q", "X"}}, {"K7Q", {"", "", "", ""}},
        {"K7QXA", {"", "", "", ""}},    {"", {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Fill({"A", "B", "C", "D"});
        code_.Set(c.code);
        EXPECT_EQ(Shown(), c.boxes);
    }
}

TEST_F(ConnectionCodeTest, BoxesTakeAtMostFourCharactersAndHaveNumberedNames) {
    scene_.SetText(code_.box(2), "ABCDEFG");
    // LimitBox keeps the first four characters, counted as UTF-8 characters rather than bytes, so
    // Ä, Ç and € each count as one.
    code_.LimitBox(2);
    EXPECT_EQ(scene_.At(code_.box(2)).text, "ABCD");
    scene_.SetText(code_.box(2), "ÄBÇD€");
    code_.LimitBox(2);
    EXPECT_EQ(scene_.At(code_.box(2)).text, "ÄBÇD") << "characters, not bytes";

    EXPECT_EQ(scene_.At(code_.label()).text, "Connection code");
    EXPECT_EQ(scene_.At(code_.box(0)).accessibleLabel, "Connection code 1 / 4");
    EXPECT_EQ(scene_.At(code_.box(3)).accessibleLabel, "Connection code 4 / 4");
    // IndexOf maps a box node back to its position, and any other node, the parent here, gives
    // nullopt.
    EXPECT_EQ(code_.IndexOf(code_.box(3)), 3);
    EXPECT_EQ(code_.IndexOf(parent_), std::nullopt);
}

}  // namespace
}  // namespace oru::screens
