// The desktop entry: logging, the embedded server, the browser opener, then the main thread
// waits (for the tray, or for SIGINT/SIGTERM when no tray can be shown).
#include "process.h"
#include "sandbox_mode.h"
#include "support/background.h"
#include "support/desktop.h"
#include "support/logging.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <memory>
#include <thread>

namespace launcher {
namespace {

support::Logger log_("launcher.main");

void auto_open_on_first_ready(AppServer& server) {
    std::thread([&server] {
        support::set_thread_name("auto-open");
        if (!server.wait_until_ready(std::chrono::duration<double>(15.0))) return;
        if (!support::has_display()) return;
        support::open_url(server.url());
    }).detach();
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, so that the
// main thread alone receives them through sigwait.
sigset_t block_termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App cli{
        "Nimbal Email: triages your Gmail on this computer. Opens the dashboard in your browser."};
    bool sandbox = false;
    cli.add_flag("--sandbox", sandbox,
                 "Try the product on a built-in, made-up mailbox (its own app home, no Google "
                 "account needed)");
    CLI11_PARSE(cli, argc, argv);

    support::configure_logging();
    const sigset_t signals = block_termination_signals();

    std::unique_ptr<SandboxMode> sandbox_mode;
    if (sandbox) {
        use_sandbox_app_home();
        sandbox_mode = std::make_unique<SandboxMode>();
        try {
            sandbox_mode->start();
        } catch (const std::exception& e) {
            log_.error("cannot start the sandbox: {}", e.what());
            return 1;
        }
    }

    // The tunnel daemon's executable is provisioned here once remote access is supported.
    static AppServer server; // outlives the detached opener thread
    try {
        server.start();
    } catch (const std::exception& e) {
        log_.error("cannot start: {}", e.what());
        return 1;
    }
    auto_open_on_first_ready(server);
    // Without a tray the main thread waits for a termination signal.
    int sig = 0;
    sigwait(&signals, &sig);
    log_.info("received signal {}; stopping", sig);
    server.stop();
    if (sandbox_mode) sandbox_mode->stop();
    return 0;
}

} // namespace launcher

int main(int argc, char** argv) {
    return launcher::main(argc, argv);
}
