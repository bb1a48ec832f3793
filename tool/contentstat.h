// The content statistics of `content-stat`.
//
// Finds the roots of the stored block graph (blocks no stored DAG node links
// to, plus every recursively pinned block), classifies each by its data,
// sorts them and prints a table of identifier, type, cumulative size and
// recursive-pin flag, with the first entry names of every directory root.
// Time-stamped progress lines mark the phases. Everything, the per-object
// error lines included, goes to standard output through tool::Print.
//
// Runs on the caller's thread: it consumes the blockstore's all-keys stream
// (whose task runs beside it), reads the members of each phase through a
// read-ahead of the DAG service (merkledag/readahead.h, whose reader threads
// hold shared ownership of the service) and handles every node, every set
// and every line on the caller's thread; the directory previews are read
// there in table order. The pinner's recursive set is read without its lock.
#ifndef VUNE_TOOL_CONTENTSTAT_H_
#define VUNE_TOOL_CONTENTSTAT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "cid/cid.h"
#include "merkledag/merkledag.h"
#include "pin/pin.h"

namespace vune::tool {

// One row of the table.
struct ObjectInfo {
  cid::Cid Cid;
  std::string Type;        // "unixfs-" and the node type's name, or "unknown"
  uint64_t TotalSize = 0;  // cumulative size; 0 when it cannot be computed
  bool Pinned = false;     // in the recursive pin set (direct pins do not count)
};

// The table order: true when a goes before b. Classified rows before
// "unknown" ones; within a group, recursively pinned rows first; then the
// larger cumulative size first. Rows equal under this order have no fixed
// order among themselves.
bool Less(const ObjectInfo& a, const ObjectInfo& b);

// Runs the whole command and prints its report: the four progress lines,
// the per-object lines ("error reading dag node (<cid>): <error>", "error
// getting size of object:  <error>", "found an object that looks like a pin
// header, but wasnt"), then the sorted table (OutputObjectInfos). When the
// all-keys stream cannot be started it ends the process through
// tool::Fatal with that error, before printing anything. Within a phase the
// per-object lines come in the order the reads finish (no fixed order).
void PrintObjectInfos(blockstore::Blockstore& bs, const merkledag::DAGServicePtr& dag,
                      pin::Pinner& pinner);

// Prints the header line and one line per row, in the given order; after a
// row of type "unixfs-Directory" the node is read again and its first five
// link names are shown in quoted form ("\tDirents: [ \"a\" \"b\" ]", with
// " ..." behind when there are more), or "Error fetching node:  <error>"
// when it cannot be read.
void OutputObjectInfos(merkledag::DAGService& dag, const std::vector<ObjectInfo>& rows);

}  // namespace vune::tool

#endif  // VUNE_TOOL_CONTENTSTAT_H_
