// Named loggers and the process's one logging set-up.
//
// Every package that reports diagnostics asks for one named logger at its
// start-up (Logger("flatfs")) and keeps the reference for the life of the
// process. A named logger writes leveled lines to standard error in the line
// format chosen by VUNE_LOGGING_FMT ("color", the default, or "nocolor"); one
// level threshold, read from VUNE_LOGGING (default ERROR), applies to every
// module. Init() configures all of this once, at start-up.
//
// Logging is meant to cost nothing below the threshold: use the VLOG_* macros,
// which test Enabled() first and only then evaluate their arguments and format
// the line. The macros also record the file and line of the statement that
// logs, which every line shows.
//
//   const vune::log::EventLogger* logger;  // set by the package's Init():
//   log::Init(); logger = &log::Logger("blockstore");
//   ...
//   VLOG_DEBUG(*logger, "bad key ", key.String());
//   VLOG_ERRORF(*logger, "walk failed: %s", err.message().c_str());
//
// Plain forms (Debug, VLOG_DEBUG, ...) take any number of values and join
// them: strings, string_views and C strings are text; integers, bool,
// vune::Error (its message, "<nil>" when empty) and any type with a String()
// method are printed in their text form and are not text. One space goes
// between two neighbouring values only when neither of them is text, so
// ("walk failed: ", err) gives "walk failed: <message>" and (1, 2) gives "1 2".
// Formatted forms (Debugf, VLOG_DEBUGF, ...) take a C printf format.
//
// Thread safety: every logging operation may be called from any thread; each
// line goes to standard error with one write, serialised with every other line
// of the process, so lines never interleave. Init, SetupLogging and
// SetAllLoggers change process-wide settings and are meant for start-up.
#ifndef VUNE_LOG_LOG_H_
#define VUNE_LOG_LOG_H_

#include <time.h>

#include <any>
#include <array>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "chan/context.h"

namespace vune::log {

// Levels from most to least severe; the value is the level's rank. A line of
// level L is written when L's rank is at most the threshold's rank. NOTICE
// serves only as a threshold: no operation writes a NOTICE line.
enum class Level : int {
  kCritical = 0,
  kError = 1,
  kWarning = 2,
  kNotice = 3,
  kInfo = 4,
  kDebug = 5,
};

// "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO" or "DEBUG".
const char* LevelName(Level level);

// "Error: No such logger". Made at start-up; no operation returns it.
const Error& ErrNoSuchLogger();

// Where in the source a log line is written: the file as the compiler was
// given it and the line. current() takes both from the compiler's builtins at
// the call site, as std::source_location::current() does; the standard type
// is not there with every compiler and standard library this project builds
// with (clang 14 with GCC 12's library lacks it).
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

class EventLogger;
class EventInProgress;

namespace internal {

// Bumped whenever the level table changes; a module's cached threshold is
// valid while it carries the current generation. Starts at 1.
extern constinit std::atomic<uint64_t> level_generation;

// One module's leveled logger: its name and a cached threshold. Made by
// Logger() and kept in the registry; never destroyed.
class ModuleLogger {
 public:
  explicit ModuleLogger(std::string module) : module_(std::move(module)) {}
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  const std::string& module() const { return module_; }

  // Whether the level passes the module's threshold: two atomic loads unless
  // the level table changed since the last call.
  bool Enabled(Level level) const {
    uint64_t c = cache_.load(std::memory_order_acquire);
    if ((c >> 8) != level_generation.load(std::memory_order_acquire)) c = Refresh();
    return static_cast<uint64_t>(level) <= (c & 0xff);
  }

 private:
  // Looks the threshold up in the level table; returns and caches
  // (generation << 8 | rank).
  uint64_t Refresh() const;

  const std::string module_;
  mutable std::atomic<uint64_t> cache_{0};
};

// Whether the process's event writer group has a writer attached.
bool EventsActive();

// The table kind the identifier, key, block and node types return from
// Loggable(): text to a value of any kind.
using AnyTable = std::map<std::string, std::any>;

// Converts an AnyTable into a JSON object. Values may be text (std::string,
// std::string_view, C strings), bool, integers, floating-point numbers,
// std::chrono durations (a number of nanoseconds), identifiers (their text
// form), JSON values, and nested AnyTables; any other kind fails with
// "json: unsupported type: " and the type's name.
Error AnyTableToJson(const AnyTable& table, nlohmann::json* out);

// A borrowed value with a Loggable() method, type-erased for Event.
struct LoggableRef {
  void* value;
  Error (*table)(void* value, nlohmann::json* out);
};

// Fills *out with the value's Loggable() table (T may be const). A table
// other than an AnyTable must convert to a JSON object: the caller of Event
// then has <nlohmann/json.hpp> in view ("log/metadata.h" brings it).
template <class T>
Error LoggableTable(void* value, nlohmann::json* out) {
  decltype(auto) table = static_cast<T*>(value)->Loggable();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(table)>, AnyTable>) {
    return AnyTableToJson(table, out);
  } else {
    *out = table;
    return Error();
  }
}

template <class T>
LoggableRef MakeLoggableRef(T& value) {
  return LoggableRef{const_cast<void*>(static_cast<const void*>(&value)), &LoggableTable<T>};
}

// Text values for the join rule.
template <class T>
concept TextValue = std::is_convertible_v<const T&, std::string_view> ||
                    std::is_same_v<std::decay_t<T>, const char*> ||
                    std::is_same_v<std::decay_t<T>, char*>;

template <class T>
concept StringerValue = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
void AppendValue(std::string* out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    out->append(v != nullptr ? v : "(null)");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char> ||
                       std::is_same_v<D, unsigned char> || std::is_same_v<D, char8_t> ||
                       std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t> ||
                       std::is_same_v<D, wchar_t>) {
    static_assert(!sizeof(T*), "log a character as a string, or cast it to an integer");
  } else if constexpr (std::is_integral_v<D>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      out->append(v.message());
    } else {
      out->append("<nil>");
    }
  } else if constexpr (StringerValue<T>) {
    out->append(std::string_view(v.String()));
  } else {
    static_assert(!sizeof(T*), "unsupported type for a plain log form");
  }
}

// Joins the values as described at the top of this file.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] bool prev_text = false;
  (
      [&](const auto& v) {
        constexpr bool text = TextValue<std::remove_cvref_t<decltype(v)>>;
        if (!first && !prev_text && !text) out.push_back(' ');
        AppendValue(&out, v);
        first = false;
        prev_text = text;
      }(args),
      ...);
  return out;
}

}  // namespace internal

// A named logger: the leveled operations of one module plus structured
// events. Made only by Logger(); never destroyed, so the reference Logger()
// returns stays valid for the life of the process. All operations may be
// called from any thread.
class EventLogger {
 public:
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // The module name ("undefined" for a logger asked for with an empty name).
  const std::string& system() const { return system_; }

  // Whether a line of this level would be written. Cheap: the VLOG_* macros
  // call it before they evaluate anything else.
  bool Enabled(Level level) const { return module_->Enabled(level); }

  // Leveled operations. `loc` names the statement that logs (the VLOG_*
  // macros pass it). Each writes one line when its level passes the
  // threshold; a failed write to standard error is ignored. The plain forms
  // join their values; the f forms take a C printf format.
  template <class... Args>
  void Debug(SourceLocation loc, const Args&... args) const {
    Plain(Level::kDebug, loc, args...);
  }
  template <class... Args>
  void Info(SourceLocation loc, const Args&... args) const {
    Plain(Level::kInfo, loc, args...);
  }
  template <class... Args>
  void Warning(SourceLocation loc, const Args&... args) const {
    Plain(Level::kWarning, loc, args...);
  }
  template <class... Args>
  void Error(SourceLocation loc, const Args&... args) const {
    Plain(Level::kError, loc, args...);
  }
  void Debugf(SourceLocation loc, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  void Infof(SourceLocation loc, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  void Warningf(SourceLocation loc, const char* fmt, ...) const
      __attribute__((format(printf, 3, 4)));
  void Errorf(SourceLocation loc, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  // Writes a CRITICAL line (which passes every threshold), flushes standard
  // output and ends the process at once with exit status 1.
  template <class... Args>
  [[noreturn]] void Fatal(SourceLocation loc, const Args&... args) const {
    FatalLine(loc, internal::Sprint(args...));
  }
  [[noreturn]] void Fatalf(SourceLocation loc, const char* fmt, ...) const
      __attribute__((format(printf, 3, 4)));

  // Writes a CRITICAL line, then "panic: " and the message on standard
  // error, and aborts the process.
  template <class... Args>
  [[noreturn]] void Panic(SourceLocation loc, const Args&... args) const {
    PanicLine(loc, internal::Sprint(args...));
  }
  [[noreturn]] void Panicf(SourceLocation loc, const char* fmt, ...) const
      __attribute__((format(printf, 3, 4)));

  // A structured event: while no event writer is attached to the process's
  // writer group (always, in this tool) it returns at once, touching neither
  // the context nor the loggables. Otherwise it merges the metadata ctx
  // carries (MetadataFromContext; none in this tool) and then the
  // Loggable() tables of the loggables, in order (later entries win; maps
  // merge key by key), sets "event", "system" and "time", and hands the
  // JSON object and a line feed to the writer group. Each loggable is any
  // value with a Loggable() method (see LoggableTable); the caller keeps
  // ownership. A value with no JSON form, like a number that is not finite,
  // drops the event with the ERROR line "ERROR FORMATTING EVENT ENTRY: %s"
  // on this logger.
  template <class... Loggables>
  void Event(const chan::ContextPtr& ctx, std::string_view event, Loggables&&... loggables) const {
    if (!internal::EventsActive()) return;
    std::array<internal::LoggableRef, sizeof...(Loggables)> refs{
        internal::MakeLoggableRef(loggables)...};
    EmitEvent(ctx, event, refs);
  }

  // A timed event: emits the event named event + "Begin" now and returns a
  // handle whose Done (or Close) emits the event itself with a "duration"
  // entry (nanoseconds since this call), both with ctx's metadata. The
  // loggables' tables are taken now, so the caller need not keep them
  // alive; the handle keeps ctx. While no writer is attached it returns at
  // once an inert handle, whose Done and Close do nothing even if a writer
  // is attached later.
  template <class... Loggables>
  EventInProgress EventBegin(const chan::ContextPtr& ctx, std::string_view event,
                             Loggables&&... loggables) const;

 private:
  friend EventLogger& Logger(std::string_view, SourceLocation);
  EventLogger(std::shared_ptr<internal::ModuleLogger> module, std::string system);

  template <class... Args>
  void Plain(Level level, SourceLocation loc, const Args&... args) const {
    if (!Enabled(level)) return;
    WriteLine(level, loc, internal::Sprint(args...));
  }
  void WriteLine(Level level, SourceLocation loc, std::string_view message) const;
  [[noreturn]] void FatalLine(SourceLocation loc, std::string_view message) const;
  [[noreturn]] void PanicLine(SourceLocation loc, std::string_view message) const;
  void EmitEvent(const chan::ContextPtr& ctx, std::string_view event,
                 std::span<const internal::LoggableRef> loggables) const;
  EventInProgress BeginEvent(const chan::ContextPtr& ctx, std::string_view event,
                             std::span<const internal::LoggableRef> loggables) const;

  std::shared_ptr<internal::ModuleLogger> module_;
  const std::string system_;
};

namespace internal {
// The log package's own logger, "eventlog" (made by Init).
const EventLogger& EventLog();
}  // namespace internal

// The handle of a timed event. Copies share one event. Done and Close may be
// called any number of times (each emits another finishing event carrying
// the latest duration) from one thread at a time.
class EventInProgress {
 public:
  // An inert handle.
  EventInProgress() = default;

  // Emits the finishing event; does nothing while no writer is attached.
  void Done() const;
  // Same as Done; always returns no error.
  vune::Error Close() const {
    Done();
    return vune::Error();
  }

  struct State;

 private:
  friend class EventLogger;
  explicit EventInProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <class... Loggables>
EventInProgress EventLogger::EventBegin(const chan::ContextPtr& ctx, std::string_view event,
                                        Loggables&&... loggables) const {
  if (!internal::EventsActive()) return EventInProgress();
  std::array<internal::LoggableRef, sizeof...(Loggables)> refs{
      internal::MakeLoggableRef(loggables)...};
  return BeginEvent(ctx, event, refs);
}

// The named logger for the module `system`. Each call makes a new logger
// (registered under its name, replacing an earlier one of the same name for
// SetAllLoggers) that lives until the process ends. An empty name first logs
// the warning "Missing name parameter" on the logger "setup-logger", with
// the location of the caller, and then gives the module name "undefined".
// Meant for package start-up, after Init() (before it the level table is
// empty, so every level passes).
EventLogger& Logger(std::string_view system, SourceLocation loc = SourceLocation::current());

// Reads VUNE_LOGGING_FMT and VUNE_LOGGING from the environment and sets the
// line format and the level of every logger: an unset, empty or unknown
// format gives "color" (names match exactly); an unset or empty level gives
// ERROR; level names match without regard to case, and any other value
// prints "error setting log levels logger: invalid log level" on standard
// output and gives ERROR. Init() runs it once; tests may run it again to
// apply another environment (while no other thread logs).
void SetupLogging();

// Sets the default level, then the level of every registered module.
void SetAllLoggers(Level level);

// The log package's start-up: its error values, the registry, the event
// writer group with its idle task, its own logger "eventlog", then
// SetupLogging(). Runs once; later calls do nothing. The tool calls it first.
void Init();

// Test hook: the clock that stamps lines (nullptr restores the real clock).
// The function returns the wall-clock time; lines show it in local time.
void SetClockForTest(struct timespec (*clock)());

}  // namespace vune::log

// Logging macros: test the level first, then evaluate the arguments and
// write the line with the location of the statement (__LINE__, which every
// compiler gives as the line of the statement also when the macro call sits
// inside another macro's arguments over several lines).
#define VLOG_AT_LEVEL_(logger, level, method, ...)                                                \
  do {                                                                                            \
    const ::vune::log::EventLogger& vlog_logger_ = (logger);                                      \
    if (vlog_logger_.Enabled(level)) {                                                            \
      vlog_logger_.method(::vune::log::SourceLocation::current(__FILE__, __LINE__), __VA_ARGS__); \
    }                                                                                             \
  } while (0)

#define VLOG_DEBUG(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kDebug, Debug, __VA_ARGS__)
#define VLOG_DEBUGF(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kDebug, Debugf, __VA_ARGS__)
#define VLOG_INFO(logger, ...) VLOG_AT_LEVEL_(logger, ::vune::log::Level::kInfo, Info, __VA_ARGS__)
#define VLOG_INFOF(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kInfo, Infof, __VA_ARGS__)
#define VLOG_WARNING(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kWarning, Warning, __VA_ARGS__)
#define VLOG_WARNINGF(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kWarning, Warningf, __VA_ARGS__)
#define VLOG_ERROR(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kError, Error, __VA_ARGS__)
#define VLOG_ERRORF(logger, ...) \
  VLOG_AT_LEVEL_(logger, ::vune::log::Level::kError, Errorf, __VA_ARGS__)
#define VLOG_FATAL(logger, ...) \
  (logger).Fatal(::vune::log::SourceLocation::current(__FILE__, __LINE__), __VA_ARGS__)
#define VLOG_FATALF(logger, ...) \
  (logger).Fatalf(::vune::log::SourceLocation::current(__FILE__, __LINE__), __VA_ARGS__)
#define VLOG_PANIC(logger, ...) \
  (logger).Panic(::vune::log::SourceLocation::current(__FILE__, __LINE__), __VA_ARGS__)
#define VLOG_PANICF(logger, ...) \
  (logger).Panicf(::vune::log::SourceLocation::current(__FILE__, __LINE__), __VA_ARGS__)

#endif  // VUNE_LOG_LOG_H_
