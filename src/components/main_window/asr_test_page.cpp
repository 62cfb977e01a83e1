/*
 * Times one speech recognition run on a WAV file the user picks and shows the transcript with its
 * figures. choose_bench_file() stores the path, and run_benchmark() hands copies of the path and
 * the backend to a worker. There run_bench() reads, converts if needed and transcribes, and the
 * outcome is queued back to the UI thread for show_outcome(). The page's own state (file_,
 * running_, result_, error_) is touched on the UI thread only, and render() derives every widget
 * from it. A finished run leaves either a result or an error, not both.
 */
#include "components/main_window/asr_test_page.h"

#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPointer>

#include <fmt/format.h>

#include "asr/global.h"
#include "components/main_window/page_boxes.h"
#include "core/workers.h"
#include "logger.h"
#include "recorder/resample.h"
#include "recorder/wav.h"
#include "ui/button.h"
#include "ui/tokens.h"
#include "wav/reader.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::asr_test"};

// A stat: a small grey label above its value.
QWidget* stat(const QString& title, QLabel*& value, const QString& id) {
    auto* box = new QWidget();
    auto* column = column_layout(box, 2);
    auto* label = new QLabel(title);
    label->setFont(ui::text_font(0.75));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, ui::fixed::STAT_LABEL);
    label->setPalette(pal);
    column->addWidget(label);
    // Written through the reference parameter, so the page keeps the label and can fill it in
    // render().
    value = new ThemedLabel({}, 0.875, QFont::Medium);
    value->setObjectName(id);
    column->addWidget(value);
    return box;
}

}  // namespace

// Processing time divided by audio length: 1500 ms for 6 s of audio is 1.5 / 6 = 0.25, and a value
// below 1 is faster than real time. Audio without length gives 0 instead of a division by zero.
double real_time_factor(const BenchResult& r) {
    if (r.audio_duration_secs <= 0)
        return 0;
    return static_cast<double>(r.asr_elapsed_ms) / 1000.0 / r.audio_duration_secs;
}

namespace {

// The file read whole; a refusal for its size or length is logged with its reason.
core::Result<wav::MonoAudio> read_audio(const std::filesystem::path& path,
                                        uint32_t max_audio_seconds) {
    auto audio =
        wav::read_mono(path, {.file_bytes = WAV_FILE_LIMIT, .audio_seconds = max_audio_seconds});
    // Only the log gets the root reason here; the error itself goes back to the caller unchanged.
    if (!audio && audio.error().kind() == core::ErrorKind::TooLarge)
        LOG.warn("ASR 测试未读取 {}: {}", path.string(), audio.error().root());
    return audio;
}

// Runs on the worker thread and may throw; run_bench() turns exceptions into failures.
core::Result<BenchResult> bench(const std::filesystem::path& path,
                                const std::shared_ptr<asr::AsrBackend>& backend,
                                uint32_t max_audio_seconds) {
    // Tested before the file is opened, so a missing model is reported without reading a long
    // recording first.
    if (!backend)
        return core::fail("ASR 模型未就绪，请先完成默认模型下载");
    auto audio = read_audio(path, max_audio_seconds);
    if (!audio)
        return core::failed(audio);
    const wav::Format f = audio->format;
    // Taken from the samples as read, before they are moved away or released below: 240000 samples
    // at 48000 Hz are 5 s. The division is done in double because a float cannot hold every sample
    // count above 2^24 exactly.
    const float duration =
        static_cast<float>(static_cast<double>(audio->samples.size()) / f.sample_rate);

    std::filesystem::path to_recognise = path;
    // The recogniser reads only 16-bit integer samples, so any other encoding is rewritten
    // too, even at 16 kHz mono.
    const bool as_recorded = f.sample_rate == 16000 && f.channels == 1 &&
                             f.sample_format == wav::SampleFormat::Int && f.bits_per_sample == 16;
    if (!as_recorded) {
        // The two branches differ only in what they log; both go through the same conversion. A
        // 24-bit file at 16 kHz mono takes the second one.
        if (f.sample_rate != 16000 || f.channels != 1)
            LOG.info("Benchmark: 输入 {}Hz {}ch，需重采样为 16kHz mono", f.sample_rate, f.channels);
        else
            LOG.info("Benchmark: 输入 {} {}bit，需转换为 16-bit 整数采样",
                     wav::sample_format_text(f.sample_format), f.bits_per_sample);
        // A few samples at a low rate make many at 16 kHz: the length cap holds for what the
        // conversion would make too, before it is made. The filter's delay and flush add a
        // little to any length, under a second at every rate real audio has.
        const uint64_t converted =
            f.sample_rate == recorder::TARGET_RATE
                ? audio->samples.size()
                : recorder::resampled_length(audio->samples.size(), f.sample_rate);
        // The extra second leaves room for what the filter adds. With a cap of 60 s the limit is
        // 61 * 16000 = 976000 samples. Widening to 64 bits first keeps the addition and the
        // product from wrapping for a large cap.
        if (converted > (uint64_t{max_audio_seconds} + 1) * recorder::TARGET_RATE) {
            const std::string why = fmt::format(
                "转换为 16kHz 后音频长 {:.1f} 秒，超过 {} 秒的上限",
                static_cast<double>(converted) / recorder::TARGET_RATE, max_audio_seconds);
            LOG.warn("ASR 测试未读取 {}: {}", path.string(), why);
            // Carries the same kind that read_audio() tests for, so a length refused after
            // conversion counts as too large just like one refused by the reader.
            return core::fail(
                core::Error(why).context("无法读取 WAV 文件").kind(core::ErrorKind::TooLarge));
        }
        // The user reads the outermost text of what went wrong below, as one line.
        auto saved = recorder::save_raw_to_temp_wav(std::move(audio->samples), f.sample_rate);
        if (!saved)
            return core::fail("重采样/保存失败: {}", saved.error());
        to_recognise = *saved;
    }
    // The recogniser reads the file into memory of its own: ours goes first.
    audio->samples = {};

    // Started after reading and conversion, so the figure covers the transcribe() call alone. The
    // steady clock does not jump when the system time is changed.
    const auto started = std::chrono::steady_clock::now();
    auto recognised = backend->transcribe(to_recognise);
    if (!recognised)
        return core::fail("ASR 转写失败: {}", recognised.error());
    // The cast drops fractions of a millisecond, so a call shorter than 1 ms counts as 0.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();

    BenchResult result{static_cast<uint64_t>(elapsed), recognised->text, recognised->language,
                       duration};
    LOG.info("ASR benchmark: {}ms, 音频 {:.1f}s, RTF {:.3f}, 结果: {}", result.asr_elapsed_ms,
             duration, real_time_factor(result), result.text);
    return result;
}

}  // namespace

core::Result<BenchResult> run_bench(const std::filesystem::path& path,
                                    std::shared_ptr<asr::AsrBackend> backend,
                                    uint32_t max_audio_seconds) {
    // An exception escaping here would be rethrown on the UI thread and end the program; a
    // file too large for the memory left is a failed run like any other.
    try {
        return bench(path, backend, max_audio_seconds);
    } catch (const std::bad_alloc&) {
        // This handler has to come before the general one, since std::bad_alloc derives from
        // std::exception and would otherwise get the generic message. The samples held by bench()
        // are already released when it runs.
        return core::fail("内存不足，无法处理该音频文件");
    } catch (const std::exception& e) {
        return core::fail("ASR 测试失败: {}", e.what());
    }
}

AsrTestPage::AsrTestPage(PageHost& host) : SectionPage(host) {
    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));

    auto* file_block = new QWidget();
    auto* file_column = column_layout(file_block, ui::rem(0.5));
    file_column->addWidget(new ThemedLabel("音频文件", 0.875, QFont::Medium));
    auto* file_row = new QHBoxLayout();
    file_row->setSpacing(ui::rem(0.75));
    auto* name_box = new Box(QMargins(ui::rem(0.75), 6, ui::rem(0.75), 6), 0, ui::rem(0.375));
    name_box->set_fill(token("secondary.background"));
    name_box->set_border(token("border"));
    file_name_ = new QLabel();
    file_name_->setObjectName("bench-file-name");
    file_name_->setFont(ui::text_font(0.875));
    file_name_->setMinimumWidth(0);
    // With the width hint ignored and no minimum, a long file name cannot widen the page; the box
    // takes its width from the stretch factor in the row.
    file_name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_box->column()->addWidget(file_name_);
    file_row->addWidget(name_box, 1);
    pick_ = new ui::Button("bench-pick-file", "选择文件", ui::Button::Style::Outline);
    connect(pick_, &QAbstractButton::clicked, this, &AsrTestPage::pick_bench_file);
    file_row->addWidget(pick_);
    file_column->addLayout(file_row);
    column->addWidget(file_block);

    auto* run_row = new QHBoxLayout();
    run_ = new ui::Button("bench-run", "开始测试", ui::Button::Style::Primary);
    connect(run_, &QAbstractButton::clicked, this, &AsrTestPage::run_benchmark);
    run_row->addWidget(run_);
    run_row->addStretch(1);
    column->addLayout(run_row);

    result_card_ = new Box(QMargins(ui::rem(1), ui::rem(1), ui::rem(1), ui::rem(1)), ui::rem(0.75),
                           ui::rem(0.5));
    result_card_->setObjectName("bench-result");
    result_card_->set_fill(token("secondary.background"));
    result_card_->set_border(token("border"));
    auto* transcript_block = new QWidget();
    auto* tcol = column_layout(transcript_block, ui::rem(0.25));
    tcol->addWidget(new ThemedLabel("转写结果", 0.875, QFont::Medium));
    transcript_ = new ThemedLabel({}, 0.875);
    transcript_->setObjectName("bench-transcript");
    transcript_->setWordWrap(true);
    transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tcol->addWidget(transcript_);
    result_card_->column()->addWidget(transcript_block);
    auto* stats = new QHBoxLayout();
    stats->setSpacing(24);
    stats->addWidget(stat("检测语言", language_, "bench-language"));
    stats->addWidget(stat("音频时长", duration_, "bench-duration"));
    stats->addWidget(stat("ASR 耗时", elapsed_, "bench-elapsed"));
    stats->addWidget(stat("RTF", rtf_, "bench-rtf"));
    stats->addStretch(1);
    result_card_->column()->addLayout(stats);
    // Stays hidden until render() finds a result, so no card with empty figures appears at first.
    result_card_->hide();
    column->addWidget(result_card_);

    error_box_ = new ErrorBox("bench-error");
    column->addWidget(error_box_);

    set_body(section_heading("ASR 性能测试",
                             QString("选择一个 WAV 音频文件，运行 ASR 转写并查看耗时和结果。")),
             content);
}

void AsrTestPage::render() {
    QPalette pal = file_name_->palette();
    if (file_) {
        std::filesystem::path name = file_->filename();
        // A path ending in a slash has no file name: "/data/" gives an empty one, and the whole
        // path is shown instead.
        if (name.empty())
            name = *file_;
        // Bytes that are not UTF-8 show as U+FFFD.
        file_name_->setText(
            QString::fromUtf8(name.native().data(), qsizetype(name.native().size())));
        pal.setColor(QPalette::WindowText, ui::c("foreground"));
    } else {
        file_name_->setText("未选择文件");
        pal.setColor(QPalette::WindowText, ui::c("muted.foreground"));
    }
    file_name_->setPalette(pal);
    pick_->setEnabled(!running_);
    run_->setText(running_ ? "测试中..." : "开始测试");
    // The two captions can differ in width, so the layout is told to ask for the button's size
    // again.
    run_->updateGeometry();
    run_->setEnabled(!running_ && file_.has_value());

    result_card_->setVisible(result_.has_value());
    if (result_) {
        // An empty transcript is still a successful run, so it gets a text of its own and the
        // figures stay visible.
        transcript_->setText(result_->text.empty() ? QString("(空 — 可能是静音音频)")
                                                   : QString::fromStdString(result_->text));
        language_->setText(QString::fromStdString(result_->language.value_or("未知")));
        duration_->setText(
            QString::fromStdString(fmt::format("{:.2f}s", result_->audio_duration_secs)));
        elapsed_->setText(QString::fromStdString(fmt::format("{}ms", result_->asr_elapsed_ms)));
        rtf_->setText(QString::fromStdString(fmt::format("{:.4f}", real_time_factor(*result_))));
    }
    error_box_->set_message(error_);
}

void AsrTestPage::pick_bench_file() {
    // The folder of the file chosen last, else the home folder; never the working directory,
    // which for a program started from the desktop says nothing to the user.
    const QString folder =
        file_ ? QString::fromStdString(file_->parent_path().string()) : QDir::homePath();
    auto* dialog = new QFileDialog(window(), QString(), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QPointer<AsrTestPage> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& chosen) {
        if (self && !chosen.isEmpty())
            self->choose_bench_file(chosen.toStdString());
    });
    // open() returns at once, so the dialog has to outlive this function: it lives on the heap and
    // deletes itself when closed.
    dialog->open();
}

void AsrTestPage::choose_bench_file(const std::filesystem::path& path) {
    file_ = path;
    // The old figures belong to the previous file and must not stand beside the new name.
    result_.reset();
    error_.reset();
    host().notify();
}

void AsrTestPage::run_benchmark() {
    // The button is disabled in both cases, but the method checks for itself, so two runs of this
    // page never overlap.
    if (!file_ || running_)
        return;
    const std::filesystem::path path = *file_;
    std::shared_ptr<asr::AsrBackend> backend;
    if (auto global = asr::GlobalAsrBackend.get())
        backend = *global->lock();
    // Set before the worker starts, so the outcome that clears it cannot come first.
    running_ = true;
    result_.reset();
    error_.reset();
    host().notify();

    // One of the run's workers: a quit during a long file does not wait for it.
    QPointer<AsrTestPage> self(this);
    const bool started = core::workers().start("asr-test", [self, path, backend](std::stop_token) {
        // Held by a shared pointer, so copying the queued callback does not copy the transcript.
        auto outcome = std::make_shared<core::Result<BenchResult>>(run_bench(path, backend));
        // Addressed to the application object because the page may be destroyed during the run.
        // The pointer is tested inside the callback, on the UI thread where widgets are deleted,
        // so the page cannot vanish between test and call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, outcome] {
                if (self)
                    self->show_outcome(std::move(*outcome));
            },
            Qt::QueuedConnection);
    });
    // No worker means no queued outcome: without this call running_ would stay true and both
    // buttons disabled.
    if (!started)
        show_outcome(core::fail("程序正在退出"));
}

void AsrTestPage::show_outcome(core::Result<BenchResult> outcome) {
    running_ = false;
    if (outcome) {
        result_ = std::move(*outcome);
        error_.reset();
    } else {
        result_.reset();
        error_ = outcome.error().chain();
    }
    host().notify();
}

}  // namespace sonvik::components::main_window
