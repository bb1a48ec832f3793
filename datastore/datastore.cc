/*
 * Defines the package's error values and builds them, after the query package's own set-up, in one
 * run-once step that repeated Init calls skip.
 */
#include "datastore/datastore.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::datastore {

VUNE_DEFINE_ERROR(ErrNotFound, "datastore: key not found")
VUNE_DEFINE_ERROR(ErrInvalidType, "datastore: invalid type error")
VUNE_DEFINE_ERROR(ErrBatchUnsupported, "this datastore does not support batching")

void Init() {
  static InitOnce once;
  once.Run([] {
    query::Init();
    ErrNotFound();
    ErrInvalidType();
    ErrBatchUnsupported();
  });
}

}  // namespace vune::datastore
