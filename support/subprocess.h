#pragma once
// Running other programs: always an argument vector (never a shell command line), with a
// time-out, output captured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct CommandResult {
    int exit_code = -1; // -1 when the program could not start or was killed
    bool timed_out = false;
    bool started = false;
    std::string out;
    std::string err;
};

// Runs the program to completion (killing it at the time-out) and returns what it printed.
// `input` is written to its standard input. Never throws.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input = "");

// Every child started by this module holds only its standard descriptors (0, 1, 2): nothing
// this process opened reaches it.

// Marks every descriptor of this process above 2 close-on-exec, for descriptors opened by a
// library that offers no such flag (the server's accepted connections).
void mark_descriptors_close_on_exec();

// A program started to run beside this process (a daemon, a detached helper).
struct SpawnOptions {
    // Standard output and error are appended to this file (created 0600); empty: /dev/null.
    std::filesystem::path output;
    // Its own session and process group: the terminal's signals do not reach it.
    bool new_session = false;
    // Added to (or replacing in) this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
};

// Starts `argv` (looked up on PATH when argv[0] has no slash) with standard input from
// /dev/null. Throws std::system_error when it cannot be started (the error names why).
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);

// A started child that this process waits for. Not copyable; the destructor does not stop
// the child (a daemon may outlive its handle), but reaps it when it has already exited.
class ChildHandle {
  public:
    explicit ChildHandle(pid_t pid) : pid_(pid) {}
    ~ChildHandle();
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;

    pid_t pid() const { return pid_; }
    // Looks without waiting; once it has exited the exit status is kept.
    bool running();
    // The exit code, or 128 + the signal that ended it; nothing while it runs.
    std::optional<int> exit_code();
    // SIGTERM, then waits up to `grace`; true when it has exited.
    bool terminate(std::chrono::milliseconds grace);
    // SIGKILL and reap.
    void kill();

  private:
    pid_t pid_;
    std::optional<int> status_;
};

} // namespace support
