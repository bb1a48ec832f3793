// Blocks: byte strings together with the identifier that names them.
//
// Block is the interface the blockstore, the block service and the DAG node
// share. BasicBlock is the plain, immutable block record: it holds the bytes
// it was made with (moved in, never copied or changed) and its identifier.
//
// Blocks are passed as std::shared_ptr<Block> (BlockPtr). The operations are
// not const because a DAG node, which is also a Block, fills caches and puts
// its links in order when it is read (see merkledag/node.h); a BasicBlock
// changes nothing and may be shared between threads without locks.
#ifndef VUNE_BLOCKS_BLOCKS_H_
#define VUNE_BLOCKS_BLOCKS_H_

#include <any>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "cid/cid.h"
#include "multihash/multihash.h"

namespace vune::blocks {

// "data did not match given hash!": NewBlockWithCid with the Debug flag of
// vune-util set, when the data do not hash to the given identifier.
const Error& ErrWrongHash();

class Block {
 public:
  virtual ~Block() = default;

  // The block's identifier.
  virtual cid::Cid Cid() = 0;
  // A one-entry table naming the block, for structured events.
  virtual std::map<std::string, std::any> Loggable() = 0;
  // The identifier's multihash.
  virtual multihash::Multihash Multihash() = 0;
  // The block's bytes. The reference stays valid while the block lives and is
  // not changed (a BasicBlock never changes).
  virtual const std::string& RawData() = 0;
  // A short text naming the block.
  virtual std::string String() = 0;
};

using BlockPtr = std::shared_ptr<Block>;

// The plain block record. Immutable; safe to share between threads.
class BasicBlock final : public Block {
 public:
  // Holds data (moved in) under the identifier c, unchecked. Most callers use
  // NewBlock or NewBlockWithCid.
  BasicBlock(std::string data, cid::Cid c) : cid_(std::move(c)), data_(std::move(data)) {}

  cid::Cid Cid() override { return cid_; }
  // {"block": the identifier's text form}.
  std::map<std::string, std::any> Loggable() override;
  multihash::Multihash Multihash() override { return cid_.hash(); }
  const std::string& RawData() override { return data_; }
  // "[Block <identifier text>]".
  std::string String() override;

  // The identifier without a copy.
  const cid::Cid& cid() const { return cid_; }

 private:
  friend std::string TakeData(BlockPtr&& b);
  const cid::Cid cid_;
  std::string data_;  // changed only by TakeData, on a block nobody else holds
};

// A block of data named by the version-0 identifier (codec 112) of the
// SHA2-256 multihash of data. Never fails.
std::shared_ptr<BasicBlock> NewBlock(std::string data);

// A block of data under the identifier c. Hashes nothing unless the Debug
// flag of vune-util is set; then, unless the version-0 identifier of the
// data's hash Equals c, fails with ErrWrongHash().
Result<std::shared_ptr<BasicBlock>> NewBlockWithCid(std::string data, cid::Cid c);

// The bytes of b, for a reader that turns a block it has just read into
// another form (a DAG node): when b is a BasicBlock that nobody else holds,
// its bytes are moved out without a copy (and b is released); otherwise they
// are copied and b is left as it is. b is null afterwards in both cases.
std::string TakeData(BlockPtr&& b);

// Makes the package's error value; runs once at start-up (idempotent).
void Init();

}  // namespace vune::blocks

#endif  // VUNE_BLOCKS_BLOCKS_H_
