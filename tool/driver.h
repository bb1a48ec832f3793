// The command-line driver of vune-inspect.
//
// Run() is the whole program: it tests the command word before anything
// touches a repository, prints the usage line for anything else, and runs a
// command otherwise. The process ends through Exit() (or Fatal()), which
// flushes standard output and standard error and ends with _exit: the tool
// never closes its repository and abandons background tasks at exit, so no
// process-wide object is ever destroyed.
//
// Everything here runs on the main thread.
#ifndef VUNE_TOOL_DRIVER_H_
#define VUNE_TOOL_DRIVER_H_

#include <string_view>

#include "base/error.h"

namespace vune::tool {

// Runs every package's start-up step, in dependency order. Called first in
// main, before the command word is looked at; its effects (log set-up from
// the environment, the pin package's start-up check) happen even when only
// the usage line is printed.
void InitAll();

// The program: argc/argv as main received them (argc may be 0). Returns only
// through Exit or Fatal.
[[noreturn]] void Run(int argc, char** argv);

// Writes text to standard output at once (one write call per piece; standard
// output is never buffered by the tool).
void Print(std::string_view text);

// Writes the error's message and a line feed to standard output and ends the
// process with status 1.
[[noreturn]] void Fatal(const Error& err);
[[noreturn]] void Fatal(std::string_view text);

// Ends the process with the given status without running destructors.
[[noreturn]] void Exit(int status);

}  // namespace vune::tool

#endif  // VUNE_TOOL_DRIVER_H_
