#pragma once
// One logger per module, named by its module path ("backend.main"). Lines look like
// "2026-03-01 07:00:00,123 INFO backend.main: message" in local time on standard error.
// Modules that moved to support/ keep the logger names they always had ("backend.http_client"),
// so log filters and the level overrides at start-up still match them.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

namespace support {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

class Logger {
  public:
    explicit Logger(const std::string& name);

    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        emit(LogLevel::Debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        emit(LogLevel::Info, f, std::forward<Args>(args)...);
    }
    template <typename... Args> void warning(fmt::format_string<Args...> f, Args&&... args) {
        emit(LogLevel::Warning, f, std::forward<Args>(args)...);
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        emit(LogLevel::Error, f, std::forward<Args>(args)...);
    }
    // Logs at ERROR with the current exception's message appended, like a traceback line.
    template <typename... Args> void exception(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(LogLevel::Error))
            write_with_current_exception(fmt::format(f, std::forward<Args>(args)...));
    }

    bool enabled(LogLevel level) const;
    const std::string& name() const { return name_; }

  private:
    template <typename... Args>
    void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(level)) write(level, fmt::format(f, std::forward<Args>(args)...));
    }
    void write(LogLevel level, const std::string& message);
    void write_with_current_exception(const std::string& message);

    std::string name_;
    void* impl_; // spdlog::logger*, owned by the registry for the life of the process
};

// Configures the process-wide format and level (INFO). Safe to call more than once.
void configure_logging();

// Raises or lowers one named logger (e.g. the HTTP client's to Warning).
void set_logger_level(const std::string& name, LogLevel level);

// Test support: every line written while a capture is alive is also appended to it.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(const std::string& needle) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace support
