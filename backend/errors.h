#pragma once
// Typed errors shared by every module. The web layer maps each to an HTTP status.
#include <stdexcept>
#include <string>

namespace backend {

// Bad input with a user-facing message (HTTP 400).
class ValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No such account, label key or object (HTTP 404).
class KeyLookupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Credentials missing, expired or revoked, or the account is disabled.
class AccountAuthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The reply composer could not produce a draft.
class GenerationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The reply composer was given input it cannot work with.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An error answer of the Gmail API: HTTP status and Google's reason code.
class GmailHttpError : public std::runtime_error {
  public:
    GmailHttpError(int status, std::string reason, const std::string& message)
        : std::runtime_error(message), status(status), reason(std::move(reason)) {}
    int status;
    std::string reason;
};

} // namespace backend
