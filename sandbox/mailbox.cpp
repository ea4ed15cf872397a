#include "sandbox/mailbox.h"

#include "sandbox/api_error.h"
#include "sandbox/resources.h"

#include "support/crypto.h"
#include "support/html.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace sandbox {
namespace {

constexpr size_t SNIPPET_CODE_POINTS = 200;

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

// Message-IDs named by In-Reply-To and References, lower case, angle brackets kept.
std::vector<std::string> referenced_ids(const StoredMessage& msg) {
    std::vector<std::string> ids;
    for (const std::string* header : {&msg.in_reply_to, &msg.references}) {
        size_t pos = 0;
        while ((pos = header->find('<', pos)) != std::string::npos) {
            const size_t end = header->find('>', pos);
            if (end == std::string::npos) break;
            ids.push_back(to_lower(header->substr(pos, end - pos + 1)));
            pos = end + 1;
        }
    }
    return ids;
}

void analyse(StoredMessage& msg) {
    msg.root = parse_mime(msg.raw);
    msg.subject = msg.root.header("Subject");
    msg.from = msg.root.header("From");
    msg.to = msg.root.header("To");
    msg.cc = msg.root.header("Cc");
    msg.message_id = to_lower(trimmed(msg.root.header("Message-ID")));
    msg.in_reply_to = msg.root.header("In-Reply-To");
    msg.references = msg.root.header("References");
    std::string text = find_text_part(msg.root, "text/plain");
    if (text.empty()) text = support::html_to_text(find_text_part(msg.root, "text/html"));
    const std::string collapsed = collapse_whitespace(text);
    msg.snippet = support::utf8_prefix(collapsed, SNIPPET_CODE_POINTS);
    msg.search_subject = normalise_for_search(msg.subject);
    msg.search_body = normalise_for_search(collapsed);
    msg.search_from = normalise_for_search(msg.from);
    msg.search_to = normalise_for_search(msg.to + " " + msg.cc);
    msg.payload_json =
        payload_json(msg.root).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool newer_first(const StoredMessage* a, const StoredMessage* b) {
    if (a->internal_date_ms != b->internal_date_ms)
        return a->internal_date_ms > b->internal_date_ms;
    return a->id > b->id;
}

} // namespace

const std::vector<std::string>& system_label_ids() {
    static const std::vector<std::string> ids{"CHAT",
                                              "SENT",
                                              "INBOX",
                                              "IMPORTANT",
                                              "TRASH",
                                              "DRAFT",
                                              "SPAM",
                                              "CATEGORY_FORUMS",
                                              "CATEGORY_UPDATES",
                                              "CATEGORY_PERSONAL",
                                              "CATEGORY_PROMOTIONS",
                                              "CATEGORY_SOCIAL",
                                              "STARRED",
                                              "UNREAD"};
    return ids;
}

std::string normalise_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(' ');
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || std::isalnum(c)) {
            out.push_back(static_cast<char>(std::tolower(c)));
        } else if (out.back() != ' ') {
            out.push_back(' ');
        }
    }
    if (out.back() != ' ') out.push_back(' ');
    return out;
}

std::string thread_subject(std::string_view subject) {
    std::string s = to_lower(trimmed(subject));
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view prefix : {"re:", "fwd:", "fw:", "aw:", "wg:", "tr:"}) {
            if (s.rfind(prefix, 0) == 0) {
                s = trimmed(std::string_view(s).substr(prefix.size()));
                changed = true;
            }
        }
    }
    return s;
}

bool StoredMessage::has_label(const std::string& label) const {
    return std::find(label_ids.begin(), label_ids.end(), label) != label_ids.end();
}

Mailbox::Mailbox(std::string account_email) : account_email_(std::move(account_email)) {
    clear();
}

void Mailbox::clear() {
    messages_.clear();
    threads_.clear();
    by_message_id_.clear();
    labels_.clear();
    for (const auto& id : system_label_ids()) {
        Label l;
        l.id = id;
        l.name = id;
        l.type = "system";
        l.message_list_visibility.clear();
        l.label_list_visibility.clear();
        if (id.rfind("CATEGORY_", 0) == 0 || id == "CHAT") {
            l.message_list_visibility = "hide";
            l.label_list_visibility = "labelHide";
        }
        labels_.push_back(std::move(l));
    }
    next_label_number_ = 1;
    ++history_id_;
}

const Label* Mailbox::label_by_id(const std::string& id) const {
    for (const auto& l : labels_)
        if (l.id == id) return &l;
    return nullptr;
}

const Label* Mailbox::label_by_name(const std::string& name) const {
    const std::string wanted = to_lower(name);
    for (const auto& l : labels_)
        if (to_lower(l.name) == wanted) return &l;
    return nullptr;
}

const Label& Mailbox::create_label(const std::string& name, const std::string& mlv,
                                   const std::string& llv) {
    const std::string clean = trimmed(name);
    if (clean.empty()) throw invalid_argument("Invalid label name");
    if (label_by_name(clean)) throw ApiError(409, "duplicate", "Label name exists or conflicts");
    Label l;
    l.id = "Label_" + std::to_string(next_label_number_++);
    l.name = clean;
    l.type = "user";
    l.message_list_visibility = mlv.empty() ? "show" : mlv;
    l.label_list_visibility = llv.empty() ? "labelShow" : llv;
    labels_.push_back(std::move(l));
    ++history_id_;
    return labels_.back();
}

void Mailbox::validate_label_ids(const std::vector<std::string>& ids) const {
    for (const auto& id : ids)
        if (!label_by_id(id)) throw invalid_argument("Invalid label: " + id);
}

std::string Mailbox::new_message_id(int64_t internal_date_ms) {
    // Gmail's ids are 16 hexadecimal digits that grow with time.
    for (;;) {
        const uint64_t value =
            (static_cast<uint64_t>(std::max<int64_t>(internal_date_ms, 0)) << 20) |
            (id_sequence_++ & 0xFFFFF);
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
        if (!messages_.count(buf)) return buf;
    }
}

StoredMessage& Mailbox::insert(std::string raw, const InsertOptions& options) {
    validate_label_ids(options.label_ids);
    auto msg = std::make_unique<StoredMessage>();
    msg->raw = std::move(raw);
    msg->internal_date_ms = options.internal_date_ms;
    msg->sent = options.sent;
    for (const auto& l : options.label_ids)
        add_unique(msg->label_ids, l);
    analyse(*msg);
    msg->id = new_message_id(options.internal_date_ms);

    std::string thread;
    if (options.own_thread) {
        // stays empty: a new thread
    } else if (options.thread_id && threads_.count(*options.thread_id)) {
        thread = *options.thread_id;
    } else if (!options.thread_id) {
        const std::string subject = thread_subject(msg->subject);
        for (const auto& ref : referenced_ids(*msg)) {
            auto it = by_message_id_.find(ref);
            if (it != by_message_id_.end() && thread_subject(it->second->subject) == subject) {
                thread = it->second->thread_id;
                break;
            }
        }
    }
    msg->thread_id = thread.empty() ? msg->id : thread;
    msg->history_id = ++history_id_;
    StoredMessage* ptr = msg.get();
    messages_.emplace(ptr->id, std::move(msg));
    index(ptr);
    return *ptr;
}

void Mailbox::index(StoredMessage* msg) {
    auto& list = threads_[msg->thread_id];
    list.push_back(msg);
    std::sort(list.begin(), list.end(),
              [](const StoredMessage* a, const StoredMessage* b) { return newer_first(b, a); });
    if (!msg->message_id.empty()) by_message_id_.emplace(msg->message_id, msg);
}

const StoredMessage* Mailbox::find(const std::string& id) const {
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : it->second.get();
}

std::vector<const StoredMessage*> Mailbox::thread(const std::string& thread_id) const {
    auto it = threads_.find(thread_id);
    if (it == threads_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

bool Mailbox::thread_accepts_subject(const std::string& thread_id,
                                     const std::string& subject) const {
    auto it = threads_.find(thread_id);
    if (it == threads_.end() || it->second.empty()) return false;
    return thread_subject(it->second.front()->subject) == thread_subject(subject);
}

const StoredMessage& Mailbox::modify(const std::string& id, const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove) {
    auto it = messages_.find(id);
    if (it == messages_.end()) throw not_found();
    validate_label_ids(add);
    validate_label_ids(remove);
    StoredMessage& msg = *it->second;
    for (const auto& l : add)
        add_unique(msg.label_ids, l);
    for (const auto& l : remove)
        msg.label_ids.erase(std::remove(msg.label_ids.begin(), msg.label_ids.end(), l),
                            msg.label_ids.end());
    msg.history_id = ++history_id_;
    return msg;
}

std::vector<const StoredMessage*> Mailbox::all_newest_first() const {
    std::vector<const StoredMessage*> out;
    out.reserve(messages_.size());
    for (const auto& [id, msg] : messages_)
        out.push_back(msg.get());
    std::sort(out.begin(), out.end(), newer_first);
    return out;
}

nlohmann::json Mailbox::to_json() const {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& l : labels_) {
        if (l.type != "user") continue;
        labels.push_back({{"id", l.id},
                          {"name", l.name},
                          {"messageListVisibility", l.message_list_visibility},
                          {"labelListVisibility", l.label_list_visibility}});
    }
    nlohmann::json messages = nlohmann::json::array();
    std::vector<const StoredMessage*> ordered = all_newest_first();
    std::reverse(ordered.begin(), ordered.end());
    for (const auto* m : ordered) {
        messages.push_back({{"id", m->id},
                            {"threadId", m->thread_id},
                            {"labelIds", m->label_ids},
                            {"internalDate", m->internal_date_ms},
                            {"historyId", m->history_id},
                            {"sent", m->sent},
                            {"raw", support::base64url_encode(m->raw, true)}});
    }
    return {{"account", account_email_},
            {"historyId", history_id_},
            {"nextLabelNumber", next_label_number_},
            {"labels", labels},
            {"messages", messages}};
}

void Mailbox::load_json(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("messages") || !state["messages"].is_array())
        throw std::runtime_error("mailbox state has no message list");
    clear();
    for (const auto& l : state.value("labels", nlohmann::json::array())) {
        Label label;
        label.id = l.at("id").get<std::string>();
        label.name = l.at("name").get<std::string>();
        label.message_list_visibility = l.value("messageListVisibility", "show");
        label.label_list_visibility = l.value("labelListVisibility", "labelShow");
        labels_.push_back(std::move(label));
    }
    next_label_number_ = state.value("nextLabelNumber", labels_.size() + 1);
    for (const auto& m : state["messages"]) {
        auto msg = std::make_unique<StoredMessage>();
        msg->id = m.at("id").get<std::string>();
        msg->thread_id = m.at("threadId").get<std::string>();
        msg->label_ids = m.at("labelIds").get<std::vector<std::string>>();
        msg->internal_date_ms = m.at("internalDate").get<int64_t>();
        msg->history_id = m.value("historyId", uint64_t{0});
        msg->sent = m.value("sent", false);
        const auto raw = support::base64url_decode(m.at("raw").get<std::string>());
        if (!raw) throw std::runtime_error("a stored message is not base64");
        msg->raw = *raw;
        analyse(*msg);
        StoredMessage* ptr = msg.get();
        messages_[ptr->id] = std::move(msg);
        index(ptr);
    }
    history_id_ = std::max<uint64_t>(history_id_, state.value("historyId", uint64_t{0}));
}

} // namespace sandbox
