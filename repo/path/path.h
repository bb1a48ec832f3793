// Paths of objects in the storage network. Nothing in this tool resolves
// them; the package only makes its error values and its logger at start-up.
#ifndef VUNE_REPO_PATH_PATH_H_
#define VUNE_REPO_PATH_PATH_H_

#include "base/error.h"

namespace vune::path {

// "invalid vune ref path"; made at start-up, returned by nothing here.
const Error& ErrBadPath();
// "path must contain at least one component"; made at start-up, returned by
// nothing here.
const Error& ErrNoComponents();

// Start-up: runs log::Init(), then makes ErrBadPath, obtains the logger
// "path" and makes ErrNoComponents, in that order. Idempotent; called before
// any other thread runs.
void Init();

}  // namespace vune::path

#endif  // VUNE_REPO_PATH_PATH_H_
