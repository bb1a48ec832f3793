/*
 * Start-up for the exchange package: later calls return before reaching its dependencies.
 */
#include "exchange/exchange.h"

namespace vune::exchange {

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  blocks::Init();
  cid::Init();
  chan::Init();
}

}  // namespace vune::exchange
