/*
 * Turns log calls into text lines on standard error, and events into single-line JSON objects for
 * the writer group. A leveled call passes a cached threshold test, is rendered by RenderLine with
 * the process-wide format and clock, and goes out under one write lock. An event has its
 * loggables' tables taken first, then merged over the context's metadata, stamped and serialised.
 * The level table, format, registry and clock are shared by the whole process. The level table and
 * the registry have separate mutexes; where both are held, the level table's is taken first.
 */
#include "log/log.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "base/any_text.h"
#include "base/file.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "json/json.h"
#include "log/metadata.h"
#include "log/writer.h"

namespace vune::log {

VUNE_DEFINE_ERROR(ErrNoSuchLogger, "Error: No such logger")

namespace internal {
// Starts above the generation 0 that a new module's cache carries, so the first Enabled() of a
// module cannot match and has to go through Refresh().
constinit std::atomic<uint64_t> level_generation{1};
}  // namespace internal

namespace {

// Indexed by a level's rank, and ParseLevel turns the index back into a Level, so the order must
// follow the enum exactly.
constexpr const char* kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
// The colour number of each level's colour sequence; INFO has none.
constexpr int kLevelColors[] = {35, 31, 33, 32, 0, 36};

constexpr char kAnsiGray[] = "\x1b[0;37m";
constexpr char kAnsiBlue[] = "\x1b[0;34m";
constexpr char kAnsiReset[] = "\x1b[0m";

// The two line formats (the log formats table: "color", the default, and
// "nocolor").
enum Format : int { kColor = 0, kNoColor = 1 };
constexpr struct {
  const char* name;
  Format format;
} kLogFormats[] = {{"color", kColor}, {"nocolor", kNoColor}};
constexpr Format kDefaultLogFormat = kColor;

// The process's one back end: the level table (module name to level; the
// empty name is the default), the line format and the lock that serialises
// line writes on standard error.
struct Backend {
  std::mutex table_mu;
  std::map<std::string, Level, std::less<>> levels;  // guarded by table_mu
  // Atomic because RenderLine reads it without taking a lock, while SetupLogging may store it.
  std::atomic<int> format{kDefaultLogFormat};
  std::mutex write_mu;
};

// Allocated once and never deleted, so code that logs while static objects are being destroyed at
// exit still finds a live back end.
Backend& TheBackend() {
  static Backend* b = new Backend;
  return *b;
}

// The registry: module name to the leveled logger last made for it; and
// every named logger ever made, which live until the process ends.
struct Registry {
  std::mutex mu;
  // Holds the latest logger of a name only. A replaced one stays alive through the shared_ptr in
  // its EventLogger.
  std::map<std::string, std::shared_ptr<internal::ModuleLogger>> loggers;  // guarded by mu
  std::vector<const EventLogger*> named;                                   // guarded by mu
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<struct timespec (*)()> test_clock{nullptr};
std::atomic<const EventLogger*> eventlog_logger{nullptr};

// Wall-clock time for lines and for the "time" entry of events. Event durations don't use it; they
// come from the steady clock.
struct timespec Now() {
  if (auto* clock = test_clock.load(std::memory_order_acquire)) return clock();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// getLogger: a new leveled logger for name, registered under it.
std::shared_ptr<internal::ModuleLogger> GetLogger(const std::string& name) {
  auto m = std::make_shared<internal::ModuleLogger>(name);
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.loggers[name] = m;
  return m;
}

Result<Level> ParseLevel(std::string_view text) {
  // The index is the level's rank: "debug" matches the last name at i = 5 and gives kDebug. The
  // letters are raised by ASCII arithmetic, so the process's locale has no influence.
  for (int i = 0; i < 6; i++) {
    std::string_view name = kLevelNames[i];
    // Equal lengths rule out prefixes such as "WARN" and keep text[j] within bounds in the loop
    // below.
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; j++) {
      char c = text[j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == name[j];
    }
    if (same) return static_cast<Level>(i);
  }
  return Error::New("logger: invalid log level");
}

void Appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* out, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so the count is clamped to the 63
  // characters that fit in buf. Longer output is cut, which makes this fit for short pieces such
  // as timestamps, not for messages. A negative result appends nothing.
  if (n > 0) out->append(buf, std::min<size_t>(n, sizeof buf - 1));
}

// Appends s right-aligned in a field of width characters, cut to its first
// width characters (counted as UTF-8 code points).
void AppendField(std::string* out, std::string_view s, size_t width) {
  size_t chars = 0;
  size_t cut = s.size();
  for (size_t i = 0; i < s.size(); i++) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut can therefore
    // fall only on the first byte of a character, and the last one kept stays whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == width) {
      cut = i;
      break;
    }
    chars++;
  }
  // With width 5, "INFO" becomes " INFO", while "WARNING" is cut to "WARNI" and gets no padding.
  if (chars < width) out->append(width - chars, ' ');
  out->append(s.substr(0, cut));
}

void AppendLocation(std::string* out, const SourceLocation& loc) {
  const char* file = loc.file_name();
  if (file == nullptr || *file == '\0') {
    out->append("???:0");
    return;
  }
  const char* slash = std::strrchr(file, '/');
  out->append(slash != nullptr ? slash + 1 : file);
  Appendf(out, ":%u", static_cast<unsigned>(loc.line()));
}

std::string RenderLine(Level level, std::string_view module, const SourceLocation& loc,
                       std::string_view message, const struct timespec& ts) {
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  const int rank = static_cast<int>(level);
  std::string line;
  line.reserve(message.size() + module.size() + 96);
  // The format is read once per line, so a change made by another thread affects whole lines,
  // never part of one.
  if (TheBackend().format.load(std::memory_order_relaxed) == kNoColor) {
    // The nanoseconds are cut, not rounded, to microseconds here and to milliseconds in the colour
    // format: 5,049,999 ns shows as .005049 here and as .005 there.
    Appendf(&line, "%04d-%02d-%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
    line.append(kLevelNames[rank]);
    line.push_back(' ');
    line.append(module);
    line.push_back(' ');
    AppendLocation(&line, loc);
    line.append(": ");
    line.append(message);
  } else {
    line.append(kAnsiGray);
    Appendf(&line, "%02d:%02d:%02d.%03ld ", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    // INFO has colour 0 and emits no sequence of its own, so its name stays in the gray set just
    // before.
    if (kLevelColors[rank] != 0) Appendf(&line, "\x1b[%dm", kLevelColors[rank]);
    AppendField(&line, kLevelNames[rank], 5);
    line.push_back(' ');
    line.append(kAnsiBlue);
    AppendField(&line, module, 10);
    line.append(": ");
    line.append(kAnsiReset);
    line.append(message);
    line.push_back(' ');
    line.append(kAnsiGray);
    AppendLocation(&line, loc);
    line.append(kAnsiReset);
  }
  // A message that ends in a line feed gets no second one in the plain format. In the colour
  // format the location and the reset sequence follow the message, so a line feed is added there
  // in any case, and the message's own stays inside the line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

// Writes the bytes to standard error under the write lock; errors are
// ignored. A short write is finished before the lock is let go, so lines
// never interleave.
void WriteStderr(std::string_view bytes) {
  std::lock_guard<std::mutex> l(TheBackend().write_mu);
  (void)WriteAll(STDERR_FILENO, bytes, "");
}

void WriteModuleLine(std::string_view module, Level level, const SourceLocation& loc,
                     std::string_view message) {
  WriteStderr(RenderLine(level, module, loc, message, Now()));
}

void FlushStdout() {
  // std::cout goes first, so that whatever it hands to the C streams is still flushed by the next
  // call. fflush(nullptr) flushes all open C output streams, not just stdout.
  std::cout.flush();
  std::fflush(nullptr);
}

void LogFormattingError(const EventLogger& logger, const Error& err) {
  // This goes through the usual level test, so a threshold of CRITICAL hides the report and the
  // event is dropped silently.
  VLOG_ERRORF(logger, "ERROR FORMATTING EVENT ENTRY: %s", err.message().c_str());
}

// Builds and hands on one event: the context metadata first, then the
// loggables' tables in order, merged into one table.
void EmitTables(const EventLogger& logger, const chan::ContextPtr& ctx, std::string_view event,
                const std::vector<nlohmann::json>& tables) {
  Result<Metadata> from_ctx = MetadataFromContext(ctx);
  // A context whose metadata can't be read counts as having none; the event is still sent.
  Metadata accum = DeepMerge(Metadata(), from_ctx.ok() ? *from_ctx : Metadata());
  for (const auto& table : tables) {
    auto m = Metadatify(table);
    // A table that Metadatify rejects is left out, and the remaining ones are still merged.
    if (m.ok()) accum = DeepMerge(accum, *m);
  }
  // Set after the merge, so a loggable or context entry named "event", "system" or "time" can't
  // replace these values.
  accum.fields["event"] = std::string(event);
  accum.fields["system"] = logger.system();
  accum.fields["time"] = FormatRFC3339(Now());
  std::string out;
  if (Error err = json::WriteValue(accum.fields, &out)) {
    LogFormattingError(logger, err);
    return;
  }
  out.push_back('\n');
  (void)WriterGroup().Write(out);
}

// The loggables' tables, in order; or the error of a value with no JSON
// form.
Result<std::vector<nlohmann::json>> Tables(std::span<const internal::LoggableRef> loggables) {
  std::vector<nlohmann::json> tables(loggables.size());
  for (size_t i = 0; i < loggables.size(); i++) {
    // The first failure gives up the whole list, so an event never goes out with only some of its
    // loggables.
    if (Error err = loggables[i].table(loggables[i].value, &tables[i])) return err;
  }
  return tables;
}

// The JSON form of one value of an AnyTable.
Error AnyToJson(const std::any& v, nlohmann::json* out) {
  // The comparisons need the exact stored type, with no conversions: a short, for example, matches
  // none of the integer cases and goes on to the AnyText lookup. long and long long need separate
  // cases because they are distinct types even where their sizes agree.
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) {
    *out = std::any_cast<const std::string&>(v);
  } else if (t == typeid(std::string_view)) {
    *out = std::string(std::any_cast<std::string_view>(v));
  } else if (t == typeid(const char*)) {
    // A null C string becomes JSON null, since building a string from it would be undefined.
    const char* c = std::any_cast<const char*>(v);
    *out = c != nullptr ? nlohmann::json(c) : nlohmann::json();
  } else if (t == typeid(bool)) {
    *out = std::any_cast<bool>(v);
  } else if (t == typeid(int)) {
    *out = std::any_cast<int>(v);
  } else if (t == typeid(long)) {
    *out = std::any_cast<long>(v);
  } else if (t == typeid(long long)) {
    *out = std::any_cast<long long>(v);
  } else if (t == typeid(unsigned)) {
    *out = std::any_cast<unsigned>(v);
  } else if (t == typeid(unsigned long)) {
    *out = std::any_cast<unsigned long>(v);
  } else if (t == typeid(unsigned long long)) {
    *out = std::any_cast<unsigned long long>(v);
  } else if (t == typeid(double)) {
    *out = std::any_cast<double>(v);
  } else if (t == typeid(float)) {
    *out = static_cast<double>(std::any_cast<float>(v));
  } else if (t == typeid(std::chrono::nanoseconds)) {
    *out = static_cast<int64_t>(std::any_cast<std::chrono::nanoseconds>(v).count());
  } else if (t == typeid(std::chrono::microseconds)) {
    *out = static_cast<int64_t>(
        std::chrono::nanoseconds(std::any_cast<std::chrono::microseconds>(v)).count());
  } else if (t == typeid(std::chrono::milliseconds)) {
    *out = static_cast<int64_t>(
        std::chrono::nanoseconds(std::any_cast<std::chrono::milliseconds>(v)).count());
  } else if (t == typeid(std::chrono::seconds)) {
    *out = static_cast<int64_t>(
        std::chrono::nanoseconds(std::any_cast<std::chrono::seconds>(v)).count());
  } else if (t == typeid(nlohmann::json)) {
    *out = std::any_cast<const nlohmann::json&>(v);
  } else if (t == typeid(internal::AnyTable)) {
    // Nested tables recurse through AnyTableToJson, so an unsupported value at any depth fails the
    // outermost conversion.
    return internal::AnyTableToJson(std::any_cast<const internal::AnyTable&>(v), out);
  } else if (std::optional<std::string> registered = AnyText(v)) {
    // A type from a higher package (an identifier, say): its registered text
    // form, as a JSON string.
    *out = std::move(*registered);
  } else {
    int status = 0;
    // The demangled name is allocated with malloc and must be released with free, which accepts
    // the null pointer returned on failure. In that case the mangled name is used in the message.
    char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string text = "json: unsupported type: ";
    text.append(status == 0 && name != nullptr ? name : t.name());
    std::free(name);
    return Error::New(text);
  }
  return Error();
}

}  // namespace

Error internal::AnyTableToJson(const AnyTable& table, nlohmann::json* out) {
  // Built in a local object and moved out at the end, so *out is unchanged when a value fails.
  // Starting from object() makes an empty table come out as {} rather than null.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [key, value] : table) {
    if (Error err = AnyToJson(value, &obj[key])) return err;
  }
  *out = std::move(obj);
  return Error();
}

const char* LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

// Runs under table_mu, the lock under which the generation is also bumped, so the generation and
// the threshold cached together belong to the same state of the table. The look-up goes by name,
// so a logger that was replaced in the registry still follows its module's level.
uint64_t internal::ModuleLogger::Refresh() const {
  Backend& b = TheBackend();
  std::lock_guard<std::mutex> l(b.table_mu);
  uint64_t gen = level_generation.load(std::memory_order_relaxed);
  // With neither an entry for the module nor a default under "", DEBUG applies and every level
  // passes.
  Level threshold = Level::kDebug;
  auto it = b.levels.find(module_);
  if (it == b.levels.end()) it = b.levels.find("");
  if (it != b.levels.end()) threshold = it->second;
  // The low 8 bits hold the rank and the rest the generation: generation 3 with ERROR (rank 1)
  // gives 0x301. Enabled(kWarning) then compares 2 <= 1 and refuses the line.
  uint64_t c = gen << 8 | static_cast<uint64_t>(threshold);
  cache_.store(c, std::memory_order_release);
  return c;
}

EventLogger::EventLogger(std::shared_ptr<internal::ModuleLogger> module, std::string system)
    : module_(std::move(module)), system_(std::move(system)) {}

// Doesn't test the level itself. The leveled operations do so before calling it, while FatalLine
// and PanicLine skip the test on purpose of always writing.
void EventLogger::WriteLine(Level level, SourceLocation loc, std::string_view message) const {
  WriteModuleLine(module_->module(), level, loc, message);
}

// A macro rather than a helper function, because va_start must run in the variadic function
// itself. The test comes before any formatting and also covers direct calls that don't go through
// the VLOG_* macros.
#define VUNE_LOG_FORMATTED_(level)              \
  if (!Enabled(level)) return;                  \
  va_list ap;                                   \
  va_start(ap, fmt);                            \
  std::string message = StringVPrintf(fmt, ap); \
  va_end(ap);                                   \
  WriteLine(level, loc, message)

void EventLogger::Debugf(SourceLocation loc, const char* fmt, ...) const {
  VUNE_LOG_FORMATTED_(Level::kDebug);
}
void EventLogger::Infof(SourceLocation loc, const char* fmt, ...) const {
  VUNE_LOG_FORMATTED_(Level::kInfo);
}
void EventLogger::Warningf(SourceLocation loc, const char* fmt, ...) const {
  VUNE_LOG_FORMATTED_(Level::kWarning);
}
void EventLogger::Errorf(SourceLocation loc, const char* fmt, ...) const {
  VUNE_LOG_FORMATTED_(Level::kError);
}
#undef VUNE_LOG_FORMATTED_

void EventLogger::Fatalf(SourceLocation loc, const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StringVPrintf(fmt, ap);
  va_end(ap);
  FatalLine(loc, message);
}

void EventLogger::Panicf(SourceLocation loc, const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StringVPrintf(fmt, ap);
  va_end(ap);
  PanicLine(loc, message);
}

void EventLogger::FatalLine(SourceLocation loc, std::string_view message) const {
  WriteLine(Level::kCritical, loc, message);
  // _exit runs no exit handlers and flushes no stream buffers, so pending output would be lost
  // without this.
  FlushStdout();
  ::_exit(1);
}

void EventLogger::PanicLine(SourceLocation loc, std::string_view message) const {
  WriteLine(Level::kCritical, loc, message);
  std::string reason = "panic: ";
  reason.append(message);
  reason.push_back('\n');
  // The lock is taken anew for this second write, so another thread's line may appear between the
  // CRITICAL line and the "panic: " text.
  WriteStderr(reason);
  FlushStdout();
  std::abort();
}

// The handle's state: the logger, the context, the event name, the
// loggables' tables (extended by every Done) or the error that stopped
// taking them, and the start time.
struct EventInProgress::State {
  // A plain pointer is enough because named loggers are never destroyed.
  const EventLogger* logger;
  chan::ContextPtr ctx;
  std::string event;
  std::vector<nlohmann::json> tables;
  Error table_error;
  // Steady time, so setting the system clock during the event can't distort the duration.
  std::chrono::steady_clock::time_point start;
};

void EventLogger::EmitEvent(const chan::ContextPtr& ctx, std::string_view event,
                            std::span<const internal::LoggableRef> loggables) const {
  Result<std::vector<nlohmann::json>> tables = Tables(loggables);
  if (!tables.ok()) {
    LogFormattingError(*this, tables.error());
    return;
  }
  EmitTables(*this, ctx, event, *tables);
}

EventInProgress EventLogger::BeginEvent(const chan::ContextPtr& ctx, std::string_view event,
                                        std::span<const internal::LoggableRef> loggables) const {
  auto state = std::make_shared<EventInProgress::State>();
  state->logger = this;
  state->ctx = ctx;
  state->event = std::string(event);
  Result<std::vector<nlohmann::json>> tables = Tables(loggables);
  if (tables.ok()) {
    state->tables = std::move(tables).value();
  } else {
    state->table_error = tables.error();
  }
  // Taken before the "Begin" event is emitted, so any wait for room in the writer group's queue
  // counts towards the duration.
  state->start = std::chrono::steady_clock::now();
  if (state->table_error) {
    LogFormattingError(*this, state->table_error);
  } else {
    // An event named "fetch" is announced as "fetchBegin"; Done later emits plain "fetch".
    EmitTables(*this, ctx, state->event + "Begin", state->tables);
  }
  return EventInProgress(std::move(state));
}

void EventInProgress::Done() const {
  if (state_ == nullptr || !internal::EventsActive()) return;
  if (state_->table_error) {
    LogFormattingError(*state_->logger, state_->table_error);
    return;
  }
  auto elapsed = std::chrono::steady_clock::now() - state_->start;
  nlohmann::json duration = nlohmann::json::object();
  duration["duration"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // Added as the last table, so its "duration" wins the merge over one from a loggable or an
  // earlier Done. Each call leaves one more table in the state, and since the method is const but
  // changes this shared state, copies of a handle must not call it concurrently.
  state_->tables.push_back(std::move(duration));
  EmitTables(*state_->logger, state_->ctx, state_->event, state_->tables);
}

// Until Init has stored the shared logger, this falls back to making one through Logger().
const EventLogger& internal::EventLog() {
  if (const EventLogger* l = eventlog_logger.load(std::memory_order_acquire)) return *l;
  return Logger("eventlog");
}

EventLogger& Logger(std::string_view system, SourceLocation loc) {
  std::string name(system);
  if (name.empty()) {
    std::shared_ptr<internal::ModuleLogger> setup = GetLogger("setup-logger");
    // Subject to the threshold like other lines: under the default ERROR the warning isn't shown,
    // but before set-up, with an empty level table, it is.
    if (setup->Enabled(Level::kWarning)) {
      WriteModuleLine(setup->module(), Level::kWarning, loc, "Missing name parameter");
    }
    name = "undefined";
  }
  // GetLogger locks and releases the registry's mutex itself. It has to finish before the lock
  // below is taken, as std::mutex isn't recursive.
  std::shared_ptr<internal::ModuleLogger> module = GetLogger(name);
  auto* logger = new EventLogger(std::move(module), std::move(name));
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.named.push_back(logger);
  return *logger;
}

void SetAllLoggers(Level level) {
  Backend& b = TheBackend();
  // Held to the end of the function, with the registry's mutex nested inside it. Code that needs
  // both must keep this order, or two threads could each wait for the other.
  std::lock_guard<std::mutex> l(b.table_mu);
  // Also serves modules registered later: they have no entry of their own, and Refresh falls back
  // to this one.
  b.levels[""] = level;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> rl(r.mu);
    for (const auto& [name, logger] : r.loggers) b.levels[name] = level;
  }
  // Bumped after the table is complete and still under table_mu, so no module can cache an old
  // level under the new generation.
  internal::level_generation.fetch_add(1, std::memory_order_release);
}

void SetupLogging() {
  Format format = kDefaultLogFormat;
  if (const char* name = std::getenv("VUNE_LOGGING_FMT"); name != nullptr) {
    for (const auto& f : kLogFormats) {
      if (std::strcmp(f.name, name) == 0) format = f.format;
    }
  }
  Backend& b = TheBackend();
  {
    // A fresh back end: its level table starts empty.
    std::lock_guard<std::mutex> l(b.table_mu);
    b.levels.clear();
    // Makes modules drop thresholds taken from the old table. Until SetAllLoggers runs below, the
    // empty table lets every level pass.
    internal::level_generation.fetch_add(1, std::memory_order_release);
  }
  b.format.store(format, std::memory_order_relaxed);

  Level level = Level::kError;
  // The empty string is excluded here so that it gives ERROR quietly instead of the message for an
  // unknown level.
  if (const char* text = std::getenv("VUNE_LOGGING"); text != nullptr && *text != '\0') {
    Result<Level> parsed = ParseLevel(text);
    if (parsed.ok()) {
      level = *parsed;
    } else {
      std::string line = "error setting log levels " + parsed.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  SetAllLoggers(level);
}

void SetClockForTest(struct timespec (*clock)()) {
  test_clock.store(clock, std::memory_order_release);
}

void Init() {
  static InitOnce once;
  once.Run([] {
    // The log formats table is a constant (kLogFormats).
    ErrNoSuchLogger();
    TheBackend();
    TheRegistry();
    ErrDeadWriter();
    eventlog_logger.store(&Logger("eventlog"), std::memory_order_release);
    internal::MakeWriterGroup();
    // Runs last, when "eventlog" is already registered, so SetAllLoggers gives it an entry too.
    // Lines logged earlier in this sequence meet an empty level table.
    SetupLogging();
  });
}

}  // namespace vune::log
