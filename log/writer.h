// Event writers: the fan-out writer that carries structured events to every
// attached writer, each behind a buffered writer that dies rather than block
// the system when its consumer falls behind.
//
// The process has one fan-out writer, WriterGroup(), made at log start-up
// with its routine task waiting. Nothing in this tool attaches a writer, so
// the group stays inactive and named loggers build no events.
#ifndef VUNE_LOG_WRITER_H_
#define VUNE_LOG_WRITER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vune::log {

// "writer is dead": what a buffered writer returns once it has died.
const Error& ErrDeadWriter();

// Bytes of messages a buffered writer may hold waiting before it dies.
inline constexpr size_t kMaxWriterBuffer = 524288;

// A destination for event messages.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;

  // Writes all of data (borrowed for the call). Returns the count written,
  // or an error, after which the writer is dropped.
  virtual Result<size_t> Write(std::string_view data) = 0;

  // Closes the writer. Called at most once, never while a Write runs (a
  // buffered writer that dies during a Write closes the writer when that
  // Write returns), and no Write follows it.
  virtual Error Close() = 0;
};

// The fan-out writer. A handle: copies share one writer, whose routine task
// holds its state, so the state lives as long as the task or any handle.
// All operations may be called from any thread.
class MirrorWriter {
 public:
  // Makes a writer with no writers attached (not active) and starts its
  // routine task (NewMirrorWriter).
  static MirrorWriter New();

  // Queues a private copy of data for every attached writer, waiting while 64
  // messages are already queued. Returns data's length. After Close the bytes
  // are dropped and ErrDeadWriter() is returned.
  Result<size_t> Write(std::string_view data) const;

  // Ends the routine task once the queued messages are handed on; the task
  // then closes every attached writer. Always returns no error; a second
  // call does nothing.
  Error Close() const;

  // Whether at least one attached writer is alive.
  bool Active() const;

  // Test hooks. Nothing in the tool attaches a writer.
  //
  // Attaches w and waits until the routine task has taken it (the group is
  // then active). If the routine has ended, closes w instead.
  void AddWriterForTest(std::shared_ptr<WriteCloser> w) const;
  // Waits until Active() equals want.
  void WaitActiveForTest(bool want) const;

  struct State;

 private:
  explicit MirrorWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The process's one fan-out writer, made by Init().
const MirrorWriter& WriterGroup();

namespace internal {
// Makes WriterGroup (once); called by Init().
void MakeWriterGroup();
}  // namespace internal

}  // namespace vune::log

#endif  // VUNE_LOG_WRITER_H_
