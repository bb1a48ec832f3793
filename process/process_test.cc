/*
 * Drives the process tree from real threads and checks what callers can observe: the order of
 * closing, how often teardowns run, the errors handed back, and the aborts on misuse. No test
 * sleeps. Where a test needs a process stuck in its closing state, it makes that process wait for
 * another one, often called hold, and closes hold when the checks are done. Flags and results
 * written by other tasks are read after a join, a Close or a wait on Closed, so the reads are
 * ordered after the writes.
 */
#include "process/process.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vune::process {
namespace {

// Returns a teardown that does nothing and reports no error. WithTeardown aborts on an empty
// function, so tests without interest in the teardown still have to pass one.
TeardownFunc Nop() {
  return [] { return Error(); };
}

class ProcessTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; Init is idempotent, so the repeated calls have no
  // further effect.
  void SetUp() override { Init(); }
};

// Six tasks race to close one process. One of them gets to run the teardown, and the others must
// wait and receive the same error.
TEST_F(ProcessTest, CloseFromManyTasksRunsTeardownOnce) {
  const Error failure = Error::New("teardown failed");
  std::atomic<int> runs{0};
  ProcessPtr p = WithTeardown([&] {
    ++runs;
    return failure;
  });
  std::vector<std::thread> closers;
  // Sized before the threads start, so each task writes its own element without a lock and nothing
  // reallocates underneath them.
  std::vector<Error> errs(6);
  for (int i = 0; i < 6; ++i) closers.emplace_back([p, &errs, i] { errs[i] = p->Close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const Error& e : errs) EXPECT_EQ(e, failure);
  // Calls made after closing has ended must report the stored error; the second check of runs
  // would catch a teardown run again.
  EXPECT_EQ(p->Close(), failure);
  EXPECT_EQ(p->CloseAfterChildren(), failure);
  EXPECT_EQ(p->Err(), failure);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(p->Closing().Fired());
  EXPECT_TRUE(p->Closed().Fired());
}

TEST_F(ProcessTest, CloseWaitsForRunningGoTask) {
  std::atomic<bool> returned{false};
  std::atomic<bool> saw_open_parent{false};
  ProcessPtr p = WithTeardown([&] {
    // The teardown runs only after the task has returned.
    EXPECT_TRUE(returned.load());
    return Error();
  });
  // The task blocks until closing p reaches its worker through the parent link. Locals captured by
  // reference outlive the task, because Close below returns only after the task has ended.
  ProcessPtr worker = p->Go([&, p](const ProcessPtr& w) {
    // Holds for either order of this line and the Close below: p may already be closing, but it
    // cannot have closed while the task is running.
    saw_open_parent = !p->Closed().Fired();
    w->Closing().Wait();
    returned = true;
  });
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(saw_open_parent.load());
  EXPECT_TRUE(worker->Closed().Fired());
}

TEST_F(ProcessTest, GoWorkerClosesWhenFunctionReturns) {
  ProcessPtr p = WithTeardown(Nop());
  // Nobody calls Close on this worker; the return of the empty body alone has to close it.
  ProcessPtr worker = p->Go([](const ProcessPtr&) {});
  worker->Closed().Wait();
  EXPECT_FALSE(p->Closing().Fired());  // the parent is not closed by its child
  // CloseAfterChildren of the parent now finds nothing open.
  EXPECT_FALSE(p->CloseAfterChildren());
  EXPECT_TRUE(p->Closed().Fired());
}

TEST_F(ProcessTest, CloseAfterChildrenWithoutWaitForsClosesAtOnce) {
  std::atomic<int> runs{0};
  ProcessPtr p = WithTeardown([&] {
    ++runs;
    return Error();
  });
  EXPECT_FALSE(p->CloseAfterChildren());
  EXPECT_TRUE(p->Closed().Fired());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ProcessTest, CloseAfterChildrenWaitsForChildAddedJustBefore) {
  // CloseAfterChildren runs right after AddChild, while another task has yet
  // to close the child: it must wait for that rather than close the parent
  // (which would close the child itself). The stream's closer relies on this.
  for (int round = 0; round < 20; ++round) {
    // Declared before child because the child's teardown refers to p; it is assigned before
    // anything can close the child and run that teardown.
    ProcessPtr p;
    std::atomic<bool> parent_open_at_child_teardown{false};
    std::atomic<bool> child_closed_at_parent_teardown{false};
    ProcessPtr child = WithTeardown([&] {
      parent_open_at_child_teardown = !p->Closing().Fired();
      return Error();
    });
    p = WithTeardown([&] {
      child_closed_at_parent_teardown = child->Closed().Fired();
      return Error();
    });
    p->AddChild(child);
    // Races with CloseAfterChildren below. Either order must give the same flags: the child's
    // teardown sees p not yet closing, and p's teardown sees the child closed.
    std::thread closer([child] { child->Close(); });
    EXPECT_FALSE(p->CloseAfterChildren());
    closer.join();
    EXPECT_TRUE(parent_open_at_child_teardown.load()) << "round " << round;
    EXPECT_TRUE(child_closed_at_parent_teardown.load()) << "round " << round;
    EXPECT_TRUE(p->Closed().Fired());
  }
}

TEST_F(ProcessTest, TeardownsRunFromTheLeavesUp) {
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    // Copies name, since the parameter is gone once record returns, while mu and order are shared
    // by reference among the three teardowns.
    return [&, name] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(name);
      return Error();
    };
  };
  ProcessPtr root = WithTeardown(record("root"));
  ProcessPtr mid = WithTeardown(record("mid"));
  ProcessPtr leaf = WithTeardown(record("leaf"));
  root->AddChild(mid);
  mid->AddChild(leaf);
  EXPECT_FALSE(root->Close());
  // Each parent waits for its child before its own teardown, so the chain unwinds from leaf to
  // root. No lock is needed for this read, as Close has returned after all three teardowns.
  EXPECT_EQ(order, (std::vector<std::string>{"leaf", "mid", "root"}));
  EXPECT_TRUE(leaf->Closed().Fired());
}

TEST_F(ProcessTest, WaitForDoesNotCloseTheOther) {
  ProcessPtr p = WithTeardown(Nop());
  ProcessPtr q = WithTeardown(Nop());
  p->WaitFor(q);
  // Close blocks until q has closed, so it needs its own thread; called here directly, it would
  // never reach the q->Close() below.
  std::thread closer([p] { p->Close(); });
  p->Closing().Wait();
  // p cannot finish while q is open, and does not close q itself.
  EXPECT_FALSE(q->Closing().Fired());
  EXPECT_FALSE(p->Closed().Fired());
  q->Close();
  closer.join();
  EXPECT_TRUE(p->Closed().Fired());
}

TEST_F(ProcessTest, AddChildToClosingProcessClosesChildAtOnce) {
  ProcessPtr p = WithTeardown(Nop());
  ProcessPtr hold = WithTeardown(Nop());
  p->WaitFor(hold);  // keeps p in its closing state
  std::thread closer([p] { p->Close(); });
  p->Closing().Wait();
  std::vector<ProcessPtr> late;
  std::vector<std::thread> adders;
  for (int i = 0; i < 4; ++i) late.push_back(WithTeardown(Nop()));
  // Even indexes take AddChild and odd ones AddChildNoWait, so two tasks run each variant at the
  // same time.
  for (int i = 0; i < 4; ++i) {
    adders.emplace_back([p, c = late[i], i] {
      if (i % 2 == 0) {
        p->AddChild(c);
      } else {
        p->AddChildNoWait(c);
      }
    });
  }
  for (auto& t : adders) t.join();
  // The late children must finish while hold still keeps p open, which shows that their closing
  // does not depend on p having closed.
  for (auto& c : late) c->Closed().Wait();
  EXPECT_FALSE(p->Closed().Fired());
  hold->Close();
  closer.join();
  EXPECT_TRUE(p->Closed().Fired());
}

TEST_F(ProcessTest, NoWaitChildMayCloseAfterItsParent) {
  ProcessPtr p = WithTeardown(Nop());
  ProcessPtr child = WithTeardown(Nop());
  ProcessPtr hold = WithTeardown(Nop());
  child->WaitFor(hold);  // the child cannot finish closing while hold is open
  p->AddChildNoWait(child);
  // Has to return while the child is still open. Waiting for the child would block for ever, since
  // hold is closed only further down.
  EXPECT_FALSE(p->Close());
  // Waits rather than checks, so the test does not depend on whether the child's signal has fired
  // by the time Close returns.
  child->Closing().Wait();
  EXPECT_FALSE(child->Closed().Fired());
  hold->Close();
  child->Closed().Wait();
}

TEST_F(ProcessTest, ErrWaitsForClosed) {
  const Error failure = Error::New("late");
  ProcessPtr p = WithTeardown([failure] { return failure; });
  Error got;
  // Err may start before, during or after Close, and must give the same error each time; got is
  // read only after the join.
  std::thread waiter([p, &got] { got = p->Err(); });
  p->Close();
  waiter.join();
  EXPECT_EQ(got, failure);
}

TEST_F(ProcessTest, SetTeardownOnClosedProcessRunsAtOnce) {
  ProcessPtr p = WithTeardown(Nop());
  // A worker from Go has no teardown yet, so SetTeardown is still allowed on it. On a process from
  // WithTeardown it would abort as a second one.
  ProcessPtr worker = p->Go([](const ProcessPtr&) {});
  worker->Closed().Wait();
  EXPECT_FALSE(worker->Err());
  const Error failure = Error::New("at once");
  std::atomic<int> runs{0};
  worker->SetTeardown([&] {
    ++runs;
    return failure;
  });
  // Checked without any wait, because the teardown runs inside the SetTeardown call. Its error
  // then replaces the empty one that Err gave above.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(worker->Err(), failure);
  EXPECT_EQ(worker->Close(), failure);
  p->Close();
}

TEST_F(ProcessTest, SetTeardownOnOpenProcessRunsAtClose) {
  ProcessPtr p = WithTeardown(Nop());
  // The body waits for Closing to keep the worker open. With an empty body the worker could close
  // first, and the teardown would then run at once instead of at p->Close().
  ProcessPtr worker = p->Go([](const ProcessPtr& w) { w->Closing().Wait(); });
  std::atomic<int> runs{0};
  worker->SetTeardown([&] {
    ++runs;
    return Error();
  });
  EXPECT_EQ(runs.load(), 0);
  p->Close();
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ProcessTest, ManyChildrenAddedWhileClosing) {
  ProcessPtr p = WithTeardown(Nop());
  ProcessPtr hold = WithTeardown(Nop());
  // Keeps p from finishing its close while children are being added; AddChild on a closed process
  // aborts. For the same reason the adders are joined before hold is closed.
  p->WaitFor(hold);
  std::vector<ProcessPtr> children(64);
  for (auto& c : children) c = WithTeardown(Nop());
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&, t] {
      // Each task takes every fourth child from its own start: task 1 adds 1, 5, ..., 61, so the
      // four tasks add 16 distinct children each, some perhaps before closing begins and some
      // during it.
      for (size_t i = t; i < children.size(); i += 4) p->AddChild(children[i]);
    });
  }
  std::thread closer([p] { p->Close(); });
  for (auto& t : adders) t.join();
  hold->Close();
  closer.join();
  for (auto& c : children) c->Closed().Wait();
}

TEST_F(ProcessTest, BackgroundRunsTasks) {
  ProcessPtr bg = Background();
  EXPECT_EQ(bg, Background());
  std::atomic<bool> ran{false};
  ProcessPtr worker = bg->Go([&](const ProcessPtr&) { ran = true; });
  // The wait must be on the worker, since the background process never closes; it also keeps ran
  // alive until the task has ended.
  worker->Closed().Wait();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(bg->Closing().Fired());
}

TEST(ProcessDeathTest, MisuseAborts) {
  // A plain fork copies only the calling thread. This style runs the test binary anew for each
  // death check, so threads left by other tests do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Init();
  // Called inside the EXPECT_DEATH statements, so the process is built and closed in the child
  // that is expected to die.
  auto closed = [] {
    ProcessPtr p = WithTeardown(Nop());
    p->Close();
    return p;
  };
  EXPECT_DEATH(WithTeardown(nullptr), "nil tf TeardownFunc");
  EXPECT_DEATH(WithTeardown(Nop())->AddChild(nullptr), "adding nil child process");
  EXPECT_DEATH(WithTeardown(Nop())->AddChildNoWait(nullptr), "adding nil child process");
  EXPECT_DEATH(closed()->AddChild(WithTeardown(Nop())), "Process cannot add children after being closed");
  EXPECT_DEATH(WithTeardown(Nop())->WaitFor(nullptr), "waiting for nil process");
  EXPECT_DEATH(closed()->WaitFor(WithTeardown(Nop())), "Process cannot wait after being closed");
  EXPECT_DEATH(WithTeardown(Nop())->SetTeardown(nullptr), "cannot set nil TeardownFunc");
  EXPECT_DEATH(WithTeardown(Nop())->SetTeardown(Nop()), "cannot SetTeardown twice");
  // The background process cannot be linked to: the task that registers the
  // link aborts.
  EXPECT_DEATH(
      {
        WithTeardown(Nop())->AddChild(Background());
        chan::Signal never;
        never.Wait();
      },
      "other implementations of Process are not yet supported");
}

}  // namespace
}  // namespace vune::process
