/*
 * Checks the open-once registry and the datastore adapter with fakes that record what reaches
 * them. An Opener counts how often the registry runs its callback, and the FakeRepo it returns
 * counts closes, so the tests can tell a shared handle from a fresh open. Casting a handle to ref
 * exposes its reference count, which is read while no other thread is using the registry. The
 * adapter is tested by the text log its store builds up, one entry for each call.
 */
#include "repo/repo.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vune::repo {
namespace {

// A repository that counts its closes and fails them when told to.
class FakeRepo final : public Repo {
 public:
  // The close is counted even when it is told to fail, so a test can see both the attempt and its
  // error.
  Error Close() override {
    ++closes;
    return close_error;
  }
  Result<std::shared_ptr<config::Config>> Config() override { return config; }
  std::shared_ptr<repo::Datastore> Datastore() override { return ds; }
  // Hands the key back as the value, which lets a caller see that the key arrived unchanged.
  Result<config::Value> GetConfigKey(const std::string& key) override { return config::Value(key); }
  Result<uint64_t> GetStorageUsage() override { return uint64_t{77}; }
  Error SetAPIAddr(const std::string& addr) override {
    api = addr;
    return Error();
  }
  Error SetConfig(const config::Config& cfg) override {
    *config = cfg;
    return Error();
  }
  Error SetConfigKey(const std::string& key, const config::Value& value) override {
    set_key = key;
    set_value = value;
    return Error();
  }

  std::atomic<int> closes{0};
  Error close_error;
  std::shared_ptr<config::Config> config = std::make_shared<config::Config>();
  std::shared_ptr<repo::Datastore> ds;
  std::string api, set_key;
  config::Value set_value;
};

// Every run returns the same FakeRepo, so closes add up across reopenings, while the registry
// still wraps each run in a new handle.
struct Opener {
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::atomic<int> runs{0};
  Error fail;
  Result<std::shared_ptr<Repo>> operator()() {
    ++runs;
    if (fail) return fail;
    return std::shared_ptr<Repo>(repo);
  }
  // The atomic counter makes an Opener impossible to copy, and std::function needs a callable it
  // can copy. The lambda holds only a pointer, so the counts stay in this object, which must
  // outlive the returned callable.
  auto fn() {
    return [this] { return (*this)(); };
  }
};

TEST(OnlyOne, OneOpenPerKeyUntilTheLastCloseThenOpensAfresh) {
  OnlyOne reg;
  Opener o;
  Result<std::shared_ptr<Repo>> a = reg.Open("~/.vune", o.fn());
  ASSERT_TRUE(a.ok());
  Result<std::shared_ptr<Repo>> b = reg.Open("~/.vune", o.fn());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(o.runs, 1);
  auto* handle = dynamic_cast<ref*>(a->get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->refs(), 2u);
  EXPECT_EQ(handle->key(), "~/.vune");
  EXPECT_EQ(handle->repo().get(), o.repo.get());

  // Another text for the same place is another key: the registry does not
  // clean or expand.
  Opener other;
  Result<std::shared_ptr<Repo>> c = reg.Open("/home/u/.vune", other.fn());
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(other.runs, 1);

  // The count goes from 2 to 1, so the repository stays open; the second close takes it to 0 and
  // reaches the repository.
  EXPECT_FALSE((*a)->Close());
  EXPECT_EQ(o.repo->closes, 0);
  EXPECT_EQ(handle->refs(), 1u);
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(o.repo->closes, 1);
  EXPECT_EQ(other.repo->closes, 0);

  // The entry is gone: the next open runs again and makes a new handle.
  Result<std::shared_ptr<Repo>> d = reg.Open("~/.vune", o.fn());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(o.runs, 2);
  // The variable a still owns the old handle, so its address cannot be reused and comparing
  // pointers is meaningful.
  EXPECT_NE(d->get(), a->get());

  // A handle closed once too often wraps its count and never reaches the
  // repository or the new handle's entry.
  EXPECT_FALSE((*a)->Close());
  // 0 minus 1 in 32-bit unsigned arithmetic is 4294967295. That is above zero, so Close returns
  // before it looks at the registry.
  EXPECT_EQ(handle->refs(), 4294967295u);
  EXPECT_EQ(o.repo->closes, 1);
  Result<std::shared_ptr<Repo>> e = reg.Open("~/.vune", o.fn());
  ASSERT_TRUE(e.ok());
  // Getting the same handle as d, with no further run, shows that the extra close left the new
  // entry in place.
  EXPECT_EQ(e->get(), d->get());
  EXPECT_EQ(o.runs, 2);
}

TEST(OnlyOne, FailedOpenRegistersNothing) {
  OnlyOne reg;
  Opener o;
  o.fail = Error::New("no vune repo found");
  Result<std::shared_ptr<Repo>> a = reg.Open("r", o.fn());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), o.fail);
  o.fail = Error();
  Result<std::shared_ptr<Repo>> b = reg.Open("r", o.fn());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(o.runs, 2);
  // The count starts at 1, so the failed attempt left no reference behind.
  EXPECT_EQ(dynamic_cast<ref*>(b->get())->refs(), 1u);
}

TEST(OnlyOne, LastCloseReturnsTheRepositorysErrorAndUnregisters) {
  OnlyOne reg;
  Opener o;
  o.repo->close_error = Error::New("leveldb: closed");
  Result<std::shared_ptr<Repo>> a = reg.Open("r", o.fn());
  ASSERT_TRUE(a.ok());
  // The entry is erased before the repository is closed, so the key is free whatever that close
  // returns.
  EXPECT_EQ((*a)->Close(), o.repo->close_error);
  // Unregistered although the repository did not close.
  ASSERT_TRUE(reg.Open("r", o.fn()).ok());
  // The second run proves the entry was gone; had it stayed, the callback would not have been
  // called again.
  EXPECT_EQ(o.runs, 2);
}

TEST(OnlyOne, HandleForwardsEveryOtherOperation) {
  OnlyOne reg;
  Opener o;
  Result<std::shared_ptr<Repo>> a = reg.Open("r", o.fn());
  ASSERT_TRUE(a.ok());
  // The first star unwraps the Result and the second the shared pointer.
  Repo& h = **a;
  Result<std::shared_ptr<config::Config>> cfg = h.Config();
  ASSERT_TRUE(cfg.ok());
  // Compares addresses, not contents: the handle must pass on the repository's own record and not
  // a copy.
  EXPECT_EQ(cfg->get(), o.repo->config.get());
  EXPECT_EQ(h.GetConfigKey("Identity.PeerID")->as_string(), "Identity.PeerID");
  EXPECT_EQ(*h.GetStorageUsage(), 77u);
  EXPECT_FALSE(h.SetAPIAddr("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(o.repo->api, "/ip4/127.0.0.1/tcp/5001");
  config::Config changed;
  changed.Identity.PeerID = "QmPeer";
  EXPECT_FALSE(h.SetConfig(changed));
  EXPECT_EQ(o.repo->config->Identity.PeerID, "QmPeer");
  EXPECT_FALSE(h.SetConfigKey("Mounts.FuseAllowOther", true));
  EXPECT_EQ(o.repo->set_key, "Mounts.FuseAllowOther");
  EXPECT_EQ(o.repo->set_value, config::Value(true));
}

TEST(OnlyOne, ConcurrentOpensOfOneKeyShareOneOpen) {
  OnlyOne reg;
  Opener o;
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own slot and needs no lock; the
  // slots are read after the joins.
  std::vector<std::shared_ptr<Repo>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<std::shared_ptr<Repo>> r = reg.Open("r", o.fn());
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // The mutex is held while the callback runs, so the other seven threads wait and then find the
  // entry.
  EXPECT_EQ(o.runs, 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(dynamic_cast<ref*>(got[0].get())->refs(), uint32_t{kThreads});

  // The finished threads must go, because the next loop joins everything in the vector and joining
  // a thread twice throws.
  threads.clear();
  // All slots hold one handle, so eight closes take its count from 8 to 0, and just the last of
  // them closes the repository. The slots keep the handle alive after the registry has dropped it.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { (void)got[i]->Close(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(o.repo->closes, 1);
}

// A store that records which operations reached it.
class RecordingStore final : public datastore::Batching, public datastore::Closer {
 public:
  Error Delete(const datastore::Key& key) override {
    seen += "Delete " + key.String() + ";";
    return datastore::ErrNotFound();
  }
  Result<datastore::Value> Get(const datastore::Key& key) override {
    seen += "Get " + key.String() + ";";
    return datastore::ErrNotFound();
  }
  Result<bool> Has(const datastore::Key& key) override {
    seen += "Has " + key.String() + ";";
    return true;
  }
  Error Put(const datastore::Key& key, datastore::Value) override {
    seen += "Put " + key.String() + ";";
    return Error();
  }
  Result<query::ResultsPtr> Query(query::Query q) override {
    // Logs the prefix, which shows that the query itself was passed on and not just the call.
    seen += "Query " + q.Prefix + ";";
    return query_error;
  }
  Result<std::shared_ptr<datastore::Batch>> Batch() override {
    seen += "Batch;";
    return datastore::ErrBatchUnsupported();
  }
  Error Close() override {
    seen += "Close;";
    return close_error;
  }
  std::string seen;
  Error query_error = Error::New("refused");
  Error close_error = Error::New("close failed");
};

TEST(AsDatastore, ForwardsEveryOperationUnchanged) {
  datastore::Init();
  // Kept under its concrete type so the log and the prepared errors can be read after the adapter
  // shares the store.
  auto store = std::make_shared<RecordingStore>();
  std::shared_ptr<Datastore> ds = AsDatastore(store);
  EXPECT_FALSE(ds->Put(datastore::NewKey("/a"), std::string("v")));
  EXPECT_EQ(ds->Get(datastore::NewKey("/b")).error(), datastore::ErrNotFound());
  EXPECT_TRUE(*ds->Has(datastore::NewKey("/c")));
  EXPECT_EQ(ds->Delete(datastore::NewKey("/d")), datastore::ErrNotFound());
  query::Query q;
  q.Prefix = "/blocks";
  EXPECT_EQ(ds->Query(q).error(), store->query_error);
  EXPECT_EQ(ds->Batch().error(), datastore::ErrBatchUnsupported());
  EXPECT_EQ(ds->Close(), store->close_error);
  // One string checks arguments, order and number together: a call that was lost, repeated or sent
  // to the wrong operation would change it.
  EXPECT_EQ(store->seen, "Put /a;Get /b;Has /c;Delete /d;Query /blocks;Batch;Close;");
}

}  // namespace
}  // namespace vune::repo
