// nimbal-email-backlog: sweeps historical mail of one account over a date window from the
// command line, the way the server's backlog sweep does. A window whose earlier sweep was
// interrupted is taken up where it stopped.
//
//   nimbal-email-backlog --account NAME --since YYYY-MM-DD --until YYYY-MM-DD
//                        [--batch-size N] [--delay SECONDS] [--max-pages N]
//
// Exit status: 0 when the sweep completed, 1 when it failed, 2 for bad options or an account
// that cannot be swept.
#include "backlog.h"
#include "config.h"
#include "database.h"
#include "support/logging.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Sweep historical Gmail messages and apply classifier labels."};
    std::string account_name, since_text, until_text;
    int batch_size = backend::DEFAULT_BATCH_SIZE;
    double delay = backend::DEFAULT_DELAY_SECONDS;
    std::optional<int> max_pages;
    app.add_option("--account", account_name, "Account name (per accounts.yaml)")->required();
    app.add_option("--since", since_text, "YYYY-MM-DD inclusive")->required();
    app.add_option("--until", until_text, "YYYY-MM-DD exclusive")->required();
    app.add_option("--batch-size", batch_size)->capture_default_str();
    app.add_option("--delay", delay, "Seconds between batches")->capture_default_str();
    app.add_option("--max-pages", max_pages, "Stop after N pages (for testing)");

    const auto usage_error = [&](const std::string& message) {
        std::cerr << app.help() << "\nerror: " << message << '\n';
        return 2;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    const auto since = backend::parse_backlog_date(since_text);
    if (!since) return usage_error("--since: expected a date YYYY-MM-DD, got " + since_text);
    const auto until = backend::parse_backlog_date(until_text);
    if (!until) return usage_error("--until: expected a date YYYY-MM-DD, got " + until_text);

    support::configure_logging();
    try {
        const backend::SettingsPtr settings = backend::get_settings();
        const backend::AccountConfig* account = nullptr;
        for (const auto& a : settings->accounts)
            if (a.name == account_name) {
                account = &a;
                break;
            }
        if (!account) {
            std::cerr << "\u274c Unknown account: " << account_name << '\n';
            return 2;
        }
        if (!account->enabled) {
            std::cerr << "\u274c Account '" << account_name
                      << "' is disabled in config/accounts.yaml\n";
            return 2;
        }
        backend::init_db();
        const backend::BacklogResult r =
            backend::run_backlog(*account, *since, *until, batch_size, delay, max_pages);
        std::cout << "Backlog #" << r.run_id << ' ' << r.state
                  << ": processed=" << r.processed_count << " skipped=" << r.skipped_count
                  << " errors=" << r.error_count << std::endl;
        if (r.error) {
            std::cerr << "  error: " << *r.error << '\n';
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "nimbal-email-backlog: " << e.what() << '\n';
        return 1;
    }
}
