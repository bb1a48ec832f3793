// Abort: ends the process on a broken invariant, with a message.
//
// For conditions the code cannot go on from (a contract broken by the
// caller, a table that failed to build at start-up), never for bad input:
// decoders and stores return errors instead.
#ifndef VUNE_BASE_ABORT_H_
#define VUNE_BASE_ABORT_H_

#include <string_view>

namespace vune {

// Writes message and a line feed to standard error in one write, then ends
// the process with std::abort (SIGABRT; no destructor or exit handler runs).
// The message is the whole line: a caller that marks its line (a "panic: "
// prefix, the package name) includes the mark. Allocates nothing, so it may
// report a failed allocation. Safe from any thread.
[[noreturn]] void Abort(std::string_view message);

}  // namespace vune

#endif  // VUNE_BASE_ABORT_H_
