#include "classifier.h"

#include "claude_classifier.h"
#include "config.h"
#include "heuristic_classifier.h"
#include "sender_rule_classifier.h"
#include "support/logging.h"
#include "support/text.h"

using namespace support;

namespace backend {
namespace {
Logger log_("backend.classifier");
} // namespace

bool is_valid_category(std::string_view key) {
    return VALID_CATEGORIES.count(key) > 0;
}

std::unique_ptr<Classifier> ClassifierFactory::for_account(const AccountConfig& account) {
    const SettingsPtr settings = get_settings();
    std::string wanted = to_lower_ascii(account.classifier);
    if (wanted.empty()) wanted = "heuristic";

    std::unique_ptr<Classifier> inner;
    if (wanted == "claude") {
        const auto& key = settings->anthropic_api_key;
        if (key && !key->empty()) {
            inner = std::make_unique<ClaudeClassifier>(*key, CLAUDE_MODEL);
        } else {
            log_.warning("Account {} wants Claude classifier but ANTHROPIC_API_KEY is unset; "
                         "falling back to heuristic",
                         account.name);
        }
    }
    if (!inner) inner = std::make_unique<HeuristicClassifier>();
    return std::make_unique<SenderRuleClassifier>(account.name, std::move(inner));
}

} // namespace backend
