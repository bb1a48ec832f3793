// Named loggers and the process's one logging set-up.
//
// Every package that reports diagnostics asks for one named logger at its
// start-up (Logger("flatfs")) and keeps the reference for the life of the
// process. A named logger writes leveled lines to standard error in the line
// format chosen by VUNE_LOGGING_FMT ("color", the default, or "nocolor"); one
// level threshold, read from VUNE_LOGGING (default ERROR), applies to every
// module. Init() configures all of this once, at start-up.
//
//   const vune::log::EventLogger* logger;  // set by the package's Init():
//   log::Init(); logger = &log::Logger("blockstore");
//   ...
//   VLOG_DEBUG(*logger, "bad key ", key.String());
//   VLOG_ERRORF(*logger, "walk failed: %s", err.message().c_str());
//
// Use the VLOG_* macros (at the end of this file). Each tests Enabled() first:
// below the threshold a statement costs that one test, and neither evaluates
// nor formats its arguments nor allocates. The macros also record the file
// and line of the statement, which every line shows.
//
// Plain forms (VLOG_DEBUG, Debug, ...) take any number of values and join
// them: strings, string_views and C strings are text; integers, bool,
// vune::Error (its message, "<nil>" when empty) and any type with a String()
// method are printed in their text form and are not text. One space goes
// between two neighbouring values only when neither of them is text, so
// ("walk failed: ", err) gives "walk failed: <message>" and (1, 2) gives "1 2".
// A value of any other kind (a character among them) does not compile.
// Formatted forms (VLOG_DEBUGF, Debugf, ...) take a C printf format.
//
// Structured events (Event, EventBegin) go to the process's event writer
// group ("log/writer.h"). Nothing in this tool attaches a writer, so they
// return at once and build nothing.
//
// Thread safety: every logging operation may be called from any thread; each
// line goes to standard error with one write, serialised with every other line
// of the process, so lines never interleave. Init, SetupLogging and
// SetAllLoggers change process-wide settings and are meant for start-up.
#ifndef VUNE_LOG_LOG_H_
#define VUNE_LOG_LOG_H_

#include <time.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chan/context.h"
#include "log/internal/format.h"     // SourceLocation and the join of plain values
#include "log/internal/loggable.h"   // how events see their loggables
#include "log/internal/threshold.h"  // the cached threshold behind Enabled()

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

class EventLogger;
class EventInProgress;

// The named logger for the module `system`. Each call makes a new logger
// (registered under its name, replacing an earlier one of the same name for
// SetAllLoggers) that lives until the process ends; the caller keeps the
// reference. An empty name first logs the warning "Missing name parameter" on
// the logger "setup-logger", with the location of the caller (`loc`, which
// defaults to the calling statement), and then gives the module name
// "undefined". Meant for package start-up, after Init() (before it the level
// table is empty, so every level passes). Any thread.
EventLogger& Logger(std::string_view system, SourceLocation loc = SourceLocation::current());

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

  // Whether a line of this level would be written: two atomic loads (a lock
  // and a table look-up the first time after the levels change). The VLOG_*
  // macros call it before they evaluate anything else.
  bool Enabled(Level level) const { return module_->Enabled(level); }

  // Leveled operations. `loc` names the statement that logs (the VLOG_*
  // macros pass it; SourceLocation::current() gives the calling statement).
  // Each writes one line when its level passes the threshold; a failed write
  // to standard error is ignored. Below the threshold nothing is formatted,
  // but the arguments have been evaluated by the caller: the macros avoid
  // even that. The plain forms join their values (see the top of this file);
  // the f forms take a C printf format.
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
  // JSON object and a line feed to the writer group, waiting while the
  // group's queue is full. Each loggable is any value with a Loggable()
  // method returning a JSON object or an AnyTable ("log/internal/loggable.h"
  // lists the kinds of value an AnyTable may hold); the caller keeps
  // ownership, and the value is only used during the call. A value with no
  // JSON form, like a number that is not finite or a kind an AnyTable may not
  // hold, drops the event with the ERROR line
  // "ERROR FORMATTING EVENT ENTRY: %s" on this logger.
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
  // alive; the handle keeps ctx. A loggable with no JSON form logs the
  // ERROR line of Event now and at every Done, and no event is emitted.
  // While no writer is attached it returns at once an inert handle, whose
  // Done and Close do nothing even if a writer is attached later.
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

// The log package's start-up: its error values, the registry, the event
// writer group with its idle task, its own logger "eventlog", then
// SetupLogging(). Runs once; later calls do nothing. The tool calls it first,
// on the main thread.
void Init();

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

// "Error: No such logger". Made at start-up; no operation returns it.
const Error& ErrNoSuchLogger();

// Test hook: the clock that stamps lines (nullptr restores the real clock).
// The function returns the wall-clock time; lines show it in local time.
void SetClockForTest(struct timespec (*clock)());

namespace internal {
// The log package's own logger, "eventlog" (made by Init).
const EventLogger& EventLog();
}  // namespace internal

template <class... Loggables>
EventInProgress EventLogger::EventBegin(const chan::ContextPtr& ctx, std::string_view event,
                                        Loggables&&... loggables) const {
  if (!internal::EventsActive()) return EventInProgress();
  std::array<internal::LoggableRef, sizeof...(Loggables)> refs{
      internal::MakeLoggableRef(loggables)...};
  return BeginEvent(ctx, event, refs);
}

}  // namespace vune::log

// Logging macros, one per leveled operation: VLOG_DEBUG(logger, values...),
// VLOG_DEBUGF(logger, format, values...), and the same for INFO, WARNING and
// ERROR. Each tests the level first, and only when it passes evaluates the
// arguments and writes the line with the location of the statement
// (__LINE__, which every compiler gives as the line of the statement also
// when the macro call sits inside another macro's arguments over several
// lines). `logger` is an EventLogger (not a pointer) and is evaluated once.
// VLOG_FATAL(F) and VLOG_PANIC(F) write at CRITICAL, which passes every
// threshold, and do not return.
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
