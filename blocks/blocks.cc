#include "blocks/blocks.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "vune-util/util.h"

namespace vune::blocks {

VUNE_DEFINE_ERROR(ErrWrongHash, "data did not match given hash!")

std::map<std::string, std::any> BasicBlock::Loggable() {
  return {{"block", std::any(cid_.String())}};
}

std::string BasicBlock::String() { return "[Block " + cid_.String() + "]"; }

std::shared_ptr<BasicBlock> NewBlock(std::string data) {
  cid::Cid c = cid::NewV0(util::Hash(data));
  return std::make_shared<BasicBlock>(std::move(data), std::move(c));
}

Result<std::shared_ptr<BasicBlock>> NewBlockWithCid(std::string data, cid::Cid c) {
  if (util::Debug.load(std::memory_order_relaxed)) {
    if (!cid::NewV0(util::Hash(data)).Equals(c)) return ErrWrongHash();
  }
  return std::make_shared<BasicBlock>(std::move(data), std::move(c));
}

std::string TakeData(BlockPtr&& b) {
  // Moving into a local empties b on both paths and drops this reference on return.
  BlockPtr held = std::move(b);
  // A count of 1 means held is the sole owner, so nobody can see data_ being emptied.
  if (held.use_count() == 1) {
    if (auto* basic = dynamic_cast<BasicBlock*>(held.get())) return std::move(basic->data_);
  }
  return held->RawData();
}

void Init() {
  static InitOnce once;
  once.Run([] {
    cid::Init();
    util::Init();
    ErrWrongHash();
  });
}

}  // namespace vune::blocks
