/*
 * Drives the log package through its macros and methods and compares captured output with lines
 * built by ColorLine and NoColorLine. A logging test calls SetupEnv before it logs, which takes
 * format and threshold from the environment, and then logs inside Stderr, which returns the text
 * written meanwhile. Format, threshold, clock and time zone are shared by the whole process, so
 * the LogTest fixture fixes the last two once and resets the first two after each test. The later
 * tests capture no text: they check start-up values, the conversion of mixed tables to JSON, and
 * the metadata helpers.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/any_text.h"
#include "chan/context.h"
#include "log/metadata.h"
#include "log/test_util.h"
#include "log/writer.h"

namespace vune::log {
namespace {

using ::testing::HasSubstr;
using testing::SetupEnv;
using testing::Stderr;

// 2021-03-04 14:03:07.123456789 UTC; the tests run in a zone two hours
// ahead of UTC, so lines show 16:03:07.
struct timespec FixedClock() {
  // tm_year counts from 1900 and tm_mon from 0, so 2 means March. timegm reads the fields as UTC
  // whatever TZ says; mktime would apply the tests' own zone and shift the result by two hours.
  struct tm tm = {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  struct timespec ts;
  ts.tv_sec = timegm(&tm);
  ts.tv_nsec = 123456789;
  return ts;
}

// These sequences frame every part of a coloured line. Such a line starts with kGray, which
// FormatNameMustMatchExactly uses to tell the two formats apart.
const std::string kGray = "\x1b[0;37m";
const std::string kBlue = "\x1b[0;34m";
const std::string kReset = "\x1b[0m";

// The caller passes level with its colour sequence and module already padded or cut to ten
// characters; nothing is fitted here. The line feed follows the final reset even when msg ends in
// one of its own.
std::string ColorLine(const std::string& level, const std::string& module, const std::string& msg,
                      int line) {
  return kGray + "16:03:07.123 " + level + " " + kBlue + module + ": " + kReset + msg + " " +
         kGray + "log_test.cc:" + std::to_string(line) + kReset + "\n";
}

// Level and module appear in full here, and the fraction has six digits: 123456789 ns is cut to
// .123456, where the colour format stops at .123.
std::string NoColorLine(const std::string& level, const std::string& module,
                        const std::string& msg, int line) {
  std::string s = "2021-03-04 16:03:07.123456 " + level + " " + module + " log_test.cc:" +
                  std::to_string(line) + ": " + msg;
  // s is never empty, since it starts with the date, so back() is valid even for an empty msg.
  if (s.back() != '\n') s.push_back('\n');
  return s;
}

// Compares what `run` gives with `want`, evaluating `run` first (it sets
// the line number that `want` uses).
#define EXPECT_OUTPUT(run, want)  \
  do {                            \
    std::string got_ = (run);     \
    EXPECT_EQ(got_, (want));      \
  } while (0)

// Tests that depend on the fixed time and zone must use this fixture. A test that needs a certain
// format or threshold sets it itself with SetupEnv.
class LogTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of UTC, so XYZ-2 lies two hours ahead and 14:03:07 prints
  // as 16:03:07. tzset has to follow setenv, or the C library may keep using the zone it read
  // before.
  static void SetUpTestSuite() {
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
    Init();
    SetClockForTest(FixedClock);
  }
  // With both variables unset, SetupLogging goes back to colour output and the ERROR threshold, so
  // a level chosen in one test does not leak into the next.
  void TearDown() override { (void)SetupEnv(nullptr, nullptr); }
};

// One way of logging and what it should print in either format. The log function must keep its
// logging call and its __LINE__ on the same source line, as the returned number is compared with
// the one in the output.
struct LevelCase {
  const char* name;
  std::string color_level;  // the colour sequence and the cut name
  std::string full_level;
  std::string message;
  std::function<int(const EventLogger&)> log;  // logs message, returns the line
};

// In colour a level takes five characters: INFO gains a leading space and WARNING is cut to WARNI.
// INFO has no sequence of its own and stays in the gray that opens the line.
std::vector<LevelCase> LevelCases() {
  return {
      {"debug", "\x1b[36mDEBUG", "DEBUG", "m 1",
       [](const EventLogger& l) { VLOG_DEBUG(l, "m ", 1); return __LINE__; }},
      {"debugf", "\x1b[36mDEBUG", "DEBUG", "m 2",
       [](const EventLogger& l) { VLOG_DEBUGF(l, "m %d", 2); return __LINE__; }},
      {"info", " INFO", "INFO", "m 3",
       [](const EventLogger& l) { VLOG_INFO(l, "m ", 3); return __LINE__; }},
      {"infof", " INFO", "INFO", "m 4",
       [](const EventLogger& l) { VLOG_INFOF(l, "m %s", "4"); return __LINE__; }},
      {"warning", "\x1b[33mWARNI", "WARNING", "m 5",
       [](const EventLogger& l) { VLOG_WARNING(l, "m ", 5); return __LINE__; }},
      {"warningf", "\x1b[33mWARNI", "WARNING", "m 6",
       [](const EventLogger& l) { VLOG_WARNINGF(l, "m %u", 6u); return __LINE__; }},
      {"error", "\x1b[31mERROR", "ERROR", "m 7",
       [](const EventLogger& l) { VLOG_ERROR(l, "m ", 7); return __LINE__; }},
      {"errorf", "\x1b[31mERROR", "ERROR", "m 8",
       [](const EventLogger& l) { VLOG_ERRORF(l, "m %ld", 8L); return __LINE__; }},
      {"method form", "\x1b[31mERROR", "ERROR", "m 9",
       [](const EventLogger& l) { l.Error(SourceLocation::current(), "m ", 9); return __LINE__; }},
  };
}

TEST_F(LogTest, EachLevelInBothFormats) {
  const EventLogger& l = Logger("blockservice");
  for (const LevelCase& c : LevelCases()) {
    SCOPED_TRACE(c.name);
    // The threshold must be debug here, or the two debug cases would write nothing.
    ASSERT_EQ(SetupEnv(nullptr, "debug"), "");
    int line = 0;
    EXPECT_OUTPUT(Stderr([&] { line = c.log(l); }),
              ColorLine(c.color_level, "blockservi", c.message, line));
    ASSERT_EQ(SetupEnv("nocolor", "debug"), "");
    EXPECT_OUTPUT(Stderr([&] { line = c.log(l); }),
              NoColorLine(c.full_level, "blockservice", c.message, line));
  }
}

// The colour field is ten characters wide. "pin" gets seven leading spaces and "setup-logger"
// loses its last two letters. The name with an accented letter is three characters in four bytes,
// so it also gets seven spaces; counting bytes would give six.
TEST_F(LogTest, ModuleNamesArePaddedAndCutInColorOnly) {
  struct {
    const char* module;
    const char* field;
  } cases[] = {
      {"pin", "       pin"},
      {"blockstore", "blockstore"},
      {"setup-logger", "setup-logg"},
      {"x\xc3\xa9y", "       x\xc3\xa9y"},  // counted in characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // The logger is fetched once and used under both formats, so the switch has to reach a logger
    // that already exists.
    const EventLogger& l = Logger(c.module);
    ASSERT_EQ(SetupEnv("color", nullptr), "");
    int line = 0;
    EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(l, "x"); line = __LINE__; }),
              ColorLine("\x1b[31mERROR", c.field, "x", line));
    ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
    EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(l, "x"); line = __LINE__; }),
              NoColorLine("ERROR", c.module, "x", line));
  }
}

TEST_F(LogTest, MessageEndingInLineFeed) {
  const EventLogger& l = Logger("flatfs");
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  int line = 0;
  // No second line feed: the line ends with the message's own.
  EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(l, "two\n"); line = __LINE__; }),
            "2021-03-04 16:03:07.123456 ERROR flatfs log_test.cc:" + std::to_string(line) +
                ": two\n");
  // In colour the line ends with the reset sequence, so the message's line
  // feed stays inside and one more ends the line.
  ASSERT_EQ(SetupEnv(nullptr, nullptr), "");
  EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(l, "two\n"); line = __LINE__; }),
            ColorLine("\x1b[31mERROR", "    flatfs", "two\n", line));
}

// Its String() method is the only text form this type offers, so Sprint has to find and call it.
struct Named {
  std::string String() const { return "named"; }
};

// A space goes between two neighbours only when neither is text. For "a", 1, 2, "b" the pairs a-1
// and 2-b touch text and get none, while 1-2 gets one, giving "a1 2b". An Error does not count as
// text, so two errors are parted by a space.
TEST_F(LogTest, PlainFormsJoinWithSpacesOnlyBetweenNonText) {
  const Error boom = Error::New("boom");
  const Error bang = Error::New("bang");
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {internal::Sprint("walk failed: ", boom), "walk failed: boom"},
      {internal::Sprint(1, 2), "1 2"},
      {internal::Sprint("a", 1, 2, "b"), "a1 2b"},
      {internal::Sprint(boom, bang), "boom bang"},
      {internal::Sprint(Named{}, 3, "x", Named{}), "named 3xnamed"},
      {internal::Sprint(std::string("s"), std::string_view("v"), "c"), "svc"},
      {internal::Sprint(Error()), "<nil>"},
      {internal::Sprint(true, -5, std::numeric_limits<uint64_t>::max()),
       "true -5 18446744073709551615"},
      {internal::Sprint(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The same join through a logger.
  const EventLogger& l = Logger("flatfs");
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  int line = 0;
  EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(l, "walk failed: ", boom, 4, 5); line = __LINE__; }),
            NoColorLine("ERROR", "flatfs", "walk failed: boom 4 5", line));
}

// Level names match in any letter case but are not trimmed, so "debug " is refused. A refused name
// puts a message on standard output and selects the ERROR threshold.
TEST_F(LogTest, ThresholdFromEnvironment) {
  const EventLogger& l = Logger("blockstore");
  // Returns the first letters of the levels found in the output, in the order D, I, W, E. It
  // relies on the nocolor format, because the colour format cuts WARNING to WARNI and the search
  // would miss it.
  auto levels_written = [&] {
    std::string out = Stderr([&] {
      VLOG_DEBUG(l, "d");
      VLOG_INFO(l, "i");
      VLOG_WARNING(l, "w");
      VLOG_ERROR(l, "e");
    });
    std::string seen;
    for (const char* name : {"DEBUG", "INFO", "WARNING", "ERROR"}) {
      if (out.find(std::string(" ") + name + " ") != std::string::npos) seen += name[0];
    }
    return seen;
  };
  const std::string invalid = "error setting log levels logger: invalid log level\n";
  // The order of the rows matters: "warn" comes right after CRITICAL, which writes nothing, so its
  // "E" shows that a bad name returns to the default and does not keep the previous level.
  struct {
    const char* value;
    const char* written;
    std::string stdout_text;
  } cases[] = {
      {nullptr, "E", ""},     {"", "E", ""},         {"debug", "DIWE", ""},
      {"Debug", "DIWE", ""},  {"DEBUG", "DIWE", ""}, {"info", "IWE", ""},
      {"notice", "WE", ""},   {"Warning", "WE", ""}, {"error", "E", ""},
      {"CRITICAL", "", ""},   {"warn", "E", invalid}, {"debug ", "E", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(SetupEnv("nocolor", c.value), c.stdout_text);
    EXPECT_EQ(levels_written(), c.written);
  }
}

// Only the exact text "nocolor" turns colour off. Other values, even NOCOLOR or json, give colour
// and print no complaint on standard output.
TEST_F(LogTest, FormatNameMustMatchExactly) {
  const EventLogger& l = Logger("pin");
  struct {
    const char* value;
    bool color;
  } cases[] = {{nullptr, true}, {"", true},       {"color", true},
               {"nocolor", false}, {"NOCOLOR", true}, {"json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    ASSERT_EQ(SetupEnv(c.value, nullptr), "");
    std::string out = Stderr([&] { VLOG_ERROR(l, "x"); });
    // Giving rfind the position 0 limits the match to the start of the text, so this asks whether
    // out begins with kGray.
    EXPECT_EQ(out.rfind(kGray, 0) == 0, c.color) << out;
  }
}

TEST_F(LogTest, ArgumentsAreNotEvaluatedBelowThreshold) {
  const EventLogger& l = Logger("blockstore");
  int calls = 0;
  // Each evaluation leaves a trace in calls, so a macro that built its arguments before testing
  // the level would be caught even if it printed nothing.
  auto count = [&] {
    calls++;
    return std::string("x");
  };
  // Unset variables mean the ERROR threshold, so the warning below is skipped along with the debug
  // and info calls.
  ASSERT_EQ(SetupEnv(nullptr, nullptr), "");
  std::string out = Stderr([&] {
    VLOG_DEBUG(l, count());
    VLOG_DEBUGF(l, "%s", count().c_str());
    VLOG_INFO(l, count());
    VLOG_WARNINGF(l, "%s", count().c_str());
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, "");

  // With the level lowered, the two debug calls evaluate their argument once each, taking calls
  // from 0 to 2, and write one line each.
  ASSERT_EQ(SetupEnv(nullptr, "debug"), "");
  out = Stderr([&] {
    VLOG_DEBUG(l, count());
    VLOG_DEBUGF(l, "%s", count().c_str());
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// A value that counts how often its text form is made.
struct CountedText {
  // The counter belongs to the test and is reached by pointer, so String() can stay const and
  // copies of the value add to the same count.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LogTest, NothingIsFormattedBelowThreshold) {
  const EventLogger& l = Logger("blockstore");
  int calls = 0;
  const CountedText v{&calls};
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  std::string out = Stderr([&] {
    VLOG_DEBUG(l, "v=", v);
    VLOG_WARNING(l, v, 1);
    // The method forms get their arguments evaluated, but format nothing.
    l.Info(SourceLocation::current(), v);
    l.Warning(SourceLocation::current(), "v=", v, 2);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, "");

  // At the threshold each line makes the text form once.
  ASSERT_EQ(SetupEnv("nocolor", "warning"), "");
  int line = 0;
  // Each line number is taken on the line that logs. The method form is not
  // called inside a macro, where clang would place its default location at
  // the macro's end.
  // clang-format off
  EXPECT_OUTPUT(Stderr([&] { VLOG_WARNING(l, v, 1); line = __LINE__; }),
                NoColorLine("WARNING", "blockstore", "counted 1", line));
  std::string got = Stderr([&] { l.Warning(SourceLocation::current(), "v=", v); line = __LINE__; });
  // clang-format on
  EXPECT_EQ(got, NoColorLine("WARNING", "blockstore", "v=counted", line));
  // One from the macro's line and one from the method's; the silent part above left the count at
  // 0.
  EXPECT_EQ(calls, 2);
}

// The warning comes from the package's own "setup-logger" logger at WARNING level, so the
// threshold has to be lowered before it can be seen.
TEST_F(LogTest, EmptyNameWarnsAndBecomesUndefined) {
  ASSERT_EQ(SetupEnv("nocolor", "warning"), "");
  // Set inside the captured call and used after it, which works because Logger returns a reference
  // to a logger that outlives the call.
  const EventLogger* l = nullptr;
  int line = 0;
  // Outside any macro: the caller's line comes from a default argument, which
  // clang places at the end of an enclosing macro call.
  std::string got = Stderr([&] { l = &Logger(""); line = __LINE__; });
  EXPECT_EQ(got, NoColorLine("WARNING", "setup-logger", "Missing name parameter", line));
  EXPECT_EQ(l->system(), "undefined");
  EXPECT_OUTPUT(Stderr([&] { VLOG_ERROR(*l, "x"); line = __LINE__; }),
            NoColorLine("ERROR", "undefined", "x", line));

  // At the default threshold the warning does not show.
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  EXPECT_OUTPUT(Stderr([&] { Logger(""); }), "");
}

// One loop checks a logger made before the setup, one made after it, and the package's event
// logger, so a level stored at creation time would show up as a difference.
TEST_F(LogTest, LoggersMadeBeforeAndAfterSetupFollowOneLevel) {
  const EventLogger& before = Logger("lock");
  ASSERT_EQ(SetupEnv(nullptr, "info"), "");
  const EventLogger& after = Logger("config");
  for (const EventLogger* l : {&before, &after, &internal::EventLog()}) {
    EXPECT_TRUE(l->Enabled(Level::kInfo)) << l->system();
    EXPECT_FALSE(l->Enabled(Level::kDebug)) << l->system();
  }
  // This call changes the level without the environment. The threshold itself stays enabled: at
  // kCritical, errors are off and critical lines still pass.
  SetAllLoggers(Level::kCritical);
  for (const EventLogger* l : {&before, &after}) {
    EXPECT_FALSE(l->Enabled(Level::kError)) << l->system();
    EXPECT_TRUE(l->Enabled(Level::kCritical)) << l->system();
  }
}

// The fast style forks without starting the program again, so the child inherits the open file and
// the logging setup made here. Its exit leaves the parent running to inspect the file.
TEST_F(LogTest, FatalWritesCriticalFlushesStdoutAndExitsOne) {
  ::testing::GTEST_FLAG(death_test_style) = "fast";
  const EventLogger& l = Logger("fsrepo");
  char path[] = "/tmp/vune-log-fatal-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Even at the highest threshold the CRITICAL line shows; text still in
  // the standard output buffer is flushed before the exit.
  ASSERT_EQ(SetupEnv("nocolor", "critical"), "");
  // Standard output is redirected in the child only. "pending" has no line feed, so it sits in the
  // stdio buffer, and an exit that skipped the flush would leave the file empty. The anchored
  // pattern allows nothing else on standard error.
  EXPECT_EXIT(
      {
        ::dup2(fd, STDOUT_FILENO);
        std::fputs("pending", stdout);
        VLOG_FATALF(l, "going %s", "down");
      },
      ::testing::ExitedWithCode(1),
      "^2021-03-04 16:03:07.123456 CRITICAL fsrepo log_test.cc:[0-9]+: going down\n$");
  // The zeroed buffer and the read of one byte less than its size keep the text terminated. pread
  // starts at offset 0, unaffected by the position that the child's write moved; 7 is the length
  // of "pending".
  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 7);
  EXPECT_STREQ(buf, "pending");
  ::close(fd);
  ::unlink(path);

  // CRITICAL is cut to CRITI and "fsrepo" gets four spaces to fill ten characters. The brackets
  // are escaped because the expected text is a regular expression.
  ASSERT_EQ(SetupEnv("color", nullptr), "");
  EXPECT_EXIT(VLOG_FATAL(l, "a", 1, 2), ::testing::ExitedWithCode(1),
              "\x1b\\[35mCRITI \x1b\\[0;34m    fsrepo: \x1b\\[0ma1 2 ");
}

// The message appears twice on standard error: first in the normal CRITICAL line, then after
// "panic: ". The plain form joins its arguments by the same spacing rule as the other macros.
TEST_F(LogTest, PanicWritesCriticalThenAborts) {
  ::testing::GTEST_FLAG(death_test_style) = "fast";
  const EventLogger& l = Logger("pin");
  ASSERT_EQ(SetupEnv("nocolor", "critical"), "");
  EXPECT_DEATH(VLOG_PANIC(l, "bad ", Error::New("state")),
               "CRITICAL pin log_test.cc:[0-9]+: bad state\npanic: bad state\n");
  EXPECT_DEATH(VLOG_PANICF(l, "n=%d", 3), "CRITICAL pin log_test.cc:[0-9]+: n=3\npanic: n=3\n");
}

// This test does not use the fixture, so it calls Init itself. WriterGroup() creates the fan-out
// writer if there is none yet, and that stays inactive until a writer is attached.
TEST(LogValuesTest, StartUpValues) {
  Init();
  EXPECT_EQ(ErrNoSuchLogger().message(), "Error: No such logger");
  EXPECT_EQ(ErrDeadWriter().message(), "writer is dead");
  EXPECT_EQ(internal::EventLog().system(), "eventlog");
  EXPECT_FALSE(WriterGroup().Active());
  EXPECT_STREQ(LevelName(Level::kNotice), "NOTICE");
}

// A loggable that counts how often it is asked for its table, which could
// not be encoded.
struct Counted {
  int* calls;
  nlohmann::json Loggable() const {
    ++*calls;
    return {{"bad", std::nan("")}};
  }
};

// The debug level rules out the threshold as the reason for silence; what counts is that no writer
// is attached. The loggable is not asked for its table by Event, EventBegin, Done or Close, and
// Close still reports no error.
TEST_F(LogTest, EventsDoNothingWithoutWriter) {
  ASSERT_EQ(SetupEnv(nullptr, "debug"), "");
  const EventLogger& l = Logger("merkledag");
  int calls = 0;
  chan::ContextPtr ctx = ContextWithMetadataForTest(chan::Background(), Metadata{{{"c", 1}}});
  std::string out = Stderr([&] {
    l.Event(ctx, "ev", Counted{&calls});
    EventInProgress e = l.EventBegin(ctx, "ev", Counted{&calls});
    e.Done();
    EXPECT_FALSE(e.Close());
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(calls, 0);
}

// A type whose text form is registered for tables of values of any kind,
// as a package above this one registers its own types.
struct Registered {
  int n;
};
// No text form may be registered for this type, because the error cases below depend on the
// conversion failing.
struct Unregistered {};

// The registration is looked up by exact type: a Registered value becomes "r" and its number, also
// inside a nested table, while a pointer to one is refused. An empty std::any reports its type as
// void, hence that name in the error.
TEST(AnyTableTest, RegisteredTextFormsAndUnsupportedKinds) {
  RegisterAnyText(typeid(Registered), [](const std::any& v) {
    return "r" + std::to_string(std::any_cast<const Registered&>(v).n);
  });
  nlohmann::json out;
  ASSERT_FALSE(internal::AnyTableToJson(
      {{"a", Registered{1}}, {"n", internal::AnyTable{{"b", Registered{2}}}}}, &out));
  EXPECT_EQ(out, (nlohmann::json{{"a", "r1"}, {"n", {{"b", "r2"}}}}));

  // A kind with neither a JSON form nor a registered text form fails with its
  // type's name, nested or not, and leaves *out unchanged.
  const Registered registered{3};
  struct {
    const char* name;
    internal::AnyTable table;
    const char* error;
  } cases[] = {
      {"unregistered",
       {{"ok", 1}, {"v", Unregistered{}}},
       "json: unsupported type: vune::log::(anonymous namespace)::Unregistered"},
      {"nested",
       {{"n", internal::AnyTable{{"v", Unregistered{}}}}},
       "json: unsupported type: vune::log::(anonymous namespace)::Unregistered"},
      {"pointer to a registered type",
       {{"v", &registered}},
       "json: unsupported type: vune::log::(anonymous namespace)::Registered const*"},
      {"empty value", {{"v", std::any()}}, "json: unsupported type: void"},
      {"character", {{"v", 'c'}}, "json: unsupported type: char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a string makes any write visible. The "unregistered" row also holds a valid
    // "ok" entry, so a table filled in before the failure would be noticed.
    nlohmann::json kept = "kept";
    Error err = internal::AnyTableToJson(c.table, &kept);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(kept, "kept");
  }
}

TEST(MetadataTest, MetadataFromContext) {
  // A null context gives the same error as one without metadata, so callers need no separate
  // check.
  for (const chan::ContextPtr& ctx : {chan::Background(), chan::ContextPtr()}) {
    Result<Metadata> none = MetadataFromContext(ctx);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "context contains no metadata");
  }
  chan::ContextPtr ctx = ContextWithMetadataForTest(chan::Background(), Metadata{{{"c", 1}}});
  auto [child, cancel] = chan::WithCancel(ctx);
  // The child carries no metadata of its own and finds its parent's.
  for (const chan::ContextPtr& c : {ctx, child}) {
    Result<Metadata> m = MetadataFromContext(c);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->fields, (nlohmann::json{{"c", 1}}));
  }
  // A value some other package stores is not the log package's metadata.
  static const char other_key = 0;
  // The value has the right type, so only the key differs. The key is the address of a static
  // variable, which no other object shares.
  chan::ContextPtr other = chan::WithValue(chan::Background(), &other_key, Metadata{{{"c", 2}}});
  EXPECT_FALSE(MetadataFromContext(other).ok());
  cancel();
}

// Under "k" both sides are maps, so p stays 1, q becomes 2 and r is added. "s" goes from number to
// map and "m" from map to number; with only one map in the pair, the later value replaces the
// earlier one whole.
TEST(MetadataTest, DeepMergeLaterWinsAndMapsMerge) {
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // string; otherwise it builds an array.
  Metadata b{nlohmann::json{{"k", {{"p", 1}, {"q", 1}}}, {"s", 1}, {"m", {{"x", 1}}}}};
  Metadata a{nlohmann::json{{"k", {{"q", 2}, {"r", 2}}}, {"s", {{"now", "map"}}}, {"m", 3}, {"n", 4}}};
  // These copies must be taken before the merge, or the checks that the inputs are unchanged would
  // compare nothing useful.
  const nlohmann::json b_before = b.fields;
  const nlohmann::json a_before = a.fields;
  Metadata out = DeepMerge(b, a);
  EXPECT_EQ(out.fields, (nlohmann::json{{"k", {{"p", 1}, {"q", 2}, {"r", 2}}},
                                        {"s", {{"now", "map"}}},
                                        {"m", 3},
                                        {"n", 4}}));
  EXPECT_EQ(b.fields, b_before);
  EXPECT_EQ(a.fields, a_before);
}

TEST(MetadataTest, Metadatify) {
  Result<Metadata> m = Metadatify(nlohmann::json{{"a", 1}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->fields, (nlohmann::json{{"a", 1}}));
  // The empty array is here because a container without entries is still not a map.
  for (const nlohmann::json& v : {nlohmann::json(1), nlohmann::json("s"), nlohmann::json::array()}) {
    Result<Metadata> bad = Metadatify(v);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "is not a map");
  }
}

// The fraction is written as nine digits and then loses its trailing zeros: 120000000 gives .12,
// while 1 keeps its leading zeros as .000000001. The hour stays 14 even when LogTest has set the
// local zone to two hours ahead.
TEST(MetadataTest, FormatRFC3339) {
  struct timespec t = FixedClock();
  struct {
    long nsec;
    const char* want;
  } cases[] = {
      {0, "2021-03-04T14:03:07Z"},
      {120000000, "2021-03-04T14:03:07.12Z"},
      {1, "2021-03-04T14:03:07.000000001Z"},
      {123456789, "2021-03-04T14:03:07.123456789Z"},
  };
  for (const auto& c : cases) {
    t.tv_nsec = c.nsec;
    EXPECT_EQ(FormatRFC3339(t), c.want);
  }
}

}  // namespace
}  // namespace vune::log
