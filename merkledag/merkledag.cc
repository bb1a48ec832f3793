#include "merkledag/merkledag.h"

#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/scope_guard.h"
#include "chan/task.h"
#include "exchange/offline/offline.h"

namespace vune::merkledag {

namespace {

const Error& ErrNilService() {
  static const Error* e = new Error(Error::New("dagService is nil"));
  return *e;
}

}  // namespace

std::shared_ptr<dagService> dagService::Self() {
  if (auto p = weak_from_this().lock()) return p;
  return std::shared_ptr<dagService>(std::shared_ptr<void>(), this);
}

Result<cid::Cid> dagService::Add(const NodePtr& nd) {
  if (Blocks == nullptr) return ErrNilService();
  return Blocks->AddBlock(nd);
}

std::shared_ptr<merkledag::Batch> dagService::Batch() {
  return std::make_shared<merkledag::Batch>(Self());
}

Result<NodePtr> dagService::Get(chan::ContextPtr ctx, const cid::Cid& c) {
  if (Blocks == nullptr) return ErrNilService();
  return DecodeBlock(c, FetchBlock(std::move(ctx), c));
}

Result<blocks::BlockPtr> dagService::FetchBlock(chan::ContextPtr ctx, const cid::Cid& c) {
  // The block service hands the context to its exchange alone: without one
  // the derived context would be made and cancelled unseen, so it is made
  // only for a service with an exchange.
  if (Blocks->Exchange == nullptr) return Blocks->GetBlock(std::move(ctx), c);
  // Plain variables, not a structured binding: the lambda below captures
  // cancel, and clang 14 cannot capture bindings.
  auto derived = chan::WithCancel(std::move(ctx));
  chan::ContextPtr dctx = std::move(derived.first);
  chan::CancelFunc cancel = std::move(derived.second);
  ScopeGuard release([&cancel] { cancel(); });
  return Blocks->GetBlock(dctx, c);
}

Result<NodePtr> dagService::DecodeBlock(const cid::Cid& c, Result<blocks::BlockPtr> fetched) {
  if (!fetched.ok()) {
    if (fetched.error() == blockservice::ErrNotFound()) return ErrNotFound();
    return Error::Format("Failed to get block for %s: %s", c.String().c_str(),
                         fetched.error().message().c_str());
  }
  if (c.codec() != cid::ProtobufNodeCodec) return Error::New("unrecognized formatting type");

  auto nd = DecodeProtobuf(blocks::TakeData(std::move(fetched).value()));
  if (!nd.ok()) {
    if (nd.error().message().find("Unmarshal failed") != std::string::npos) {
      return Error::Format("The block referred to by '%s' was not a valid merkledag node",
                           c.String().c_str());
    }
    return Error::Format("Failed to decode Protocol Buffers: %s", nd.error().message().c_str());
  }
  (*nd)->SetCachedCid(c);
  return nd;
}

Result<LinkList> dagService::GetLinks(chan::ContextPtr ctx, const cid::Cid& c) {
  auto nd = Get(std::move(ctx), c);
  if (!nd.ok()) return nd.error();
  return std::move((*nd)->Links);
}

namespace {

// Puts o into out, waiting for room unless ctx is cancelled meanwhile: a
// result that finds the queue full after cancellation has nobody to read it.
void PutResult(chan::Chan<NodeOption>& out, const chan::Signal& done, NodeOption o) {
  NodeOption* p = &o;
  if (chan::TrySelect({chan::OnSend(out, p)}) == 0) return;
  chan::Select({chan::OnSend(out, p), chan::OnSignal(done)});
}

void GetManyTask(const chan::ContextPtr& ctx, const std::shared_ptr<exchange::BlockChan>& in,
                 const std::shared_ptr<NodeOptionChan>& out, size_t keys) {
  const chan::Signal& done = ctx->Done();
  size_t delivered = 0;
  for (;;) {
    std::optional<blocks::BlockPtr> b;
    if (chan::Select({chan::OnRecv(*in, &b), chan::OnSignal(done)}) == 1) {
      PutResult(*out, done, NodeOption{nullptr, ctx->Err()});
      break;
    }
    if (!b.has_value()) {
      if (delivered != keys) {
        PutResult(*out, done, NodeOption{nullptr, Error::New("failed to fetch all nodes")});
      }
      break;
    }
    cid::Cid c = (*b)->Cid();
    if (c.codec() != cid::ProtobufNodeCodec) {
      PutResult(*out, done,
                NodeOption{nullptr, Error::Format("unrecognized object type: %" PRIu64, c.codec())});
      break;
    }
    auto nd = DecodeProtobuf(blocks::TakeData(std::move(*b)));
    if (!nd.ok()) {
      PutResult(*out, done, NodeOption{nullptr, nd.error()});
      break;
    }
    (*nd)->SetCachedCid(cid::NewV0(c.hash()));
    PutResult(*out, done, NodeOption{std::move(nd).value(), Error()});
    ++delivered;
  }
  out->Close();
}

}  // namespace

std::shared_ptr<NodeOptionChan> dagService::GetMany(chan::ContextPtr ctx,
                                                    std::vector<cid::Cid> keys) {
  if (Blocks == nullptr) {
    // Room for the one result even when no key was asked for, so that it
    // waits for its reader in the queue rather than in a task.
    auto out = std::make_shared<NodeOptionChan>(1);
    out->Send(NodeOption{nullptr, ErrNilService()});
    out->Close();
    return out;
  }
  size_t n = keys.size();
  auto out = std::make_shared<NodeOptionChan>(n);
  auto in = Blocks->GetBlocks(ctx, std::move(keys));
  chan::StartTask([ctx = std::move(ctx), in = std::move(in), out, n]() {
    GetManyTask(ctx, in, out, n);
  });
  return out;
}

LinkServicePtr dagService::GetOfflineLinkService() {
  if (Blocks != nullptr && Blocks->Exchange != nullptr && Blocks->Exchange->IsOnline()) {
    auto bsrv = blockservice::New(Blocks->Blockstore,
                                  std::make_shared<offline::offlineExchange>(Blocks->Blockstore));
    return std::make_shared<dagService>(std::move(bsrv));
  }
  return Self();
}

Error dagService::Remove(const NodePtr& nd) {
  if (Blocks == nullptr) return ErrNilService();
  return Blocks->DeleteBlock(nd);
}

Error Batch::Add(const NodePtr& nd, cid::Cid* out) {
  auto e = nd->EncodeProtobuf(false);
  if (!e.ok()) return e.error();
  size_ += static_cast<int64_t>(e->size());
  blocks_.push_back(nd);
  Error err;
  if (size_ > MaxSize) err = Commit();
  if (out != nullptr) *out = nd->Cid();
  return err;
}

Error Batch::Commit() {
  Error err;
  if (ds->Blocks == nullptr) {
    err = ErrNilService();
  } else if (auto r = ds->Blocks->AddBlocks(blocks_); !r.ok()) {
    err = r.error();
  }
  blocks_.clear();
  size_ = 0;
  return err;
}

namespace {

using CidList = std::vector<cid::Cid>;
using CidListChan = chan::Chan<CidList>;

// The fetch task's shared state: lists of children waiting for a worker.
struct FetchState {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<CidList> pending;  // guarded by mu
  size_t running = 0;           // workers started and not yet ended; guarded by mu
  bool stopping = false;        // guarded by mu
};

// One worker: takes lists from the pending queue until it is empty, reads
// each with GetMany and passes the results on, ending at cancellation.
//
// A worker that finds the queue empty counts itself ended under the same
// lock: the fetch task starts a new worker only while fewer than the limit
// run, so a worker that still counted as running after its last look at the
// queue could leave a list queued with nobody to take it.
void FetchWorker(const chan::ContextPtr& ctx, const DAGServicePtr& ds,
                 const std::shared_ptr<FetchState>& st, const std::shared_ptr<NodeOptionChan>& out) {
  const chan::Signal& done = ctx->Done();
  auto end_locked = [&st] {
    --st->running;
    st->idle.notify_all();
  };
  auto end = [&] {
    std::lock_guard<std::mutex> l(st->mu);
    end_locked();
  };
  for (;;) {
    CidList list;
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->stopping || st->pending.empty()) {
        end_locked();
        return;
      }
      list = std::move(st->pending.front());
      st->pending.pop_front();
    }
    auto results = ds->GetMany(ctx, std::move(list));
    for (;;) {
      std::optional<NodeOption> r;
      if (!chan::RecvOr(*results, done, &r)) return end();
      if (!r.has_value()) break;
      if (!chan::SendOr(*out, std::move(*r), done)) return end();
    }
  }
}

// The walk's fetch task. It takes every list the walk sends at once (the
// walk reads no results while it hands a list over, so a fetch task that
// stopped taking lists could deadlock it) and queues it; at most `workers`
// workers run over that queue. When its input closes it drops what is still
// queued, waits for its workers to end and closes out.
void FetchNodes(const chan::ContextPtr& ctx, const DAGServicePtr& ds,
                const std::shared_ptr<CidListChan>& in, const std::shared_ptr<NodeOptionChan>& out,
                size_t workers) {
  auto st = std::make_shared<FetchState>();
  while (auto list = in->Recv()) {
    std::lock_guard<std::mutex> l(st->mu);
    st->pending.push_back(std::move(*list));
    if (st->running < workers) {
      ++st->running;
      chan::StartTask([ctx, ds, st, out]() { FetchWorker(ctx, ds, st, out); });
    }
  }
  {
    std::unique_lock<std::mutex> l(st->mu);
    st->stopping = true;
    st->pending.clear();
    st->idle.wait(l, [&st] { return st->running == 0; });
  }
  out->Close();
}

}  // namespace

Error EnumerateChildrenAsync(chan::ContextPtr ctx, const DAGServicePtr& ds, const cid::Cid& c,
                             VisitFunc visit, size_t workers) {
  if (workers == 0) workers = 1;
  auto to_process = std::make_shared<CidListChan>(8);
  auto results = std::make_shared<NodeOptionChan>(8);
  auto derived = chan::WithCancel(std::move(ctx));  // captured below: no binding
  chan::ContextPtr dctx = std::move(derived.first);
  chan::CancelFunc cancel = std::move(derived.second);
  ScopeGuard leave([&] {
    to_process->Close();
    cancel();
  });

  chan::StartTask([dctx = dctx, ds, to_process, results, workers]() {
    FetchNodes(dctx, ds, to_process, results, workers);
  });

  auto root = ds->Get(dctx, c);
  if (!root.ok()) return root.error();
  results->Send(NodeOption{std::move(root).value(), Error()});
  size_t outstanding = 1;

  const chan::Signal& done = dctx->Done();
  for (;;) {
    std::optional<NodeOption> r;
    if (!chan::RecvOr(*results, done, &r)) return dctx->Err();
    // The results queue closes only after to_process has, which happens on
    // the way out of this function alone.
    if (!r.has_value()) return Error::New("merkledag: fetch ended early");
    if (r->Err) return r->Err;
    --outstanding;
    CidList children;
    for (const Link& l : r->Node->Links) {
      cid::Cid child = cid::NewV0(l.Hash);
      if (visit(child)) {
        ++outstanding;
        children.push_back(std::move(child));
      }
    }
    if (outstanding == 0) return Error();
    if (!children.empty() && !chan::SendOr(*to_process, std::move(children), done)) {
      return dctx->Err();
    }
  }
}

Error FetchGraph(chan::ContextPtr ctx, const cid::Cid& c, const DAGServicePtr& serv) {
  cid::Set set;
  return EnumerateChildrenAsync(
      std::move(ctx), serv, c, [&set](const cid::Cid& k) { return set.Visit(k); });
}

}  // namespace vune::merkledag
