#pragma once
// Small wrappers over OpenSSL: random bytes, encodings, HMAC, SHA-256, scrypt, Ed25519.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace support {

std::string random_bytes(size_t n);
std::string to_hex(const std::string& bytes);
std::optional<std::string> from_hex(const std::string& hex);
std::string base64url_encode(const std::string& bytes, bool pad = false);
// Lenient: accepts both alphabets, with or without padding; skips whitespace.
std::optional<std::string> base64url_decode(const std::string& text);
std::string base64_encode(const std::string& bytes);

std::string hmac_sha256(const std::string& key, const std::string& data);
std::string sha256(const std::string& data);
// The lowercase hexadecimal SHA-256 of a file read `chunk` bytes at a time; nothing when it
// cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, size_t chunk = 65536);
// Throws std::runtime_error when the derivation fails.
std::string scrypt(const std::string& password, const std::string& salt, uint64_t n, uint64_t r,
                   uint64_t p, size_t length);
bool constant_time_equals(const std::string& a, const std::string& b);

inline constexpr size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr size_t ED25519_SIGNATURE_BYTES = 64;
// Whether `signature` (64 bytes) is the Ed25519 signature of `message` by the raw 32-byte
// `public_key`. False for keys or signatures of another size.
bool ed25519_verify(const std::string& public_key, const std::string& message,
                    const std::string& signature);

// A random (version 4) UUID: 36-character hyphenated form, or 32 hex digits when compact.
std::string uuid4(bool compact = false);

} // namespace support
