/*
 * Runs the start-up of blocks, cid and chan once per process.
 */
#include "exchange/exchange.h"

#include "base/init_once.h"

namespace vune::exchange {

void Init() {
  static InitOnce once;
  once.Run([] {
    blocks::Init();
    cid::Init();
    chan::Init();
  });
}

}  // namespace vune::exchange
