// The process lifecycle tree.
//
// A Process is a closable node. It may have children, which it closes when it
// closes and waits for before it finishes closing (AddChild), children it
// closes but does not wait for (AddChildNoWait), and other processes it waits
// for without closing them (WaitFor). Its teardown function runs exactly once,
// at the end of closing, after everything it waits for has closed. Two
// signals tell any task whether closing has begun (Closing) and whether it has
// ended (Closed).
//
// Result streams are built on this: a stream's output queue is closed by its
// process's teardown, and the process finishes closing only after the tasks
// that feed the queue have stopped.
//
// Ownership: processes are held by ProcessPtr. A parent holds its children
// (and the processes it waits for) until it has closed; a child does not keep
// its parent alive. Tasks started here hold shared ownership of every process
// they touch.
//
// Thread safety: every operation may be called from any thread. Each process
// has a mutex and each link between two processes has one; a process's mutex
// may be held while a link's is taken, never the reverse, and no task holds
// two process mutexes at once. The teardown runs with the process's mutex
// held and must not call operations of the same process.
//
// Misuse aborts the program with a fixed message ("adding nil child process",
// "Process cannot add children after being closed", ...).
#ifndef VUNE_PROCESS_PROCESS_H_
#define VUNE_PROCESS_PROCESS_H_

#include <functional>
#include <memory>

#include "base/error.h"
#include "chan/chan.h"

namespace vune::process {

class Process;
using ProcessPtr = std::shared_ptr<Process>;

// Runs once at the end of closing; its error is what Close, Err and
// CloseAfterChildren report.
using TeardownFunc = std::function<Error()>;
// The body of a task started by Go; receives the task's own worker process,
// whose Closing signal tells it to stop.
using ProcessFunc = std::function<void(const ProcessPtr& worker)>;

class Process {
 public:
  virtual ~Process() = default;

  // Makes child a child: it is closed when this process closes, and this
  // process waits for it to have closed before its teardown. On a closing
  // process the child's closing starts at once. Aborts when child is null or
  // this process has closed.
  virtual void AddChild(ProcessPtr child) = 0;

  // As AddChild, but this process does not wait for the child to have closed.
  virtual void AddChildNoWait(ProcessPtr child) = 0;

  // Closes the process: fires Closing, starts closing every child, waits for
  // every process it waits for, runs the teardown, fires Closed. Returns the
  // teardown's error. A call made while closing is under way (or over) waits
  // for Closed and returns the same error.
  virtual Error Close() = 0;

  // Waits until every process this one waits for has closed (children added
  // with AddChildNoWait not included), then closes it; returns Close's error.
  virtual Error CloseAfterChildren() = 0;

  // Fires when closing has ended. The signal lives as long as the process.
  virtual const chan::Signal& Closed() const = 0;

  // Fires when closing begins. The signal lives as long as the process.
  virtual const chan::Signal& Closing() const = 0;

  // Blocks until the process has closed, then returns the teardown's error.
  virtual Error Err() = 0;

  // Runs f in a new thread under a new child process (added with AddChild)
  // and returns that child at once. The child cannot finish closing while f
  // runs; f learns that it should stop from the child's Closing signal.
  virtual ProcessPtr Go(ProcessFunc f) = 0;

  // Sets the teardown. On a closed process tf runs at once and its error
  // becomes the process's error. Aborts when tf is null or a teardown was set
  // before.
  virtual void SetTeardown(TeardownFunc tf) = 0;

  // This process does not run its teardown before q has closed; q is not
  // closed by this process. Aborts when q is null or this process has closed.
  virtual void WaitFor(ProcessPtr q) = 0;
};

// A new open process with teardown tf. Aborts with "nil tf TeardownFunc" when
// tf is empty.
ProcessPtr WithTeardown(TeardownFunc tf);

// The background process: a process that never closes. Every operation is
// that of an ordinary process without teardown, except Close, which blocks the
// caller for ever. It must never be added as a child or waited for.
ProcessPtr Background();

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::process

#endif  // VUNE_PROCESS_PROCESS_H_
