#include "sender_rule_classifier.h"

#include "database.h"
#include "support/text.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace support;

namespace backend {
namespace {

// The account's rules for these addresses (lower case), as address → category key.
std::map<std::string, std::string> load_rules(const std::string& account,
                                              const std::set<std::string>& senders) {
    std::map<std::string, std::string> rules;
    for (const SenderRule& rule : find_sender_rules(account, senders))
        rules[rule.sender_email] = rule.category_key;
    return rules;
}

} // namespace

SenderRuleClassifier::SenderRuleClassifier(std::string account_name,
                                           std::unique_ptr<Classifier> inner)
    : account_name_(std::move(account_name)), inner_(std::move(inner)) {}

std::vector<Classification>
SenderRuleClassifier::classify(const std::vector<EmailToClassify>& emails) const {
    if (emails.empty()) return {};
    std::set<std::string> senders;
    for (const auto& e : emails)
        if (!e.sender_email.empty()) senders.insert(to_lower_ascii(e.sender_email));
    const auto rules =
        senders.empty() ? std::map<std::string, std::string>{} : load_rules(account_name_, senders);

    std::vector<std::optional<Classification>> verdicts(emails.size());
    std::vector<EmailToClassify> residue;
    std::vector<size_t> residue_index;
    for (size_t i = 0; i < emails.size(); ++i) {
        const auto& e = emails[i];
        auto rule = rules.find(to_lower_ascii(e.sender_email));
        if (rule != rules.end() && is_valid_category(rule->second)) {
            verdicts[i] = Classification{
                e.msg_id, rule->second,
                "Sender rule: " + e.sender_email + " \u2192 " + rule->second, "sender_rule"};
        } else {
            residue.push_back(e);
            residue_index.push_back(i);
        }
    }
    if (!residue.empty()) {
        // Matched by id: the inner classifier may return fewer verdicts or another order.
        std::map<std::string, Classification> inner_by_id;
        for (auto& c : inner_->classify(residue))
            inner_by_id.emplace(c.msg_id, std::move(c));
        for (size_t k = 0; k < residue.size(); ++k)
            if (auto it = inner_by_id.find(residue[k].msg_id); it != inner_by_id.end())
                verdicts[residue_index[k]] = it->second;
    }
    std::vector<Classification> out;
    out.reserve(emails.size());
    for (auto& v : verdicts)
        if (v) out.push_back(std::move(*v));
    return out;
}

} // namespace backend
