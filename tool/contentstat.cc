/*
 * Works on one set of identifiers that shrinks in place. The first pass reads every listed block
 * and strikes out whatever its links name; the second reads what is left and turns it into rows,
 * which are then sorted and printed. Both passes go through ReadEachMember, whose snapshot lets
 * the first pass remove members from the very set it walks. Callbacks and printing stay on one
 * thread, so the passes can share a single text buffer without a lock.
 */
#include "tool/contentstat.h"

#include <algorithm>
#include <string_view>

#include "chan/context.h"
#include "merkledag/readahead.h"
#include "tool/driver.h"
#include "tool/header.h"
#include "tool/text.h"
#include "unixfs/unixfs.h"

namespace vune::tool {

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kDirectory = "unixfs-Directory";
constexpr size_t kPreviewEntries = 5;

void Progress(std::string_view what) {
  std::string line = NowText();
  line += ": ";
  line += what;
  line += '\n';
  Print(line);
}

void PrintReadError(std::string* line, const cid::Cid& c, const Error& err) {
  line->assign("error reading dag node (");
  line->append(c.String());
  line->append("): ");
  line->append(err.message());
  line->push_back('\n');
  Print(*line);
}

// Every member of the set's current snapshot that parses back into an
// identifier, in no fixed order; changes to the set during the walk do not
// reach the snapshot.
template <class Fn>
void ForEachMember(const cid::Set& set, Fn&& fn) {
  set.ForEach([&](std::string_view key) {
    Result<cid::Cid> c = cid::Cast(key);
    if (c.ok()) fn(*c);
  });
}

// Reads every member of the set's current snapshot that parses back into an
// identifier through a read-ahead and calls fn with each result on this
// thread, in the order the reads finish. fn may change the set; the snapshot
// is not affected.
template <class Fn>
void ReadEachMember(const merkledag::DAGServicePtr& dag, const chan::ContextPtr& ctx,
                    const cid::Set& set, Fn&& fn) {
  merkledag::ReadAhead reads(dag, ctx);
  ForEachMember(set, [&](const cid::Cid& c) {
    // Makes room by handling finished reads before submitting another, so results waiting here
    // stay bounded however large the set is. The loop after the walk drains the reads still under
    // way.
    while (reads.Full()) {
      std::optional<merkledag::ReadResult> r = reads.Next();
      fn(*r);
    }
    reads.Submit(c);
  });
  while (std::optional<merkledag::ReadResult> r = reads.Next()) fn(*r);
}

}  // namespace

bool Less(const ObjectInfo& a, const ObjectInfo& b) {
  const bool a_unknown = a.Type == kUnknown;
  const bool b_unknown = b.Type == kUnknown;
  // Exactly one of the two is unknown here, so a goes first when that one is b.
  if (a_unknown != b_unknown) return b_unknown;
  if (a.Pinned != b.Pinned) return a.Pinned;
  // Must stay a strict comparison: std::sort needs equal rows to compare false both ways.
  return a.TotalSize > b.TotalSize;
}

void PrintObjectInfos(blockstore::Blockstore& bs, const merkledag::DAGServicePtr& dag,
                      pin::Pinner& pinner) {
  const chan::ContextPtr ctx = chan::Background();
  Result<std::shared_ptr<blockstore::CidChan>> keys = bs.AllKeysChan(ctx);
  if (!keys.ok()) Fatal(keys.error());

  cid::Set recursive;
  for (const cid::Cid& c : pinner.RecursiveKeys()) recursive.Add(c);
  Progress("started processing keys...");

  // The listing has to be complete before any removal: a child struck out early would be added
  // back when its own key arrived.
  cid::Set all;
  while (std::optional<cid::Cid> c = (*keys)->Recv()) all.Add(*c);
  Progress("initial key gathering complete, now finding graph roots.");

  std::string line;
  // Struck-out blocks are still read, as they are in the snapshot, so the result does not depend
  // on read order: with A linking B and B linking C, B and C both go and A stays. An unreadable
  // block strikes out nothing.
  ReadEachMember(dag, ctx, all, [&](merkledag::ReadResult& r) {
    if (!r.Node.ok()) {
      PrintReadError(&line, r.Cid, r.Node.error());
      return;
    }
    for (const merkledag::Link& link : (*r.Node)->Links) {
      // A link carries only a hash, so the child is looked up under its version-0 identifier.
      // Recursively pinned children stay even when linked.
      cid::Cid child = cid::NewV0(link.Hash);
      if (!recursive.Has(child)) all.Remove(child);
    }
  });
  Progress("root selection complete, classifying resulting objects");

  std::vector<ObjectInfo> rows;
  ReadEachMember(dag, ctx, all, [&](merkledag::ReadResult& r) {
    if (!r.Node.ok()) {
      PrintReadError(&line, r.Cid, r.Node.error());
      return;
    }
    merkledag::Node& node = **r.Node;
    uint64_t size = 0;
    if (Result<uint64_t> s = node.Size(); s.ok()) {
      size = *s;
    } else {
      // A failed size does not drop the row; it is kept with size 0.
      line.assign("error getting size of object:  ");
      line.append(s.error().message());
      line.push_back('\n');
      Print(line);
    }
    ObjectInfo row{r.Cid, std::string(kUnknown), size, recursive.Has(r.Cid)};
    if (Result<unixfs::FSNode> fs = unixfs::FSNodeFromBytes(node.Data()); fs.ok()) {
      // UnixFS is tried first, so the header check sees only data that does not parse as UnixFS. A
      // version-1 header yields no row, another version prints the line below and stays "unknown",
      // and data that is neither stays "unknown" silently.
      row.Type = "unixfs-" + unixfs::pb::String(fs->Type);
    } else if (Result<Set> hdr = ReadSetHeader(node.Data()); hdr.ok()) {
      if (hdr->GetVersion() == 1) return;  // a pin-set object
      Print("found an object that looks like a pin header, but wasnt\n");
    }
    rows.push_back(std::move(row));
  });
  Progress("classification complete, sorting output...");

  std::sort(rows.begin(), rows.end(), Less);
  OutputObjectInfos(*dag, rows);
}

void OutputObjectInfos(merkledag::DAGService& dag, const std::vector<ObjectInfo>& rows) {
  const chan::ContextPtr ctx = chan::Background();
  Print("Hash                  Type\tSize\tPinned(recursively)\n");
  std::string line;
  for (const ObjectInfo& row : rows) {
    line.assign(row.Cid.String());
    line.push_back(' ');
    line.append(row.Type);
    line.push_back('\t');
    line.append(std::to_string(row.TotalSize));
    line.push_back('\t');
    line.append(row.Pinned ? "true" : "false");
    line.push_back('\n');
    Print(line);
    if (row.Type != kDirectory) continue;
    Result<merkledag::NodePtr> got = dag.Get(ctx, row.Cid);
    if (!got.ok()) {
      line.assign("Error fetching node:  ");
      line.append(got.error().message());
    } else {
      const merkledag::LinkList& links = (*got)->Links;
      line.assign("\tDirents: [ ");
      // With 7 links this shows 5 names and then " ..."; with exactly 5 there is no " ...", and
      // with none the line reads "Dirents: [ ]".
      const size_t shown = std::min(kPreviewEntries, links.size());
      for (size_t i = 0; i < shown; ++i) {
        AppendQuoted(&line, links[i].Name);
        line.push_back(' ');
      }
      line.push_back(']');
      if (links.size() > kPreviewEntries) line.append(" ...");
    }
    line.push_back('\n');
    Print(line);
  }
}

}  // namespace vune::tool
