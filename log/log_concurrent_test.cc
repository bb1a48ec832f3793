// Tests of the parts of the log package that run on several threads: line
// writes from concurrent threads, the fan-out writer and its buffered
// writers, and structured events with a writer attached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cid/cid.h"
#include "json/json.h"
#include "log/log.h"
#include "log/metadata.h"
#include "log/test_util.h"
#include "log/writer.h"
#include "vune-util/util.h"

namespace vune::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FdCapture;
using testing::SetupEnv;

class ConcurrentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void TearDown() override { (void)SetupEnv(nullptr, nullptr); }
};

// Whether all of text matches the POSIX extended pattern; the captured
// groups go to *groups.
bool FullMatch(const std::string& text, const std::string& pattern,
               std::vector<std::string>* groups = nullptr) {
  regex_t re;
  if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t m[4];
  bool ok = regexec(&re, text.c_str(), 4, m, 0) == 0;
  regfree(&re);
  if (ok && groups != nullptr) {
    groups->clear();
    for (const regmatch_t& g : m) {
      if (g.rm_so >= 0) groups->push_back(text.substr(g.rm_so, g.rm_eo - g.rm_so));
    }
  }
  return ok;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends standard error into a pipe, drained by a reader thread, until
// Stop(). Writes of more than the pipe's atomic size may be split by the
// system, so only the logger's own serialisation keeps lines whole.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(write_, STDERR_FILENO);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::string Stop() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(write_);
    reader_.join();
    ::close(read_);
    return text_;
  }

 private:
  int read_, write_, saved_;
  std::thread reader_;
  std::string text_;
};

TEST_F(ConcurrentTest, LinesFromManyThreadsNeverInterleave) {
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  const EventLogger& l = Logger("conc");
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  const std::string padding(20000, 'x');
  PipeCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; n++) VLOG_ERROR(l, "t", t, " n", n, " ", padding);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.Stop();

  const std::string shape =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ERROR conc "
      "log_concurrent_test\\.cc:[0-9]+: t([0-9]+) n([0-9]+) ";
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> m;
    ASSERT_GT(line.size(), padding.size());
    const std::string head = line.substr(0, line.size() - padding.size());
    ASSERT_EQ(line.substr(head.size()), padding) << head;
    ASSERT_TRUE(FullMatch(head, shape, &m)) << head;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(Lines(out).size(), static_cast<size_t>(kThreads * kLines));
}

// Records every message; fails every write once told to; counts closes.
class RecordingWriter : public WriteCloser {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (fail_) return Error::New("disk gone");
    got_.emplace_back(data);
    cv_.notify_all();
    return data.size();
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closes_++;
    cv_.notify_all();
    return Error();
  }
  void SetFail() {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = true;
  }
  // Waits until n messages have arrived; returns all of them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return got_.size() >= n; });
    return got_;
  }
  // Waits until closed; returns how often Close was called.
  int WaitClosed() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closes_ > 0; });
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool fail_ = false;
  int closes_ = 0;
};

// A consumer whose writes block until Release(); records whether Close
// came while a write was running.
class StuckWriter : public WriteCloser {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::unique_lock<std::mutex> l(mu_);
    writes_++;
    in_write_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    in_write_ = false;
    return data.size();
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closes_++;
    if (in_write_) closed_during_write_ = true;
    cv_.notify_all();
    return Error();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until the first write has begun.
  void WaitWriting() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return writes_ > 0; });
  }
  // Waits until closed; returns how often Close was called.
  int WaitClosed() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closes_ > 0; });
    return closes_;
  }
  int closes() {
    std::lock_guard<std::mutex> l(mu_);
    return closes_;
  }
  int writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  bool closed_during_write() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_during_write_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  int closes_ = 0;
  bool in_write_ = false;
  bool released_ = false;
  bool closed_during_write_ = false;
};

TEST_F(ConcurrentTest, MirrorWriterFansOutInOrderAndClosesWriters) {
  MirrorWriter mw = MirrorWriter::New();
  EXPECT_FALSE(mw.Active());
  Result<size_t> n = mw.Write("dropped");  // no writer yet
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);

  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  mw.AddWriterForTest(a);
  mw.AddWriterForTest(b);
  EXPECT_TRUE(mw.Active());
  // More messages than the queue holds: writers wait, nothing is lost.
  std::vector<std::string> want;
  for (int i = 0; i < 300; i++) {
    want.push_back("m" + std::to_string(i));
    ASSERT_TRUE(mw.Write(want.back()).ok());
  }
  EXPECT_EQ(a->WaitFor(300), want);
  EXPECT_EQ(b->WaitFor(300), want);

  EXPECT_FALSE(mw.Close());
  EXPECT_FALSE(mw.Close());
  EXPECT_EQ(a->WaitClosed(), 1);
  EXPECT_EQ(b->WaitClosed(), 1);
  Result<size_t> late = mw.Write("late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ErrDeadWriter());
}

TEST_F(ConcurrentTest, FailingWriterLogsOnceAndIsDetached) {
  ASSERT_EQ(SetupEnv("nocolor", "info"), "");
  MirrorWriter mw = MirrorWriter::New();
  auto failing = std::make_shared<RecordingWriter>();
  auto healthy = std::make_shared<RecordingWriter>();
  failing->SetFail();
  FdCapture capture(STDERR_FILENO);
  mw.AddWriterForTest(failing);
  mw.AddWriterForTest(healthy);
  ASSERT_TRUE(mw.Write("a").ok());
  EXPECT_EQ(failing->WaitClosed(), 1);  // it died
  ASSERT_TRUE(mw.Write("b").ok());      // this broadcast detaches it
  ASSERT_TRUE(mw.Write("c").ok());
  EXPECT_THAT(healthy->WaitFor(3), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(mw.Active());

  // The last writer going makes the group inactive again.
  healthy->SetFail();
  ASSERT_TRUE(mw.Write("d").ok());
  EXPECT_EQ(healthy->WaitClosed(), 1);
  ASSERT_TRUE(mw.Write("e").ok());
  mw.WaitActiveForTest(false);
  EXPECT_FALSE(mw.Active());
  EXPECT_FALSE(mw.Close());
  std::string out = capture.Stop();

  const std::string shape =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} INFO eventlog "
      "writer\\.cc:[0-9]+: eventlog write error: disk gone";
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const std::string& line : lines) EXPECT_TRUE(FullMatch(line, shape)) << line;
}

TEST_F(ConcurrentTest, WriterFarBehindDiesSilentlyAndIsClosedAfterItsWrite) {
  ASSERT_EQ(SetupEnv("nocolor", "debug"), "");
  MirrorWriter mw = MirrorWriter::New();
  auto stuck = std::make_shared<StuckWriter>();
  FdCapture capture(STDERR_FILENO);
  mw.AddWriterForTest(stuck);
  // The first message is being written, the second waits in hand; the
  // next six (600000 bytes) exceed what may wait behind them.
  const std::string big(100000, 'b');
  ASSERT_TRUE(mw.Write(big).ok());
  stuck->WaitWriting();
  for (int i = 1; i < 8; i++) ASSERT_TRUE(mw.Write(big).ok());
  // The buffered writer dies as its loop takes the eighth message. Each
  // broadcast checks for death before it waits for the one place, which
  // frees when the loop has taken the message before; so the third small
  // message is offered once the loop is past the eighth and is refused.
  for (const char* m : {"n1", "n2", "n3"}) ASSERT_TRUE(mw.Write(m).ok());
  // Detached, so it has died; but its write still runs, so it is not
  // closed yet.
  mw.WaitActiveForTest(false);
  EXPECT_EQ(stuck->closes(), 0);
  stuck->Release();
  EXPECT_EQ(stuck->WaitClosed(), 1);
  EXPECT_FALSE(stuck->closed_during_write());
  EXPECT_EQ(stuck->writes(), 1);
  EXPECT_FALSE(mw.Close());
  EXPECT_EQ(capture.Stop(), "");
}

TEST_F(ConcurrentTest, ClosingTheGroupClosesEachWriterOnceAndNotUnderAWrite) {
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  {
    // A write still runs when the group closes: the close waits for it.
    MirrorWriter mw = MirrorWriter::New();
    auto stuck = std::make_shared<StuckWriter>();
    auto rec = std::make_shared<RecordingWriter>();
    mw.AddWriterForTest(stuck);
    mw.AddWriterForTest(rec);
    ASSERT_TRUE(mw.Write("a").ok());
    stuck->WaitWriting();
    EXPECT_THAT(rec->WaitFor(1), ElementsAre("a"));
    EXPECT_FALSE(mw.Close());
    EXPECT_EQ(rec->WaitClosed(), 1);  // writers close in order: stuck's turn has passed
    EXPECT_EQ(stuck->closes(), 0);
    stuck->Release();
    EXPECT_EQ(stuck->WaitClosed(), 1);
    EXPECT_FALSE(stuck->closed_during_write());
  }
  {
    // A writer that died (and closed its writer) but is not detached yet,
    // since no broadcast followed, is not closed again by the group.
    MirrorWriter mw = MirrorWriter::New();
    auto failing = std::make_shared<RecordingWriter>();
    auto rec = std::make_shared<RecordingWriter>();
    failing->SetFail();
    mw.AddWriterForTest(failing);
    mw.AddWriterForTest(rec);
    ASSERT_TRUE(mw.Write("a").ok());
    EXPECT_EQ(failing->WaitClosed(), 1);
    EXPECT_FALSE(mw.Close());
    EXPECT_EQ(rec->WaitClosed(), 1);
    EXPECT_EQ(failing->WaitClosed(), 1);
  }
}

nlohmann::json Parse(const std::string& message) {
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.back(), '\n');
  nlohmann::json j = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // Compact, keys in ascending byte order, the shared writer's escapes: the
  // text is what that writer makes of the parsed value.
  std::string again;
  EXPECT_FALSE(json::WriteValue(j, &again));
  EXPECT_EQ(message, again + "\n");
  return j;
}

// A loggable that counts how often it is asked for its table.
struct Counted {
  int* calls;
  nlohmann::json Loggable() const {
    ++*calls;
    return nlohmann::json::object();
  }
};

// A loggable of the kind the identifier, block and node types are: a table
// of values of any kind, asked for through a non-const method.
struct AnyLoggable {
  internal::AnyTable table;
  internal::AnyTable Loggable() { return table; }
};

struct NotJson {};

class EventsTest : public ConcurrentTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
    rec_ = std::make_shared<RecordingWriter>();
    WriterGroup().AddWriterForTest(rec_);
    ASSERT_TRUE(WriterGroup().Active());
  }
  void TearDown() override {
    (void)SetupEnv("nocolor", nullptr);
    // Detach the writer again: it fails, dies and goes at the next event.
    rec_->SetFail();
    logger_.Event(chan::Background(), "teardown");
    rec_->WaitClosed();
    logger_.Event(chan::Background(), "teardown");
    WriterGroup().WaitActiveForTest(false);
    ConcurrentTest::TearDown();
  }
  // The n-th message (from 0) the writer has received, parsed.
  nlohmann::json Message(size_t n) { return Parse(rec_->WaitFor(n + 1)[n]); }

  const EventLogger& logger_ = Logger("merkledag");
  std::shared_ptr<RecordingWriter> rec_;
};

TEST_F(EventsTest, EventCarriesNameSystemAndTimeOverLoggables) {
  const std::string rfc3339 =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z";
  logger_.Event(chan::Background(), "x",
                Metadata{{{"a", 1}, {"event", "fake"}, {"system", "s"}, {"time", "t"}}});
  nlohmann::json e = Message(0);
  EXPECT_EQ(e["event"], "x");
  EXPECT_EQ(e["system"], "merkledag");
  EXPECT_EQ(e["a"], 1);
  EXPECT_TRUE(FullMatch(e["time"].get<std::string>(), rfc3339)) << e["time"];
  EXPECT_EQ(e.size(), 4u);
}

TEST_F(EventsTest, LaterLoggablesWinAndMapsMerge) {
  logger_.Event(chan::Background(), "m", Metadata{{{"k", {{"p", 1}, {"q", 1}}}, {"s", 1}}},
                LoggableMap{{{"k", {{"q", 2}}}, {"s", 2}}},
                Metadata{{{"s", {{"now", "map"}}}}});
  nlohmann::json e = Message(0);
  EXPECT_EQ(e["k"], (nlohmann::json{{"p", 1}, {"q", 2}}));
  EXPECT_EQ(e["s"], (nlohmann::json{{"now", "map"}}));
}

TEST_F(EventsTest, ContextMetadataComesFirstInTheMerge) {
  chan::ContextPtr ctx = ContextWithMetadataForTest(
      chan::Background(),
      Metadata{{{"c", 1}, {"over", "ctx"}, {"k", {{"p", 0}, {"z", 9}}}, {"event", "ctx"}}});
  // A context derived from it carries the same metadata.
  auto [child, cancel] = chan::WithCancel(ctx);
  logger_.Event(child, "cm", Metadata{{{"over", "later"}, {"k", {{"p", 1}}}}});
  nlohmann::json e = Message(0);
  EXPECT_EQ(e["c"], 1);
  EXPECT_EQ(e["over"], "later");
  EXPECT_EQ(e["k"], (nlohmann::json{{"p", 1}, {"z", 9}}));
  EXPECT_EQ(e["event"], "cm");

  EventInProgress op = logger_.EventBegin(ctx, "op");
  EXPECT_EQ(Message(1)["c"], 1);
  op.Done();
  e = Message(2);
  EXPECT_EQ(e["event"], "op");
  EXPECT_EQ(e["c"], 1);
  cancel();
}

TEST_F(EventsTest, BeginThenDoneWithDuration) {
  EventInProgress op;
  {
    // The loggable need not outlive the call.
    Metadata begin{{{"b", 1}}};
    op = logger_.EventBegin(chan::Background(), "op", begin);
  }
  nlohmann::json e = Message(0);
  EXPECT_EQ(e["event"], "opBegin");
  EXPECT_EQ(e["system"], "merkledag");
  EXPECT_TRUE(e.contains("time"));
  EXPECT_EQ(e["b"], 1);
  EXPECT_FALSE(e.contains("duration"));
  op.Done();
  EXPECT_FALSE(op.Close());
  for (size_t i : {1, 2}) {
    e = Message(i);
    EXPECT_EQ(e["event"], "op");
    EXPECT_EQ(e["system"], "merkledag");
    EXPECT_TRUE(e.contains("time"));
    EXPECT_EQ(e["b"], 1);
    ASSERT_TRUE(e["duration"].is_number_integer());
    EXPECT_GE(e["duration"].get<int64_t>(), 0);
  }
  // Each Done carries the latest duration.
  EXPECT_GE(Message(2)["duration"].get<int64_t>(), Message(1)["duration"].get<int64_t>());
}

TEST_F(EventsTest, EncodedWithTheSharedWriter) {
  const std::string s = "<a&b>\"\\\n\x01\xff\xe2\x80\xa8";
  logger_.Event(chan::Background(), "esc", Metadata{{{"s", s}, {"B", 1.5}, {"_", 2.0}}});
  const std::string message = rec_->WaitFor(1)[0];
  std::string want_s;
  json::WriteString(s, &want_s);
  EXPECT_EQ(want_s, "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\u0001\\ufffd\\u2028\"");
  const std::string head =
      "{\"B\":1.5,\"_\":2,\"event\":\"esc\",\"s\":" + want_s + ",\"system\":\"merkledag\",\"time\":\"";
  EXPECT_EQ(message.substr(0, head.size()), head);
  EXPECT_FALSE(nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false).is_discarded());
}

TEST_F(EventsTest, TablesOfValuesOfAnyKind) {
  cid::Init();  // registers the identifier's text form
  const cid::Cid c = cid::NewV0(util::Hash("block"));
  logger_.Event(chan::Background(), "any", c,
                AnyLoggable{{{"d", std::chrono::milliseconds(3)},
                             {"n", 7},
                             {"t", std::string("text")},
                             {"nested", internal::AnyTable{{"f", true}}}}});
  nlohmann::json e = Message(0);
  EXPECT_EQ(e["cid"], c.String());
  EXPECT_EQ(e["d"], 3000000);
  EXPECT_EQ(e["n"], 7);
  EXPECT_EQ(e["t"], "text");
  EXPECT_EQ(e["nested"], (nlohmann::json{{"f", true}}));
}

TEST_F(EventsTest, EntryThatCannotBeEncodedIsLoggedAndDropped) {
  FdCapture capture(STDERR_FILENO);
  logger_.Event(chan::Background(), "nan", Metadata{{{"v", std::nan("")}}});
  logger_.Event(chan::Background(), "odd", AnyLoggable{{{"v", NotJson{}}}});
  EventInProgress op = logger_.EventBegin(chan::Background(), "odd", AnyLoggable{{{"v", NotJson{}}}});
  op.Done();
  logger_.Event(chan::Background(), "good");
  EXPECT_EQ(Message(0)["event"], "good");
  std::string out = capture.Stop();
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  const std::string head =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ERROR merkledag "
      "log\\.cc:[0-9]+: ERROR FORMATTING EVENT ENTRY: ";
  EXPECT_TRUE(FullMatch(lines[0], head + "json: cannot encode number NaN")) << lines[0];
  for (size_t i : {1, 2, 3}) {
    EXPECT_TRUE(FullMatch(lines[i], head + "json: unsupported type: .*NotJson")) << lines[i];
  }
}

TEST_F(EventsTest, NothingIsBuiltOnceTheOnlyWriterIsDetached) {
  ASSERT_EQ(SetupEnv("nocolor", "info"), "");
  FdCapture capture(STDERR_FILENO);
  rec_->SetFail();
  logger_.Event(chan::Background(), "z");
  EXPECT_EQ(rec_->WaitClosed(), 1);
  logger_.Event(chan::Background(), "z");
  WriterGroup().WaitActiveForTest(false);
  int calls = 0;
  logger_.Event(chan::Background(), "after", Counted{&calls});
  logger_.EventBegin(chan::Background(), "after", Counted{&calls}).Done();
  EXPECT_EQ(calls, 0);
  std::vector<std::string> lines = Lines(capture.Stop());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" INFO eventlog writer.cc:"));
  EXPECT_THAT(lines[0], HasSubstr(": eventlog write error: disk gone"));
  // Attach again so that TearDown finds a writer to detach.
  rec_ = std::make_shared<RecordingWriter>();
  WriterGroup().AddWriterForTest(rec_);
}

}  // namespace
}  // namespace vune::log
