/*
 * Drives a real VoiceBar without showing it: mouse events are sent straight to the widget, it is
 * drawn into an image, and the clicks it confirms arrive on a channel that the fixture drains. A
 * clock moved by hand decides the LED and the slide, so nothing waits for real time. The voice
 * bar's mode and the window's hover and slide variables are global, so a test sets them before the
 * event or drawing that should see them. The last test also feeds generated sound through a fake
 * audio host, so that the recording frame has levels to show.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>

#include "components/voice_bar/index.h"
#include "components/voice_bar/screen.h"
#include "recorder/global.h"
#include "support/fake_audio_host.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

using namespace sonvik;
using components::voice_bar::VoiceBar;
using voice_bar_event::VOICE_BAR_MODE;
using voice_bar_event::VoiceBarAction;

namespace {

// Where the confirm button's centre lies while the bar shows in full.
const QPointF BUTTON{48, 48};
// Inside the widget but left of the button, which is 21.5 wide and so spans x from 37.25 to 58.75.
const QPointF BESIDE{10, 50};

class VoiceBarViewTest : public testing::Test {
protected:
    VoiceBarViewTest() {
        auto [sender, receiver] = core::channel<VoiceBarAction>();
        rx = std::move(receiver);
        view = std::make_unique<VoiceBar>(std::move(sender), window::bar_motion(), clock);
    }
    // The mode is global; a test that ends while transcribing would otherwise leave the button
    // dead for the next one.
    void TearDown() override { VOICE_BAR_MODE = 0; }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        // Qt's list of held buttons includes the button during its press but no longer at its
        // release, hence the choice. sendEvent delivers at once, so the effect can be checked as
        // soon as it returns.
        QMouseEvent event(type, at, at, button,
                          type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view.get(), &event);
    }
    void press(QPointF at) { mouse(QEvent::MouseButtonPress, at); }
    void release(QPointF at) { mouse(QEvent::MouseButtonRelease, at); }
    // Empties the channel while counting, so each call reports only the clicks since the last one.
    int confirms() {
        int n = 0;
        while (rx.try_recv())
            ++n;
        return n;
    }
    // The bar drawn 4 times its size over a grey desktop.
    QImage render() {
        QImage image(96 * 4, 78 * 4, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(4);
        image.fill(QColor(0x80, 0x80, 0x80));
        // Only the children flag is passed, without the window background, so the grey stays
        // visible wherever the bar paints nothing.
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    // Members are destroyed in reverse order, so the view goes first, before the channel end and
    // the clock it was built with.
    core::ManualClock clock;  // an even second: the LED is lit
    core::Receiver<VoiceBarAction> rx;
    std::unique_ptr<VoiceBar> view;
};

// Saves a frame for people to look at when the environment names a folder.
void keep(const QImage& image, const char* name) {
    // Does nothing when the variable is unset. The folder must already exist, because QImage does
    // not create it.
    if (const char* dir = std::getenv("VOICE_BAR_SCREENSHOT_DIR"))
        image.save(QString::fromStdString((std::filesystem::path(dir) / name).string()));
}

}  // namespace

TEST_F(VoiceBarViewTest, AClickOnTheButtonConfirmsOnce) {
    press(BUTTON);
    EXPECT_TRUE(view->pressed());
    EXPECT_EQ(confirms(), 0) << "a press alone sends nothing";
    release(BUTTON);
    EXPECT_FALSE(view->pressed());
    EXPECT_EQ(confirms(), 1);
    mouse(QEvent::MouseButtonPress, BUTTON, Qt::RightButton);
    mouse(QEvent::MouseButtonRelease, BUTTON, Qt::RightButton);
    EXPECT_FALSE(view->pressed());
    EXPECT_EQ(confirms(), 0) << "only the primary button counts";
}

TEST_F(VoiceBarViewTest, APressThatEndsOutsideStaysDrawnPressedAndSendsNothing) {
    press(BUTTON);
    release(BESIDE);
    EXPECT_TRUE(view->pressed());
    EXPECT_EQ(confirms(), 0);
    // Being drawn pressed and being armed for a click are separate. This press beside the button
    // leaves the drawing alone and arms nothing, so the release that follows lifts the button
    // without confirming.
    press(BESIDE);
    release(BUTTON);
    EXPECT_FALSE(view->pressed()) << "the next release over the button lifts it";
    EXPECT_EQ(confirms(), 0) << "but that is no click";
}

TEST_F(VoiceBarViewTest, WhileTranscribingTheButtonDoesNothing) {
    press(BUTTON);
    // The mode changes between press and release. From then on both events are ignored, so the
    // button can neither confirm nor lift while transcription lasts.
    VOICE_BAR_MODE = 1;
    release(BUTTON);
    EXPECT_TRUE(view->pressed()) << "drawn pressed as it was when transcription began";
    press(BUTTON);
    release(BUTTON);
    EXPECT_TRUE(view->pressed());
    EXPECT_EQ(confirms(), 0);
}

TEST_F(VoiceBarViewTest, AClickAfterTheApplicationStoppedListeningIsHarmless) {
    // Assigning an empty receiver drops the old one, so the view's sender has nobody left to send
    // to.
    rx = core::Receiver<VoiceBarAction>();
    press(BUTTON);
    release(BUTTON);
    EXPECT_FALSE(view->pressed());
}

TEST_F(VoiceBarViewTest, WithAScreenBelowTheRestingContentSitsLower) {
    window::HAS_SCREEN_BELOW = true;
    // At rest the content sits 78 - 36 = 42 lower than in full: the button's top moves from 37.25
    // to 79.25, below the widget's height of 78.
    EXPECT_EQ(components::voice_bar::confirm_button_rect(window::current_clip_offset(clock)),
              QRectF(37.25, 79.25, 21.5, 21.5))
        << "only the top 36 pixels of the bar are inside the window";
    press(BUTTON);
    EXPECT_FALSE(view->pressed()) << "the button is not there while the bar rests";
    // Hovering brings the button back to its place in the full bar, so the same press now hits it.
    window::WINDOW_HOVERED = true;
    press(BUTTON);
    EXPECT_TRUE(view->pressed());
}

TEST_F(VoiceBarViewTest, DrawingEndsAFinishedSlide) {
    window::HAS_SCREEN_BELOW = true;
    window::CLIP_ANIM_EXPANDING = true;
    // The slide is dated 100 ms back on the view's own clock and is still running. Another 250 ms
    // makes 350 ms, which is past its end, and the next drawing sets the start to 0, the value for
    // no slide.
    window::CLIP_ANIM_START = uint64_t(clock.unix_ms()) - 100;
    render();
    EXPECT_NE(window::CLIP_ANIM_START.load(), 0u) << "still sliding";
    clock.advance(std::chrono::milliseconds(250));
    render();
    EXPECT_EQ(window::CLIP_ANIM_START.load(), 0u);
}

TEST(VoiceBarLed, BlinksWithTheWallClock) {
    // Even seconds are lit. 1,700,000,000,999 ms still falls in second 1,700,000,000; one
    // millisecond later the second is odd.
    EXPECT_TRUE(components::voice_bar::led_lit(1'700'000'000'999));
    EXPECT_FALSE(components::voice_bar::led_lit(1'700'000'001'000));
    EXPECT_FALSE(components::voice_bar::led_lit(-1)) << "a clock before the epoch: dark";
}

// Frames of the bar while recording and while transcribing; the dictation's end-to-end test
// and people reviewing the artwork can have them saved.
TEST_F(VoiceBarViewTest, RecordingAndProcessingFrames) {
    auto host = std::make_shared<test::FakeAudioHost>();
    host->devices = {test::fake_device("mic", "Mic")};
    host->default_device = host->devices[0];
    host->config = {16000, 1, platform::SampleFormat::F32};
    recorder::GlobalRecorder.set(
        std::make_shared<core::Locked<std::unique_ptr<recorder::Recorder>>>(
            recorder::Recorder::create(host)));
    recorder::GlobalRecorder.get()->with([](auto& r) { ASSERT_TRUE(r->start(std::nullopt)); });
    // Two seconds of speech-like bursts: the loudness rises and falls across the columns.
    std::vector<float> samples(32000);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The envelope swings from 0 to 1 and back every 8000 samples, half a second at 16 kHz, so
        // two seconds hold four bursts. It is 0 at sample 0 and 1 at sample 4000, where the 220 Hz
        // tone may reach 0.4.
        double envelope = 0.5 * (1 - std::cos(2 * M_PI * double(i) / 8000.0));
        samples[i] = float(0.4 * envelope * std::sin(2 * M_PI * 220 * double(i) / 16000.0));
    }
    test::FakeAudioHost::feed(*host->last(), samples);
    // The meter is global, so earlier tests may have left a gain or a floor behind. After the
    // reset this frame is the first of a new calibration, drawn with a gain of 1.
    components::voice_bar::screen::reset_meter();

    QImage recording = render();
    keep(recording, "vbar-recording.png");
    // Pixels are addressed at 4 times the size: this is the point (85, 33.5) of the bar.
    QColor led = recording.pixelColor(85 * 4, 134);
    EXPECT_GT(led.red(), 200) << "the lit LED is orange";
    EXPECT_LT(led.blue(), 80);
    // Scans the 84 x 24 screen, which starts at (6, 6) in the bar, at 4 times its size. One dot
    // then covers about 16 pixels, so a silent row of 32 dots gives about 32 x 16 = 512.
    auto bright_dots = [](const QImage& image) {
        int n = 0;
        for (int y = 6 * 4; y < 30 * 4; ++y)
            for (int x = 6 * 4; x < 90 * 4; ++x)
                n += qGray(image.pixel(x, y)) > 200;
        return n;
    };
    int loud = bright_dots(recording);
    EXPECT_GT(loud, 32 * 16) << "the bursts light more than one dot per column";

    VOICE_BAR_MODE = 1;
    // Moves the clock from an even second to an odd one, so the LED goes dark in the second frame.
    clock.advance(std::chrono::milliseconds(1000));
    QImage processing = render();
    keep(processing, "vbar-processing.png");
    EXPECT_LT(processing.pixelColor(85 * 4, 134).red(), 240) << "odd second: LED dark";
    EXPECT_NE(bright_dots(processing), loud);
}
