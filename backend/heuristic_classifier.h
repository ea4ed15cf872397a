#pragma once
// The free, offline classifier: regular expressions decide whether the sender looks like a
// real person and, for automated mail, which transactional or bulk bucket the text belongs to.
#include "classifier.h"

#include <string_view>

namespace backend {

class HeuristicClassifier : public Classifier {
  public:
    std::string name() const override { return "heuristic"; }
    std::vector<Classification> classify(const std::vector<EmailToClassify>& emails) const override;
    Classification classify_one(const EmailToClassify& email) const;
};

// A sender is a person unless the local part of the address, or a lone or missing display
// name, looks like an automated mailbox. The briefing's VIP scan applies the same rule.
bool looks_like_real_person(std::string_view name, std::string_view email);

// Internal pieces of the classifier, exposed for its tests.
namespace detail {

// Action language, or at least two question marks, in the examined text.
bool has_action_signal(std::string_view text);

// Whether expression `family` (0 action, then receipt, order, promotion, newsletter,
// notification) matches `text`: by a plain search, and by the keyword pass with anchored
// matches that the classifier uses. The two must always agree.
bool matches_by_search(int family, std::string_view text);
bool matches_by_keywords(int family, std::string_view text);

} // namespace detail

} // namespace backend
