/*
 * Builds the camera window from a CameraView and checks what each view puts on screen: phone rows
 * with their verdicts, enabled and disabled controls, encoding fields and the preview picture.
 * Controls are reached through NodeOf, which maps a command id, a base such as kCameraPhone plus a
 * row offset, to its scene node. Activating a usable control reports its command id with code 0
 * through the callback. Show may be called again with the same view, and then nothing is drawn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "screens/CameraUi.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CameraUiTest : public ScreenTest {
  protected:
    void SetUp() override {
        // The runtime is created with the camera window's own options rather than MakeRuntime, so
        // the window title checked below comes from them.
        runtime_ =
            desktop::ShellRuntime::Create(platform::ShowCommand::Normal, CameraWindowOptions());
        camera_ = std::make_unique<CameraUi>(*runtime_, [this](int id, int code) {
            reported_.push_back({id, code});
        });
    }
    void TearDown() override { camera_.reset(); }

    const desktop::SceneNode& At(int id) { return scene().At(camera_->NodeOf(id)); }
    bool Usable(int id) { return scene().IsActive(camera_->NodeOf(id), true); }

    static CameraView Phones() {
        CameraView view;
        // There are three phones: a network phone with no verdict, a second whose verdict is
        // appended to its row after a dash, and a USB phone (third field true), which is the only
        // one whose Prepare button shows.
        view.phones = {{"Pixel · 192.168.1.20", "", false, true},
                       {"Galaxy · 192.168.1.21", "Kamera tidak tersedia", false, false},
                       {"USB · Galaxy S24 · R5CX123", "", true, false}};
        view.notice = "no device";
        return view;
    }

    std::unique_ptr<CameraUi> camera_;
};

TEST_F(CameraUiTest, PhonesShowTheirVerdictsAndOnlyUsbPhonesOfferPreparation) {
    camera_->Show(Phones());
    EXPECT_EQ(runtime_->window().title(), "Camera");
    EXPECT_EQ(At(command::kCameraPhone).text, "Pixel · 192.168.1.20");
    EXPECT_EQ(At(command::kCameraPhone + 1).text, "Galaxy · 192.168.1.21 — Kamera tidak tersedia");
    EXPECT_EQ(At(command::kCameraPhone).style.role, 7);
    EXPECT_EQ(At(command::kCameraPhone + 1).style.role, 0);
    EXPECT_FALSE(At(command::kCameraPrepare).visible);
    EXPECT_TRUE(At(command::kCameraPrepare + 2).visible);
    EXPECT_EQ(At(command::kCameraPrepare + 2).text, "Siapkan");
    // No fourth phone was given, so that row stays hidden.
    EXPECT_FALSE(At(command::kCameraPhone + 3).visible);
    EXPECT_TRUE(Usable(command::kCameraStart));
    EXPECT_FALSE(Usable(command::kCameraStop));
    EXPECT_EQ(At(command::kCameraGpu).text, "GPU: Otomatis");
    // The phone's camera choices wait for a stream.
    EXPECT_FALSE(At(command::kCameraFront).visible);
    EXPECT_FALSE(scene().At(camera_->bitrate()).visible);
    // Without the virtual camera device: the notice, and no loading without pkexec.
    EXPECT_EQ(scene().At(camera_->notice()).text, "no device");
    EXPECT_TRUE(At(command::kCameraLoadModule).visible);
    EXPECT_FALSE(Usable(command::kCameraLoadModule));

    for (const int id : {command::kCameraPhone + 1, command::kCameraPrepare + 2,
                         command::kCameraGpu, command::kCameraStart}) {
        // Each of these is usable, so activating it succeeds and reports. Stop is disabled in this
        // view, so activating it fails and adds nothing to reported_.
        EXPECT_TRUE(scene().Activate(camera_->NodeOf(id)));
    }
    EXPECT_FALSE(scene().Activate(camera_->NodeOf(command::kCameraStop)));
    // There is one report per successful activation, in the same order, each with code 0.
    EXPECT_THAT(reported_, ElementsAre(Reported{2801, 0}, Reported{2852, 0}, Reported{2703, 0},
                                       Reported{2701, 0}));
}

TEST_F(CameraUiTest, ARunningCameraOffersThePhonesModesAndEncoding) {
    CameraView view = Phones();
    // This is the view while streaming: phone choice and Start are locked, Stop is enabled, and
    // the facing, sizes, rates and profile are shown, each with a current choice.
    view.canStart = false;
    view.canStop = true;
    view.gpuDisabled = true;
    view.status = "Streaming";
    view.output = "Media Foundation";
    view.statistics = "1280×720 · 30 fps · CPU · 4.0 Mbps";
    view.cameraControls = true;
    view.facing = 1;
    view.sizes = {"1920×1080", "1280×720"};
    view.selectedSize = 1;
    view.rates = {"30 fps", "60 fps"};
    view.selectedRate = 0;
    view.profile = 1;
    view.notice.clear();
    camera_->Show(view);

    EXPECT_FALSE(Usable(command::kCameraPhone));
    EXPECT_FALSE(Usable(command::kCameraStart));
    EXPECT_TRUE(Usable(command::kCameraStop));
    EXPECT_EQ(At(command::kCameraGpu).text, "GPU: Nonaktif (CPU)");
    EXPECT_EQ(scene().At(camera_->output()).text, "Output: Media Foundation");
    EXPECT_TRUE(Usable(command::kCameraFront));
    EXPECT_FALSE(Usable(command::kCameraBack));
    EXPECT_EQ(At(command::kCameraSize + 1).text, "1280×720");
    EXPECT_EQ(At(command::kCameraSize + 1).style.role, 7);
    EXPECT_FALSE(At(command::kCameraSize + 2).visible);
    EXPECT_EQ(At(command::kCameraRate + 1).text, "60 fps");
    EXPECT_EQ(At(command::kCameraProfile + 1).text, "Seimbang");
    EXPECT_EQ(At(command::kCameraProfile + 1).style.role, 7);
    // An empty notice hides the notice node, and in this view the load button is hidden as well.
    EXPECT_FALSE(scene().At(camera_->notice()).visible);
    EXPECT_FALSE(At(command::kCameraLoadModule).visible);

    scene().SetFocus(camera_->bitrate());
    Press(platform::Key::End);
    // The field already held 0, and End puts the caret after it, so the typed text is appended and
    // gives 012.5.
    Type("12.5");
    EXPECT_EQ(camera_->BitrateText(), "012.5");
    // SetBitrateText replaces the whole field rather than inserting at the caret.
    camera_->SetBitrateText("8");
    EXPECT_EQ(camera_->BitrateText(), "8");
    EXPECT_TRUE(scene().Activate(camera_->NodeOf(command::kCameraApplyEncoding)));
    // Only Apply reports; focusing the field and typing in it report nothing.
    EXPECT_THAT(reported_, ElementsAre(Reported{2708, 0}));
}

TEST_F(CameraUiTest, ThePreviewShowsEachPictureInItsPlaceUnderTheControls) {
    camera_->Show(Phones());
    const SceneRect area = camera_->previewArea();
    EXPECT_GT(area.width, 400.0f);
    // The preview is 16:9 to within a pixel and lies below the bottom edge of the Start button.
    EXPECT_NEAR(area.height, area.width * 9 / 16, 1.0f);
    EXPECT_GT(area.y, At(command::kCameraStart).bounds.y + At(command::kCameraStart).bounds.height);
    auto picture = desktop::SceneImage::FromBgra(2, 1, {0, 0, 255, 255, 255, 0, 0, 255});
    camera_->SetPreview(picture);
    EXPECT_EQ(scene().At(camera_->preview()).image, picture);
    // Setting a picture is a change, so the next RenderIfNeeded draws and returns true.
    EXPECT_TRUE(runtime_->RenderIfNeeded());
    // The view shown again unchanged (each second while a camera runs) draws nothing.
    camera_->Show(Phones());
    EXPECT_FALSE(runtime_->RenderIfNeeded());
    // Clearing the preview is also a change, so the scene draws again.
    camera_->SetPreview(nullptr);
    EXPECT_EQ(scene().At(camera_->preview()).image, nullptr);
    EXPECT_TRUE(runtime_->RenderIfNeeded());
    EXPECT_THAT(reported_, IsEmpty());
}

}  // namespace
}  // namespace oru::screens::test
