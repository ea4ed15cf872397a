// Release manifests signed by their publisher. The publisher signs, with Ed25519 and the
// openssl command line alone, a short text made of what decides which code runs here: the
// version and the digests of the source archive and of each installer. The signature travels
// as the manifest's "signature" (base64); this build holds the public key.
#include "support/crypto.h"
#include "support/env.h"
#include "support/logging.h"
#include "support/text.h"
#include "updater.h"
#include "updater_internal.h"

#include <algorithm>

#ifndef NIMBAL_DEFAULT_RELEASE_PUBKEY
#define NIMBAL_DEFAULT_RELEASE_PUBKEY ""
#endif

namespace backend {
using namespace updater_internal;

const char* const DEFAULT_RELEASE_PUBKEY = NIMBAL_DEFAULT_RELEASE_PUBKEY;

namespace {

support::Logger log_("backend.updater");

std::string release_key_setting() {
    std::string key = support::trim(support::env_get("SORVANE_RELEASE_PUBKEY"));
    if (key.empty()) key = support::trim(DEFAULT_RELEASE_PUBKEY);
    return key;
}

bool is_hex_digest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Only names that can be a platform key; anything else could smuggle a line break into the
// signed text, and no build would look such an installer up anyway.
bool is_platform_name(const std::string& s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

} // namespace

bool verifies_release_publisher() {
    return !release_key_setting().empty();
}

namespace updater_internal {

std::string release_signing_text(const std::string& version, const std::string& sha256,
                                 const nlohmann::json& assets) {
    std::string text = "nimbal-email release\nversion " + version + "\nsha256 " +
                       support::to_lower_ascii(sha256) + "\n";
    if (!assets.is_object()) return text;
    // An object keeps its members in byte order of their names: the order the publisher uses.
    for (const auto& [platform, asset] : assets.items()) {
        if (!is_platform_name(platform) || !asset.is_object() || !asset.contains("sha256") ||
            !asset["sha256"].is_string())
            continue;
        const std::string digest = support::to_lower_ascii(asset["sha256"].get<std::string>());
        if (is_hex_digest(digest)) text += "asset " + platform + " " + digest + "\n";
    }
    return text;
}

bool signed_by_publisher(const nlohmann::json& manifest, const std::string& version,
                         const std::string& sha256) {
    const std::string setting = release_key_setting();
    if (setting.empty()) return true;
    const auto key = support::base64url_decode(setting);
    if (!key || key->size() != support::ED25519_PUBLIC_KEY_BYTES) {
        log_.warning("update check: the release public key is not a base64 Ed25519 key; skipping");
        note_error("This build's publisher key is not a valid Ed25519 key, so no update can be "
                   "verified.");
        return false;
    }
    const auto& signature = manifest.contains("signature") ? manifest["signature"] : nullptr;
    if (!signature.is_string() || support::trim(signature.get<std::string>()).empty()) {
        log_.warning("update check: release manifest {} is not signed; skipping", version);
        note_error("The newest release is not signed by its publisher, so it is not offered.");
        return false;
    }
    const auto raw = support::base64url_decode(signature.get<std::string>());
    const nlohmann::json assets =
        manifest.contains("assets") ? manifest["assets"] : nlohmann::json::object();
    if (!raw ||
        !support::ed25519_verify(*key, release_signing_text(version, sha256, assets), *raw)) {
        log_.warning("update check: release manifest {} signature does not verify; skipping",
                     version);
        note_error("The newest release's signature does not match this build's publisher key, so "
                   "it is not offered.");
        return false;
    }
    log_.info("update check: release {} is signed by its publisher", version);
    return true;
}

} // namespace updater_internal

} // namespace backend
