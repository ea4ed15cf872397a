// The desktop entry: logging, the embedded server, the browser opener, then the main thread
// runs the tray until Quit or SIGINT/SIGTERM (or, when no tray can be shown, waits for one of
// those signals).
#include "web/main.h"
#include "autostart.h"
#include "instance.h"
#include "process.h"
#include "sandbox_mode.h"
#include "support/background.h"
#include "support/desktop.h"
#include "support/logging.h"
#include "tray.h"
#include "tray_gtk.h"
#include "tunnel_binary.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace launcher {
namespace {

support::Logger log_("launcher.main");

// The opener is joined before main returns (it uses the server object): `quitting` makes it
// give up early.
std::thread auto_open_on_first_ready(AppServer& server, const std::atomic<bool>& quitting) {
    return std::thread([&server, &quitting] {
        support::set_thread_name("auto-open");
        if (!server.wait_until_ready(std::chrono::duration<double>(15.0), &quitting)) return;
        if (!support::has_display()) return;
        support::open_url(server.url());
    });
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

// Waits for SIGINT or SIGTERM.
void wait_for_termination_signal(const sigset_t& signals) {
    int sig = 0;
    sigwait(&signals, &sig);
    log_.info("received signal {}; stopping", sig);
}

// The tray on this thread until Quit or a termination signal. The signals are taken by a
// thread of their own, which ends the tray's loop; after Quit that thread is woken with a
// signal of its own and leaves.
void run_tray(AppServer& server, TrayBackend& backend, const sigset_t& signals) {
    std::atomic<bool> tray_ended{false};
    std::thread watcher([&] {
        support::set_thread_name("signals");
        int sig = 0;
        sigwait(&signals, &sig);
        if (tray_ended) return;
        log_.info("received signal {}; stopping", sig);
        backend.stop();
    });
    LauncherTray(server, Autostart(autostart_place()), backend).run();
    tray_ended = true;
    pthread_kill(watcher.native_handle(), SIGTERM); // pending for it alone; blocked everywhere
    watcher.join();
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
    prepare_app_home(sandbox);
    raise_descriptor_limit();
    const sigset_t signals = block_termination_signals();

    // A copy of the program already serves here: show its dashboard and leave it the port.
    const std::string own_url = "http://127.0.0.1:" + std::to_string(detail::default_port());
    if (instance_answers("127.0.0.1", detail::default_port(), std::chrono::milliseconds(1500))) {
        log_.info("already running at {}; opening its dashboard", own_url);
        if (support::has_display()) support::open_url(own_url);
        return 0;
    }

    std::unique_ptr<SandboxMode> sandbox_mode;
    if (sandbox) {
        sandbox_mode = std::make_unique<SandboxMode>();
        try {
            sandbox_mode->start();
        } catch (const std::exception& e) {
            log_.error("cannot start the sandbox: {}", e.what());
            return 1;
        }
    }

    std::atomic<TrayBackend*> shown_tray{nullptr};
    AppServer server("127.0.0.1", std::nullopt, [&shown_tray] {
        auto app = backend::web::create_app();
        // A switch in Settings moves the tray's check mark too.
        register_autostart_routes(*app, autostart_place(), [&shown_tray] {
            if (TrayBackend* tray = shown_tray.load()) tray->refresh_menu();
        });
        return app;
    });
    try {
        server.start();
    } catch (const std::system_error& e) {
        const bool taken = e.code() == std::errc::address_in_use;
        // A copy started at the same moment took the port first: show its dashboard.
        if (taken && wait_for_instance(server.host(), server.port(), std::chrono::seconds(10))) {
            log_.info("already running at {}; opening its dashboard", server.url());
            if (sandbox_mode) sandbox_mode->stop(false);
            if (support::has_display()) support::open_url(server.url());
            return 0;
        }
        if (sandbox_mode) sandbox_mode->stop(false);
        if (taken)
            log_.error("Port {} is in use by another program, so the dashboard cannot be served "
                       "there. Stop that program, or start Nimbal Email with {} set to a free "
                       "port.",
                       server.port(), PORT_ENV);
        else
            log_.error("cannot start: {}", e.what());
        return 1;
    } catch (const std::exception& e) {
        log_.error("cannot start: {}", e.what());
        return 1;
    }
    std::atomic<bool> quitting{false};
    std::thread opener = auto_open_on_first_ready(server, quitting);
    std::string no_tray;
    // The tray outlives the server: a request may still be refreshing its menu.
    const std::unique_ptr<TrayBackend> tray = make_desktop_tray_backend(&no_tray);
    if (tray) {
        shown_tray = tray.get();
        run_tray(server, *tray, signals);
        shown_tray = nullptr;
    } else {
        // Without a tray the main thread waits for a termination signal.
        log_.info("no tray icon: {}", no_tray);
        wait_for_termination_signal(signals);
    }
    quitting = true;
    opener.join();
    server.stop();
    if (sandbox_mode) sandbox_mode->stop();
    // A handler, a background task (a briefing, a sweep) or a scheduled run may still use
    // process-wide objects: leave without running the static destructors under it.
    if (server.left_work_behind() || support::BackgroundTasks::busy() ||
        support::DetachedWork::busy()) {
        log_.warning("work still running at exit; ending the process without waiting for it");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace launcher

int main(int argc, char** argv) {
    return launcher::main(argc, argv);
}
