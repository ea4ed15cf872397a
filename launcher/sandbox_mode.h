#pragma once
// Sandbox mode: the product against an in-process Gmail emulator with a believable mailbox,
// so that it can be tried before connecting a Google account.
#include <filesystem>
#include <memory>

namespace sandbox {
class GmailEmulator;
}

namespace launcher {

inline constexpr const char* SANDBOX_ACCOUNT = "sandbox";

// The sandbox's own app home: ~/.nimbal-email-sandbox, unless NIMBAL_EMAIL_HOME names one.
void use_sandbox_app_home();

class SandboxMode {
  public:
    SandboxMode();
    ~SandboxMode(); // saves the mailbox
    SandboxMode(const SandboxMode&) = delete;
    SandboxMode& operator=(const SandboxMode&) = delete;

    // Starts the emulator (from the saved mailbox, else a fresh seed), points the product's
    // Gmail calls at it, and prepares the "sandbox" account with a client file and a token.
    void start();
    // Saves the mailbox to the app home (unless `keep_mailbox` is false: another copy of the
    // program owns it) and stops the emulator. Idempotent.
    void stop(bool keep_mailbox = true);

    std::filesystem::path state_path() const;
    sandbox::GmailEmulator& emulator() { return *emulator_; }

  private:
    std::unique_ptr<sandbox::GmailEmulator> emulator_;
    bool running_ = false;
};

} // namespace launcher
