#pragma once
// Running other programs: always an argument vector (never a shell command line), with a
// time-out, output captured.
#include <chrono>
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

} // namespace support
