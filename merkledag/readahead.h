// Read-ahead of DAG nodes: the nodes one consumer thread names ahead of its
// use are read and decoded on a few threads and handed back as they finish.
//
// The consumer submits identifiers while there is room (Submit, Full) and
// takes results (Next, TryNext), interleaving the two. Each result is exactly
// what the DAG service's Get returns for the identifier: the same node, the
// same error values (compared by identity) and texts. Results come in the
// order their reads finish, not in the order of submission: a caller must not
// depend on the order.
//
// How the work is spread:
//   - Reads in flight: at most `depth`, the consumer's own included (so at
//     most depth - 1 reader threads). A cold disk serves many reads at once
//     and wants about 32; a warm cache gains nothing from more readers than
//     processors, and each extra one costs kernel time. So the read-ahead
//     starts with few reader threads (one fewer than the decoders, at most
//     kMaxBaseReaders, none on one processor) and adds one for each read
//     that had to wait for the disk (a fetch far slower than a cached read,
//     during which the thread's block input grew). While more readers run
//     than it started with, one retires after each run of fast fetches, and
//     any finding nothing to read retires at once.
//   - Decoding: on a dagService the fetch (the block service's GetBlock) runs
//     on the reading thread unrestricted, the decoding under a gate of at
//     most `decoders` threads at once (by default the processors the process
//     may use). Any other DAGService is read with its Get on the reading
//     thread, ungated.
//   - The consumer reads too: when it asks for a result and none has
//     finished while identifiers are queued, it reads one itself rather than
//     sleeping. On one processor it therefore reads everything itself, with
//     no hand-off to another thread.
//   - Hand-offs: submissions reach the readers in small batches; an idle
//     reader is woken only when several identifiers wait for each reader
//     awake; a reader claims several identifiers at once while the queue is
//     long and hands its results over in one step; the consumer takes every
//     finished result at once and is woken only when it sleeps for one. A
//     batch of blocks costs about one wake-up, not one per block.
//   - Memory: identifiers submitted and not yet taken back as results
//     (queued, in flight or finished) never exceed `window`, a small
//     multiple of the depth: Submit is allowed only while Full() is false.
//     Memory is bounded by the window, never by the number of identifiers
//     read.
//
// Closing (Close, or the destructor): new reads stop at once and queued
// identifiers and untaken results are dropped. Close waits neither for the
// consumer's source of identifiers nor for reads in flight: those finish on
// their threads, their results are dropped, and every reader then ends.
//
// Ownership: reader threads hold shared ownership of the DAG service, the
// context and the read-ahead's state until they end; nothing of the
// ReadAhead object itself is used after Close.
//
// Thread safety: a ReadAhead belongs to one consumer thread. Submit, Full,
// Outstanding, Next, TryNext and Close (and the destructor) are called from
// that thread only. The nodes handed out belong to the consumer (a node is
// for one thread at a time, see merkledag/node.h).
#ifndef VUNE_MERKLEDAG_READAHEAD_H_
#define VUNE_MERKLEDAG_READAHEAD_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "merkledag/merkledag.h"
#include "merkledag/node.h"

namespace vune::merkledag {

// One finished read: the identifier as submitted and Get's result for it.
struct ReadResult {
  cid::Cid Cid;
  Result<NodePtr> Node;
};

class ReadAhead {
 public:
  // Reads in flight at most, by default.
  static constexpr size_t kDefaultDepth = 32;
  // The default window, in multiples of the depth.
  static constexpr size_t kWindowPerDepth = 4;
  // Readers started before any read has waited for the disk, at most. With
  // a warm cache, 6 readers and the consumer read 200,000 blocks 2.7 times
  // as fast as one thread, for 2.3 times its CPU time; 8 readers are 4%
  // faster still for 7% more CPU time, and more gain nothing.
  static constexpr size_t kMaxBaseReaders = 6;
  // Marks an option that the read-ahead decides itself.
  static constexpr size_t kAuto = static_cast<size_t>(-1);

  struct Options {
    // Reads in flight at most (the consumer's own included), and so reader
    // threads at most. 0 counts as 1.
    size_t depth = kDefaultDepth;
    // Threads decoding at once at most (0 counts as 1); kAuto: the
    // processors the process may run on (its affinity mask, fewer when its
    // control group's quota allows less).
    size_t decoders = kAuto;
    // Reader threads kept while reads are served from the cache (at most
    // depth); 0: the consumer reads alone until a read waits for the disk.
    // kAuto: one fewer than the decoders, at most kMaxBaseReaders.
    size_t readers = kAuto;
    // Identifiers queued + reads in flight + results not taken, at most
    // (0 counts as 1); kAuto: kWindowPerDepth * depth.
    size_t window = kAuto;
  };

  // Reads through dag with ctx (handed to every read) and the default
  // options. dag must not be null.
  ReadAhead(DAGServicePtr dag, chan::ContextPtr ctx);
  ReadAhead(DAGServicePtr dag, chan::ContextPtr ctx, const Options& options);
  // Closes.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Whether the window is full: Submit must wait until a result is taken.
  bool Full() const { return outstanding_ >= window_; }
  // Identifiers submitted whose result has not been taken yet.
  size_t Outstanding() const { return outstanding_; }
  // The window the read-ahead was made with.
  size_t window() const { return window_; }

  // Queues c for reading. Requires !Full(). After Close it does nothing.
  void Submit(cid::Cid c);

  // The next finished result. When none has finished but identifiers are
  // queued, reads one on this thread; when every outstanding read is in
  // flight on a reader, waits for the first to finish. nullopt when nothing
  // is outstanding, or after Close.
  std::optional<ReadResult> Next();

  // As Next, but never waits for a reader: nullopt also when every
  // outstanding read is in flight on one.
  std::optional<ReadResult> TryNext();

  // Stops the read-ahead as described above. Returns at once; idempotent.
  void Close();

 private:
  struct State;

  std::optional<ReadResult> Take(bool wait);
  // Hands the identifiers submitted since the last flush to the readers.
  void Flush();

  // Identifiers are handed to the readers in batches of this many (and
  // whenever the consumer asks for a result).
  static constexpr size_t kSubmitBatch = 8;

  const std::shared_ptr<State> st_;
  const size_t window_;
  size_t outstanding_ = 0;
  bool closed_ = false;
  // Submitted and not yet handed to the readers.
  std::vector<cid::Cid> pending_;
  // Results taken from the readers in one step and not handed out yet.
  std::vector<ReadResult> taken_;
  size_t next_taken_ = 0;
};

}  // namespace vune::merkledag

#endif  // VUNE_MERKLEDAG_READAHEAD_H_
