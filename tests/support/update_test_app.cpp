// An installed release in miniature for the update tests. Installed as
// R/versions/<v>/bin/sonvik, it runs the start-up hook like the program, records that it
// started in R/started-<v>, and with SONVIK_TEST_INSTALL=1 installs the newest release of
// the feed through the updater, printing the status it ends on when that fails. Its
// environment goes to R/environment-<v>.
//
//   SONVIK_TEST_FEED     feed address (http://127.0.0.1:<port>)
//   SONVIK_TEST_PUBKEY   the feed's Ed25519 public key, 64 hexadecimal digits
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "update_framework/update_framework.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace sonvik;

namespace {

update_framework::PublicKey parse_key(const char* hex) {
    update_framework::PublicKey key{};
    for (size_t i = 0; hex && i < key.size() && hex[2 * i] && hex[2 * i + 1]; ++i)
        key[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return key;
}

std::string status_text(const updater::UpdateStatus& status) {
    if (auto* f = std::get_if<updater::status::Failed>(&status))
        return "Failed: " + f->message;
    if (auto* u = std::get_if<updater::status::Unavailable>(&status))
        return "Unavailable: " + u->message;
    if (std::holds_alternative<updater::status::UpToDate>(status))
        return "UpToDate";
    return "busy";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path exe = fs::canonical("/proc/self/exe");
    const fs::path version_dir = exe.parent_path().parent_path();
    update_framework::UpdateConfig config;
    config.root = version_dir.parent_path().parent_path();
    config.version = version_dir.filename().string();
    config.feed_url = std::getenv("SONVIK_TEST_FEED") ? std::getenv("SONVIK_TEST_FEED") : "";
    config.pubkey = parse_key(std::getenv("SONVIK_TEST_PUBKEY"));

    update_framework::run_startup_hooks(config);
    {
        // What it was started with: after an update, what the helper was given. Written out
        // before the start is marked, which is what the tests wait for before reading it.
        std::ofstream environment(config.root / ("environment-" + config.version));
        for (char** entry = environ; *entry; ++entry)
            environment << *entry << "\n";
    }
    std::ofstream(config.root / ("started-" + config.version), std::ios::app) << ::getpid() << "\n";

    const char* install = std::getenv("SONVIK_TEST_INSTALL");
    if (!install || std::string(install) != "1")
        return 0;
    // The version started after the switch must not install again.
    ::unsetenv("SONVIK_TEST_INSTALL");

    QCoreApplication app(argc, argv);
    updater::set_manager_factory(
        [config](const std::string&) { return update_framework::new_update_manager(config); });
    updater::init();
    updater::begin_install_update();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [] {
        const updater::UpdateStatus status = updater::snapshot().status;
        if (updater::is_busy(status))
            return;
        std::printf("%s\n", status_text(status).c_str());
        std::fflush(stdout);
        QCoreApplication::exit(3);
    });
    poll.start(20);
    return app.exec();
}
