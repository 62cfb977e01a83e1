// Process entry: brings the process into the state the UI run loop expects, in a fixed
// order, then hands over to the run loop until the application quits.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

#include "app/app.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "autostart/autostart.h"
#include "core/text.h"
#include "dictionary/dictionary.h"
#include "dotenv/dotenv.h"
#include "history/history.h"
#include "hotkey/manager.h"
#include "hotkey/startup.h"
#include "input/input.h"
#include "logger.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "platform/key_store.h"
#include "platform/linux/secret_service_key_store.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/xtest_typer.h"
#include "settings/settings.h"
#include "single_instance/single_instance.h"
#include "ui/qt_translations.h"
#include "updater/updater.h"

namespace {

sonvik::core::Result<sonvik::logger::Handle> init_logger() {
    return sonvik::logger::init();
}

// Settings file and stores: each step logs its own failures and never stops start-up. The
// installed model is checked once the first window is up (app set-up), and the stored key
// is read meanwhile, off the start-up path.
void ensure_config() {
    sonvik::settings::prefetch_stored_key();
    sonvik::settings::ensure_config_exists();
    sonvik::history::ensure_db_exists();
    sonvik::dictionary::ensure_db_exists();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonvik;
    app::catch_quit_signals();

    // One copy per user: a later start has the running copy show its window and ends
    // here, before it could update, load the model, take hot keys or open windows of its own.
    std::unique_ptr<single_instance::Instance> instance = single_instance::claim_or_exit();

    updater::run_startup_hooks();
    // A missing, unreadable or malformed ".env" is not worth a word; one that others could
    // have written is not read, and the log says so once it runs.
    dotenv::load_from_working_dir();

    auto logger_handle = init_logger();
    if (!logger_handle) {
        std::fprintf(stderr, "Failed to init logger: %s\n", logger_handle.error().chain().c_str());
        return EXIT_FAILURE;
    }
    dotenv::log_untrusted_file();
    platform::linux_desktop::warn_if_wayland_session();

    auto application = app::create_application(argc, argv);
    if (instance) {
        instance->serve(app::show_on_second_start, text::env("DISPLAY").value_or(""));
        QObject::connect(application.get(), &QCoreApplication::aboutToQuit,
                         [&instance] { instance->stop_serving(); });
    }
    ui::install_qt_translations();
    platform::install_key_store(
        std::make_shared<platform::linux_desktop::SecretServiceKeyStore>("Sonvik"));
    input::install_text_typer_factory(platform::linux_desktop::XTEST_TYPER_NAME,
                                      [] { return platform::linux_desktop::create_xtest_typer(); });

    ensure_config();
    autostart::sync_with_settings();
    updater::init();

    app::Initialized initialized = app::init();

    // Never fatal: the user's bindings, else the default one, else none until a valid save.
    hotkey::register_at_startup(*initialized.manager, {.settled = [] {
        main_window::notify_if_open();
        onboarding_window::notify_if_open();
    }});

    // A hot-key service implies a display, so the application is the UI kind here.
    auto* ui = qobject_cast<QApplication*>(application.get());
    if (!ui) {
        std::fputs("Failed to create hotkey manager: no display for the user interface\n", stderr);
        return EXIT_FAILURE;
    }
    int status = app::run(*ui, std::move(initialized));
    // A worker the quit let go (a model half loaded) ends with the process.
    app::end_around_running_workers(status);
    application.reset();
    return status;
}
