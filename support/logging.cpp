#include "support/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>

namespace support {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Warning:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Critical:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// Level names as the log format has always printed them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const char* name = "INFO";
        switch (msg.level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            name = "DEBUG";
            break;
        case spdlog::level::info:
            name = "INFO";
            break;
        case spdlog::level::warn:
            name = "WARNING";
            break;
        case spdlog::level::err:
            name = "ERROR";
            break;
        case spdlog::level::critical:
            name = "CRITICAL";
            break;
        default:
            break;
        }
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    return f;
}

struct Shared {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    std::mutex mutex;
};

Shared& shared() {
    static Shared* s = [] {
        auto* st = new Shared; // never destroyed: loggers may log during static destruction
        st->dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_formatter());
        st->dist->add_sink(err);
        return st;
    }();
    return *s;
}

spdlog::logger* get_or_create(const std::string& name) {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing.get();
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger.get();
}

} // namespace

Logger::Logger(const std::string& name) : name_(name), impl_(get_or_create(name)) {}

bool Logger::enabled(LogLevel level) const {
    return static_cast<spdlog::logger*>(impl_)->should_log(to_spdlog(level));
}

void Logger::write(LogLevel level, const std::string& message) {
    static_cast<spdlog::logger*>(impl_)->log(to_spdlog(level), "{}", message);
}

void Logger::write_with_current_exception(const std::string& message) {
    std::string detail;
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            detail = ex.what();
        } catch (...) {
            detail = "unknown exception";
        }
    }
    write(LogLevel::Error, detail.empty() ? message : message + "\n" + detail);
}

void configure_logging() {
    shared();
}

void set_logger_level(const std::string& name, LogLevel level) {
    get_or_create(name)->set_level(to_spdlog(level));
}

struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> captured;
    mutable std::mutex read_mutex;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::lock_guard lock(read_mutex);
        captured.push_back(std::move(line));
    }
    void flush_() override {}
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
    impl_->set_formatter(make_formatter());
    shared().dist->add_sink(impl_);
}

LogCapture::~LogCapture() {
    shared().dist->remove_sink(impl_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(impl_->read_mutex);
    return impl_->captured;
}

bool LogCapture::contains(const std::string& needle) const {
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

} // namespace support
