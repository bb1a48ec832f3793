/*
 * Defines the package's error value and makes it at start-up, once pb::Init() has filled the name
 * tables.
 */
#include "halvex-crypto/crypto.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "halvex-crypto/pb/crypto.h"

namespace vune::crypto {

VUNE_DEFINE_ERROR(ErrBadKeyType, "invalid or unsupported key type")

void Init() {
  static InitOnce once;
  once.Run([] {
    pb::Init();
    ErrBadKeyType();
  });
}

}  // namespace vune::crypto
