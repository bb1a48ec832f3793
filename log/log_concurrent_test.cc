// Tests of the parts of the log package that run on several threads: line
// writes from concurrent threads, the fan-out writer and its buffered
// writers, and structured events with a writer attached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/metadata.h"
#include "log/test_util.h"
#include "log/writer.h"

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

// A consumer that never takes more than its first message: that write
// blocks until the writer is closed.
class StuckWriter : public WriteCloser {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::unique_lock<std::mutex> l(mu_);
    writes_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return closes_ > 0; });
    return data.size();
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closes_++;
    cv_.notify_all();
    return Error();
  }
  int WaitClosed() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closes_ > 0; });
    return closes_;
  }
  // Waits until the first write has begun.
  void WaitWriting() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return writes_ > 0; });
  }
  int writes() {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  int closes_ = 0;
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

TEST_F(ConcurrentTest, WriterFarBehindDiesSilently) {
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
  EXPECT_EQ(stuck->WaitClosed(), 1);
  ASSERT_TRUE(mw.Write("next").ok());
  mw.WaitActiveForTest(false);
  EXPECT_EQ(stuck->writes(), 1);
  EXPECT_FALSE(mw.Close());
  EXPECT_EQ(capture.Stop(), "");
}

nlohmann::json Parse(const std::string& message) {
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.back(), '\n');
  nlohmann::json j = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // Keys in ascending byte order, compact: the text is the canonical dump.
  EXPECT_EQ(message, j.dump() + "\n");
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

TEST_F(ConcurrentTest, EventsReachAnAttachedWriter) {
  ASSERT_EQ(SetupEnv("nocolor", nullptr), "");
  const EventLogger& l = Logger("merkledag");
  const std::string rfc3339 =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z";
  auto rec = std::make_shared<RecordingWriter>();
  WriterGroup().AddWriterForTest(rec);
  ASSERT_TRUE(WriterGroup().Active());
  int ctx = 0;

  // The event's own entries override a loggable's.
  l.Event(ctx, "x",
          Metadata{{{"a", 1}, {"event", "fake"}, {"system", "s"}, {"time", "t"}}});
  nlohmann::json e = Parse(rec->WaitFor(1)[0]);
  EXPECT_EQ(e["event"], "x");
  EXPECT_EQ(e["system"], "merkledag");
  EXPECT_EQ(e["a"], 1);
  EXPECT_TRUE(FullMatch(e["time"].get<std::string>(), rfc3339)) << e["time"];

  // Later loggables win; maps merge key by key.
  l.Event(ctx, "m", Metadata{{{"k", {{"p", 1}, {"q", 1}}}, {"s", 1}}},
          LoggableMap{{{"k", {{"q", 2}}}, {"s", 2}}});
  e = Parse(rec->WaitFor(2)[1]);
  EXPECT_EQ(e["k"], (nlohmann::json{{"p", 1}, {"q", 2}}));
  EXPECT_EQ(e["s"], 2);

  EventInProgress op;
  {
    // The loggable need not outlive the call.
    Metadata begin{{{"b", 1}}};
    op = l.EventBegin(ctx, "op", begin);
  }
  e = Parse(rec->WaitFor(3)[2]);
  EXPECT_EQ(e["event"], "opBegin");
  EXPECT_EQ(e["b"], 1);
  EXPECT_FALSE(e.contains("duration"));
  op.Done();
  EXPECT_FALSE(op.Close());
  std::vector<std::string> got = rec->WaitFor(5);
  for (int i : {3, 4}) {
    e = Parse(got[i]);
    EXPECT_EQ(e["event"], "op");
    EXPECT_EQ(e["system"], "merkledag");
    EXPECT_EQ(e["b"], 1);
    ASSERT_TRUE(e["duration"].is_number_integer());
    EXPECT_GE(e["duration"].get<int64_t>(), 0);
  }

  // An entry that cannot be encoded is logged and dropped.
  FdCapture capture(STDERR_FILENO);
  l.Event(ctx, "bad", Metadata{{{"v", "\xff"}}});
  l.Event(ctx, "good");
  std::string out = capture.Stop();
  EXPECT_EQ(Parse(rec->WaitFor(6)[5])["event"], "good");
  EXPECT_THAT(out, HasSubstr(" ERROR merkledag log.cc:"));
  EXPECT_THAT(out, HasSubstr(": ERROR FORMATTING EVENT ENTRY: "));
  EXPECT_EQ(Lines(out).size(), 1u) << out;

  // Once the only writer has died and been detached, events are not built.
  rec->SetFail();
  l.Event(ctx, "z");
  EXPECT_EQ(rec->WaitClosed(), 1);
  l.Event(ctx, "z");
  WriterGroup().WaitActiveForTest(false);
  int calls = 0;
  l.Event(ctx, "after", Counted{&calls});
  l.EventBegin(ctx, "after", Counted{&calls}).Done();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vune::log
