#include "log/writer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "log/log.h"

namespace vune::log {

VUNE_DEFINE_ERROR(ErrDeadWriter, "writer is dead")

namespace {

// A queued message: the same bytes are shared by every attached writer and
// never change once queued.
using Msg = std::shared_ptr<const std::string>;

// Room in the fan-out writer's message queue.
constexpr size_t kMsgSyncCapacity = 64;

// The buffered writer of one attached writer. Its loop task takes messages
// off `incoming` at once into a pending list and hands them one by one to a
// writer task, which writes them to the underlying writer. The fields below
// `writer` are guarded by mu, except the death fields (death_lock) and
// incoming_absent (the fan-out routine's own).
struct BufState {
  explicit BufState(std::shared_ptr<WriteCloser> w) : writer(std::move(w)) {}

  const std::shared_ptr<WriteCloser> writer;

  std::mutex mu;
  std::condition_variable cv;
  Msg incoming;                  // the queue of one place; null when empty
  bool incoming_closed = false;
  bool writer_waiting = false;   // the writer task waits on the hand-off
  Msg handoff;                   // the message being handed to the writer task
  bool handoff_closed = false;

  std::mutex death_lock;
  bool dead = false;
  bool writing = false;          // the writer task is inside a Write
  bool close_pending = false;    // close once that Write returns
  bool writer_closed = false;    // the underlying writer has been closed

  bool incoming_absent = false;  // touched only by the fan-out routine
};

// Closes the underlying writer unless it is closed already. While the
// writer task is inside a Write the close waits for that Write to return;
// the writer task closes the writer then. So the writer is never closed
// under a Write, nor twice. Caller holds death_lock.
void CloseWriterLocked(BufState& s) {
  if (s.writer_closed) return;
  if (s.writing) {
    s.close_pending = true;
    return;
  }
  s.writer_closed = true;
  (void)s.writer->Close();
}

// die: marks the writer dead and closes its underlying writer.
void Die(BufState& s) {
  std::lock_guard<std::mutex> l(s.death_lock);
  s.dead = true;
  CloseWriterLocked(s);
}

// The writer task: writes each handed-on message in order; ends when the
// hand-off closes, when the writer has been closed, or on the first write
// error (after logging it and dying).
void WriterTask(std::shared_ptr<BufState> s) {
  for (;;) {
    Msg msg;
    {
      std::unique_lock<std::mutex> l(s->mu);
      s->writer_waiting = true;
      s->cv.notify_all();
      s->cv.wait(l, [&] { return s->handoff != nullptr || s->handoff_closed; });
      if (s->handoff == nullptr) {
        s->writer_waiting = false;
        return;
      }
      msg = std::move(s->handoff);
      s->handoff = nullptr;
    }
    {
      // A closed writer is written no more; the message is lost with it.
      std::lock_guard<std::mutex> l(s->death_lock);
      if (s->writer_closed) return;
      s->writing = true;
    }
    Result<size_t> r = s->writer->Write(*msg);
    if (!r.ok()) {
      VLOG_INFOF(internal::EventLog(), "eventlog write error: %s", r.error().message().c_str());
    }
    std::lock_guard<std::mutex> l(s->death_lock);
    s->writing = false;
    if (!r.ok()) s->dead = true;
    if (!r.ok() || s->close_pending) {
      s->close_pending = false;
      CloseWriterLocked(*s);
      return;
    }
  }
}

// The pending list of a buffered writer: messages in arrival order. It
// starts with room for 16 and, whenever it empties, starts again at the
// start of that storage; taken entries are squeezed out only when an append
// would otherwise grow the storage.
class PendingList {
 public:
  PendingList() { list_.reserve(16); }

  bool empty() const { return head_ == list_.size(); }

  void Append(Msg msg) {
    if (head_ > 0 && list_.size() == list_.capacity()) {
      list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    list_.push_back(std::move(msg));
  }

  // Removes and returns the first message; the list is not empty.
  Msg TakeFirst() {
    Msg msg = std::move(list_[head_++]);
    if (head_ == list_.size()) {
      list_.clear();
      head_ = 0;
    }
    return msg;
  }

 private:
  std::vector<Msg> list_;
  size_t head_ = 0;  // list_[head_..] are pending
};

// The loop task of a buffered writer.
void Loop(std::shared_ptr<BufState> s) {
  std::thread(WriterTask, s).detach();
  PendingList pending;
  size_t pending_bytes = 0;  // the next message is not counted
  Msg next;
  bool dropped = false;  // the hand-off has been closed and dropped

  std::unique_lock<std::mutex> l(s->mu);
  auto drop_handoff = [&] {
    if (dropped) return;
    s->handoff_closed = true;
    dropped = true;
    s->cv.notify_all();
  };
  for (;;) {
    if (next == nullptr || dropped) {
      s->cv.wait(l, [&] { return s->incoming != nullptr || s->incoming_closed; });
      if (s->incoming == nullptr) break;
      next = std::move(s->incoming);
      s->incoming = nullptr;
      s->cv.notify_all();
    }
    s->cv.wait(l, [&] {
      return s->incoming != nullptr || s->incoming_closed || (!dropped && s->writer_waiting);
    });
    if (!dropped && s->writer_waiting) {
      s->handoff = std::move(next);
      s->writer_waiting = false;
      s->cv.notify_all();
      next = nullptr;
      if (!pending.empty()) {
        next = pending.TakeFirst();
        pending_bytes -= next->size();
      }
      continue;
    }
    if (s->incoming == nullptr) break;  // closed
    Msg msg = std::move(s->incoming);
    s->incoming = nullptr;
    s->cv.notify_all();
    pending_bytes += msg->size();
    pending.Append(std::move(msg));
    if (pending_bytes > kMaxWriterBuffer) {
      // Too far behind: die, and keep draining incoming until it closes.
      l.unlock();
      Die(*s);
      l.lock();
      drop_handoff();
    }
  }
  // Let the writer task end too.
  drop_handoff();
}

class BufWriter {
 public:
  // newBufWriter: starts the loop task.
  explicit BufWriter(std::shared_ptr<WriteCloser> w)
      : state_(std::make_shared<BufState>(std::move(w))) {
    std::thread(Loop, state_).detach();
  }

  // Queues msg, waiting while the one place is taken; a dead writer closes
  // its queue instead and returns ErrDeadWriter(). Fan-out routine only.
  Error Write(const Msg& msg) {
    BufState& s = *state_;
    bool dead;
    {
      std::lock_guard<std::mutex> l(s.death_lock);
      dead = s.dead;
    }
    if (dead) {
      CloseIncoming();
      return ErrDeadWriter();
    }
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.incoming == nullptr; });
    s.incoming = msg;
    s.cv.notify_all();
    return Error();
  }

  // doClose for this writer: closes the underlying writer (once, and not
  // under a Write) and ends the tasks.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> l(state_->death_lock);
      CloseWriterLocked(*state_);
    }
    CloseIncoming();
  }

 private:
  void CloseIncoming() {
    BufState& s = *state_;
    if (s.incoming_absent) return;
    s.incoming_absent = true;
    std::lock_guard<std::mutex> l(s.mu);
    s.incoming_closed = true;
    s.cv.notify_all();
  }

  std::shared_ptr<BufState> state_;
};

// A writer-add request: the writer, its place in arrival order and its done
// signal (guarded by the fan-out writer's mu).
struct AddRequest {
  std::shared_ptr<WriteCloser> w;
  uint64_t ticket = 0;
  bool done = false;
};

// A queued message with its place in arrival order.
struct Queued {
  uint64_t ticket;
  Msg msg;
};

}  // namespace

struct MirrorWriter::State {
  std::mutex mu;
  std::condition_variable cv;
  // Messages and add requests are served in arrival order, so a writer gets
  // exactly the messages queued after it was offered.
  uint64_t next_ticket = 0;
  std::deque<Queued> msg_sync;             // at most kMsgSyncCapacity messages
  bool closed = false;                     // msg_sync is closed
  std::shared_ptr<AddRequest> writer_add;  // the unbuffered hand-off's one offer
  bool routine_done = false;

  std::mutex activelk;
  std::condition_variable active_cv;
  bool active = false;  // guarded by activelk
};

namespace {

void SetActive(MirrorWriter::State& s, bool active) {
  std::lock_guard<std::mutex> l(s.activelk);
  s.active = active;
  s.active_cv.notify_all();
}

// broadcastMessage, then clearDeadWriters when a writer refused.
void Broadcast(MirrorWriter::State& s, std::vector<std::unique_ptr<BufWriter>>& writers,
               const Msg& msg) {
  bool emptied = false;
  for (auto& w : writers) {
    if (w->Write(msg)) {
      w.reset();
      emptied = true;
    }
  }
  if (!emptied) return;
  std::erase(writers, nullptr);
  if (writers.empty()) SetActive(s, false);
}

// logRoutine: the only task that touches the writer list.
void LogRoutine(std::shared_ptr<MirrorWriter::State> s) {
  std::vector<std::unique_ptr<BufWriter>> writers;
  std::unique_lock<std::mutex> l(s->mu);
  for (;;) {
    s->cv.wait(l, [&] { return !s->msg_sync.empty() || s->closed || s->writer_add != nullptr; });
    if (s->writer_add != nullptr &&
        (s->msg_sync.empty() || s->writer_add->ticket < s->msg_sync.front().ticket)) {
      std::shared_ptr<AddRequest> req = std::move(s->writer_add);
      s->writer_add = nullptr;
      l.unlock();
      writers.push_back(std::make_unique<BufWriter>(req->w));
      SetActive(*s, true);
      l.lock();
      req->done = true;
      s->cv.notify_all();
      continue;
    }
    if (!s->msg_sync.empty()) {
      Msg msg = std::move(s->msg_sync.front().msg);
      s->msg_sync.pop_front();
      s->cv.notify_all();
      l.unlock();
      Broadcast(*s, writers, msg);
      l.lock();
      continue;
    }
    break;  // closed and drained
  }
  s->routine_done = true;
  s->cv.notify_all();
  l.unlock();
  // doClose
  for (auto& w : writers) w->Shutdown();
}

std::atomic<const MirrorWriter*> writer_group{nullptr};

}  // namespace

MirrorWriter MirrorWriter::New() {
  auto state = std::make_shared<State>();
  std::thread(LogRoutine, state).detach();
  return MirrorWriter(std::move(state));
}

Result<size_t> MirrorWriter::Write(std::string_view data) const {
  Msg msg = std::make_shared<const std::string>(data);
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait(l, [&] { return state_->msg_sync.size() < kMsgSyncCapacity || state_->closed; });
  if (state_->closed) return ErrDeadWriter();
  state_->msg_sync.push_back(Queued{state_->next_ticket++, std::move(msg)});
  state_->cv.notify_all();
  return data.size();
}

Error MirrorWriter::Close() const {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  return Error();
}

bool MirrorWriter::Active() const {
  std::lock_guard<std::mutex> l(state_->activelk);
  return state_->active;
}

void MirrorWriter::AddWriterForTest(std::shared_ptr<WriteCloser> w) const {
  auto req = std::make_shared<AddRequest>();
  req->w = w;
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait(l, [&] { return state_->writer_add == nullptr || state_->routine_done; });
  if (state_->routine_done) {
    l.unlock();
    (void)w->Close();
    return;
  }
  req->ticket = state_->next_ticket++;
  state_->writer_add = req;
  state_->cv.notify_all();
  state_->cv.wait(l, [&] { return req->done; });
}

void MirrorWriter::WaitActiveForTest(bool want) const {
  std::unique_lock<std::mutex> l(state_->activelk);
  state_->active_cv.wait(l, [&] { return state_->active == want; });
}

void internal::MakeWriterGroup() {
  static std::once_flag once;
  std::call_once(once, [] {
    writer_group.store(new MirrorWriter(MirrorWriter::New()), std::memory_order_release);
  });
}

const MirrorWriter& WriterGroup() {
  internal::MakeWriterGroup();
  return *writer_group.load(std::memory_order_acquire);
}

bool internal::EventsActive() {
  const MirrorWriter* group = writer_group.load(std::memory_order_acquire);
  return group != nullptr && group->Active();
}

}  // namespace vune::log
