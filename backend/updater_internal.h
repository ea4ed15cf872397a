#pragma once
// What the files of the updater share among themselves: the release check (update_check), the
// verified download (update_download), the archive staging (update_staging), the hand-over to
// the runner (update_apply), the installers of packaged builds (update_installer), the
// publisher's signature (update_signature) and the state and job (updater). Nothing outside these
// files includes it.
#include "updater.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backend::updater_internal {

std::chrono::milliseconds ms(double seconds);
// The version this process runs (or the one a test gave).
std::string running_version();
std::string as_text(const nlohmann::json& v);
std::string head(const std::string& body, size_t n = 200);
// What the dashboard shows as the failure of the current check.
void note_error(const std::string& error);
void store_native_update(std::optional<UpdateInfo> info);

// Set by tests; empty when not.
std::function<void(const std::filesystem::path&)> installer_opener_override();
std::function<void()> exit_override();
std::vector<std::pair<std::string, std::string>> runner_env_override();

// ---- publisher signatures (update_signature) ----

// What the publisher signs: "nimbal-email release", then "version <v>", "sha256 <digest>" and
// one "asset <platform> <digest>" per installer in byte order of the platforms, each line
// ending in a line feed, digests in lowercase hexadecimal.
std::string release_signing_text(const std::string& version, const std::string& sha256,
                                 const nlohmann::json& assets);
// True when this build verifies no publisher, or the manifest's signature is the publisher's;
// otherwise one warning and the reason noted for the dashboard.
bool signed_by_publisher(const nlohmann::json& manifest, const std::string& version,
                         const std::string& sha256);

// ---- downloads (update_download) ----

// POSTs `body` to the release service's download endpoint; the pre-signed URL, or nothing
// with one warning naming the case.
std::optional<std::string> signed_url(const nlohmann::json& body, const char* who);
// Streams `url` into `partial`; false (file removed) on any failure.
bool stream_to(const std::string& url, const std::filesystem::path& partial, const char* who);
// Hashes `partial`, renames it to `target` when the digest matches; removes it otherwise.
std::optional<std::filesystem::path> verify_and_keep(const std::filesystem::path& partial,
                                                     const std::filesystem::path& target,
                                                     const std::string& expected, const char* who);
bool reuse_if_verified(const std::filesystem::path& target, const std::string& expected,
                       const char* who);
// Bytes received and expected (0: unknown) while a download runs.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> download_progress();

} // namespace backend::updater_internal
