#include "sandbox/gmail_emulator.h"

#include "sandbox/api_error.h"
#include "sandbox/resources.h"
#include "sandbox/service.h"

#include "support/files.h"

#include <date/date.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <stdexcept>

#ifndef NIMBAL_SOURCE_ROOT
#define NIMBAL_SOURCE_ROOT ""
#endif

namespace fs = std::filesystem;

namespace sandbox {
namespace {

constexpr int STATE_VERSION = 1;

fs::path executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

} // namespace

fs::path default_labels_yaml_path() {
    const fs::path dir = executable_dir();
    std::vector<fs::path> candidates;
    if (!dir.empty()) {
        candidates.push_back(dir / "../../backend/_defaults/labels.yaml");
        candidates.push_back(dir / "../share/nimbal-email/_defaults/labels.yaml");
        candidates.push_back(dir / "../backend/_defaults/labels.yaml");
    }
    if (std::string(NIMBAL_SOURCE_ROOT).size())
        candidates.push_back(fs::path(NIMBAL_SOURCE_ROOT) / "backend/_defaults/labels.yaml");
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return fs::weakly_canonical(c, ec);
    }
    return candidates.empty() ? fs::path("backend/_defaults/labels.yaml") : candidates.back();
}

std::vector<std::string> read_label_names(const fs::path& labels_yaml) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(labels_yaml.string());
    } catch (const YAML::Exception& e) {
        throw std::runtime_error("cannot read " + labels_yaml.string() + ": " + e.what());
    }
    std::vector<std::string> names;
    const YAML::Node labels = root["labels"];
    if (!labels || !labels.IsSequence())
        throw std::runtime_error(labels_yaml.string() + " has no labels list");
    for (const auto& item : labels) {
        if (item.IsMap() && item["name"] && item["name"].IsScalar())
            names.push_back(item["name"].as<std::string>());
    }
    return names;
}

std::string GmailEmulator::base_url() const {
    std::lock_guard lock(service_->mutex);
    return service_->base_url;
}
std::string GmailEmulator::token_uri() const {
    return base_url() + "/token";
}
std::string GmailEmulator::auth_uri() const {
    return base_url() + "/o/oauth2/auth";
}
std::string GmailEmulator::revoke_uri() const {
    return base_url() + "/revoke";
}
const std::string& GmailEmulator::email() const {
    return options_.email;
}

std::string GmailEmulator::client_id() const {
    std::lock_guard lock(service_->mutex);
    return service_->oauth.client_id();
}

std::string GmailEmulator::client_secret() const {
    std::lock_guard lock(service_->mutex);
    return service_->oauth.client_secret();
}

nlohmann::json GmailEmulator::client_secret_json() const {
    std::lock_guard lock(service_->mutex);
    return service_->client_json_locked();
}

TokenGrant GmailEmulator::issue_tokens(const std::string& scope) {
    std::lock_guard lock(service_->mutex);
    return service_->oauth.issue(scope, now_ms(), service_->knobs.access_token_lifetime_s);
}

nlohmann::json GmailEmulator::authorized_user_json(const TokenGrant& grant) const {
    using namespace std::chrono;
    const auto expiry = time_point_cast<seconds>(system_clock::now()) + seconds(grant.expires_in);
    std::vector<std::string> scopes;
    std::istringstream in(grant.scope);
    for (std::string s; in >> s;)
        scopes.push_back(s);
    return {{"token", grant.access_token},
            {"refresh_token", grant.refresh_token},
            {"token_uri", token_uri()},
            {"client_id", client_id()},
            {"client_secret", client_secret()},
            {"scopes", scopes},
            {"universe_domain", "googleapis.com"},
            {"account", ""},
            {"expiry", date::format("%FT%TZ", expiry)}};
}

void GmailEmulator::reset() {
    std::lock_guard lock(service_->mutex);
    service_->reset_locked();
}

void GmailEmulator::seed(const SeedOptions& options) {
    std::lock_guard lock(service_->mutex);
    service_->seed_locked(options.now_ms ? options.now_ms : now_ms());
}

std::string GmailEmulator::add_message(const NewMessage& message) {
    std::lock_guard lock(service_->mutex);
    return service_->add_message_locked(message);
}

std::vector<std::string> GmailEmulator::label_ids(const std::string& message_id) const {
    std::lock_guard lock(service_->mutex);
    const StoredMessage* msg = service_->mailbox.find(message_id);
    if (!msg) throw std::out_of_range("no message " + message_id);
    return msg->label_ids;
}

std::vector<std::string> GmailEmulator::label_names(const std::string& message_id) const {
    std::lock_guard lock(service_->mutex);
    const StoredMessage* msg = service_->mailbox.find(message_id);
    if (!msg) throw std::out_of_range("no message " + message_id);
    std::vector<std::string> names;
    for (const auto& id : msg->label_ids)
        if (const Label* l = service_->mailbox.label_by_id(id)) names.push_back(l->name);
    return names;
}

std::string GmailEmulator::label_id(const std::string& name) const {
    std::lock_guard lock(service_->mutex);
    const Label* l = service_->mailbox.label_by_name(name);
    return l ? l->id : "";
}

std::vector<SentMessage> GmailEmulator::sent_messages() const {
    std::lock_guard lock(service_->mutex);
    return service_->sent_locked();
}

size_t GmailEmulator::message_count() const {
    std::lock_guard lock(service_->mutex);
    return service_->mailbox.message_count();
}

nlohmann::json GmailEmulator::message_json(const std::string& id, const std::string& format) const {
    std::lock_guard lock(service_->mutex);
    const StoredMessage* msg = service_->mailbox.find(id);
    if (!msg) throw std::out_of_range("no message " + id);
    return nlohmann::json::parse(render_message(*msg, parse_format(format)));
}

void GmailEmulator::set_knobs(const Knobs& knobs) {
    std::lock_guard lock(service_->mutex);
    service_->knobs = knobs;
    service_->quota.refill_fully();
}

Knobs GmailEmulator::knobs() const {
    std::lock_guard lock(service_->mutex);
    return service_->knobs;
}

void GmailEmulator::add_fault(const FaultRule& rule) {
    std::lock_guard lock(service_->mutex);
    service_->faults.push_back(rule);
}

void GmailEmulator::clear_faults() {
    std::lock_guard lock(service_->mutex);
    service_->faults.clear();
}

bool GmailEmulator::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(service_->mutex);
    return service_->oauth.revoke(token);
}

void GmailEmulator::expire_access_tokens() {
    std::lock_guard lock(service_->mutex);
    service_->oauth.expire_access_tokens();
}

std::vector<RecordedCall> GmailEmulator::calls() const {
    std::lock_guard lock(service_->mutex);
    return {service_->call_log.begin(), service_->call_log.end()};
}

void GmailEmulator::clear_calls() {
    std::lock_guard lock(service_->mutex);
    service_->call_log.clear();
}

void GmailEmulator::save_state(const fs::path& file) const {
    std::string text;
    {
        std::lock_guard lock(service_->mutex);
        const nlohmann::json state{{"version", STATE_VERSION},
                                   {"mailbox", service_->mailbox.to_json()},
                                   {"oauth", service_->oauth.to_json()}};
        text = state.dump();
    }
    // It holds the OAuth client's secret and the tokens: the owner's only.
    support::atomic_write_file(file, text, fs::perms(0600));
}

void GmailEmulator::load_state(const fs::path& file) {
    const std::string text = support::read_file_or_throw(file);
    nlohmann::json state;
    try {
        state = nlohmann::json::parse(text);
        if (state.value("version", 0) != STATE_VERSION)
            throw std::runtime_error("unsupported state version");
        if (state.at("mailbox").value("account", "") != options_.email)
            throw std::runtime_error("the state belongs to another account");
        Mailbox mailbox(options_.email);
        mailbox.load_json(state.at("mailbox"));
        OAuthServer oauth;
        oauth.load_json(state.at("oauth"));
        std::lock_guard lock(service_->mutex);
        service_->mailbox = std::move(mailbox);
        service_->oauth = std::move(oauth);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("malformed state file " + file.string() + ": " + e.what());
    }
}

} // namespace sandbox
