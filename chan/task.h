// Background tasks.
//
// StartTask runs a function on a thread of its own and returns at once. Tasks
// may block for as long as they like: there is no bound on how many run at
// once. Threads are reused: a thread whose task has returned waits, idle, for
// the next task, and a new thread is made only when no idle one is left
// (making a thread is far slower than handing a task to an idle one).
//
// A task must hold shared ownership of everything it uses (capture
// std::shared_ptr, never a raw this): nothing waits for it to end, and the
// program may exit while it still runs. The function object is destroyed on
// the task's thread right after it returns, releasing what it captured.
//
// Thread safety: StartTask may be called from any thread.
#ifndef VUNE_CHAN_TASK_H_
#define VUNE_CHAN_TASK_H_

#include <functional>

namespace vune::chan {

void StartTask(std::function<void()> task);

}  // namespace vune::chan

#endif  // VUNE_CHAN_TASK_H_
