// nimbal-email-classify: offline evaluation and benchmarking of the classifiers.
//
//   nimbal-email-classify [--account NAME] [--batch-size N] < records.jsonl > verdicts.jsonl
//
// Exit status: 0 when every line was classified, 1 when some line was malformed (reported on
// standard error and skipped), 2 when the classifier could not be set up or failed.
#include "classify_command.h"

#include "config.h"
#include "database.h"
#include "heuristic_classifier.h"
#include "support/logging.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace {

// The account's classifier as the briefing builds it: its sender rules from the app home's
// database, the model when the account asks for it and a key is configured.
std::unique_ptr<backend::Classifier> account_classifier(const std::string& name) {
    const backend::SettingsPtr settings = backend::get_settings();
    const backend::AccountConfig& account = settings->account(name);
    backend::init_db();
    return backend::ClassifierFactory::for_account(account);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Classifies e-mails read as JSON lines from standard input and writes one "
                 "classification per line to standard output."};
    std::string account;
    size_t batch_size = 200;
    app.add_option("--account", account,
                   "Use this account's classifier (sender rules, and the model when the account "
                   "asks for it and an API key is configured) instead of the heuristics");
    app.add_option("--batch-size", batch_size, "Records per classifier call")
        ->check(CLI::Range(size_t{1}, size_t{100000}));
    CLI11_PARSE(app, argc, argv);

    support::configure_logging();
    std::ios::sync_with_stdio(false);
    try {
        std::unique_ptr<backend::Classifier> classifier;
        if (account.empty())
            classifier = std::make_unique<backend::HeuristicClassifier>();
        else
            classifier = account_classifier(account);
        const auto outcome =
            tools::run_classify(*classifier, batch_size, std::cin, std::cout, std::cerr);
        return outcome.malformed_lines > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "nimbal-email-classify: " << e.what() << '\n';
        return 2;
    }
}
