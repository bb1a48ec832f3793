// Test support: an in-memory datastore.
//
// MemDatastore keeps byte-string values in an ordered map under a mutex,
// accepts only byte strings (ErrInvalidType() otherwise), lists keys in byte
// order through ResultsWithChan (a producer thread filling a queue of 128),
// or, with on_demand set, through ResultsFromSource (a ListSource),
// honouring Prefix (a text prefix) and KeysOnly and nothing else, and counts
// its calls. It is Batching and a Closer. An error can be injected for each
// operation.
#ifndef VUNE_DATASTORE_TESTING_MEMDS_H_
#define VUNE_DATASTORE_TESTING_MEMDS_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datastore/datastore.h"

namespace vune::datastore::testing {

// A source that produces the given results in order, counting its calls.
// Once stop has fired it produces nothing more.
class ListSource : public query::Source {
 public:
  explicit ListSource(std::vector<query::Result> results) : results_(std::move(results)) {}

  bool Produce(query::Result* out, const chan::Signal& stop) override {
    calls.fetch_add(1);
    if (stop.Fired() || next_ == results_.size()) return false;
    *out = results_[next_++];
    produced.fetch_add(1);
    return true;
  }

  std::atomic<int> calls{0};     // Produce calls
  std::atomic<int> produced{0};  // results produced

 private:
  const std::vector<query::Result> results_;
  size_t next_ = 0;
};

class MemDatastore : public Batching, public Closer {
 public:
  Error Put(const Key& key, Value value) override {
    std::lock_guard<std::mutex> l(mu_);
    ++puts;
    if (put_error) return put_error;
    if (!value.is_bytes()) return ErrInvalidType();
    data_[key.String()] = std::move(value).bytes();
    return Error();
  }
  Result<Value> Get(const Key& key) override {
    std::lock_guard<std::mutex> l(mu_);
    ++gets;
    if (get_error) return get_error;
    auto it = data_.find(key.String());
    if (it == data_.end()) return ErrNotFound();
    return Value(it->second);
  }
  Result<bool> Has(const Key& key) override {
    std::lock_guard<std::mutex> l(mu_);
    ++hases;
    if (has_error) return has_error;
    return data_.count(key.String()) > 0;
  }
  Error Delete(const Key& key) override {
    std::lock_guard<std::mutex> l(mu_);
    ++deletes;
    if (data_.erase(key.String()) == 0) return ErrNotFound();
    return Error();
  }
  Result<query::ResultsPtr> Query(query::Query q) override {
    if (query_error) return query_error;
    std::vector<query::Result> results;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [k, v] : data_) {
        if (k.compare(0, q.Prefix.size(), q.Prefix) != 0) continue;
        results.emplace_back(k, q.KeysOnly ? Value() : Value(v));
      }
    }
    for (auto& e : extra_results) results.push_back(e);
    if (on_demand) {
      return query::ResultsFromSource(std::move(q),
                                      std::make_shared<ListSource>(std::move(results)));
    }
    auto ch = std::make_shared<query::ResultChan>(128);
    std::thread([ch, results = std::move(results)]() mutable {
      for (auto& r : results) ch->Send(std::move(r));
      ch->Close();
    }).detach();
    return query::ResultsWithChan(std::move(q), ch);
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    ++closes;
    return close_error;
  }
  Result<std::shared_ptr<datastore::Batch>> Batch() override {
    if (batch_error) return batch_error;
    return std::shared_ptr<datastore::Batch>(std::make_shared<MemBatch>(this));
  }

  size_t size() {
    std::lock_guard<std::mutex> l(mu_);
    return data_.size();
  }
  bool Contains(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return data_.count(key) > 0;
  }
  std::string At(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return data_.at(key);
  }

  // Injected failures and call counts (set before use; read after).
  Error put_error, get_error, has_error, query_error, close_error, batch_error, commit_error;
  std::vector<query::Result> extra_results;  // appended to every listing
  bool on_demand = false;                    // list through a ListSource
  int puts = 0, gets = 0, hases = 0, deletes = 0, closes = 0, commits = 0;

 private:
  class MemBatch : public datastore::Batch {
   public:
    explicit MemBatch(MemDatastore* d) : d_(d) {}
    Error Put(const Key& key, Value value) override {
      ops_.emplace_back(key, std::move(value));
      return Error();
    }
    Error Delete(const Key& key) override {
      ops_.emplace_back(key, Value());
      return Error();
    }
    Error Commit() override {
      ++d_->commits;
      if (d_->commit_error) return d_->commit_error;
      for (auto& [k, v] : ops_) {
        if (v.absent()) {
          d_->Delete(k);
        } else if (Error err = d_->Put(k, v)) {
          return err;
        }
      }
      return Error();
    }

   private:
    MemDatastore* d_;
    std::vector<std::pair<Key, Value>> ops_;
  };

  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

// A datastore that is neither Batching nor a Closer: forwards to a
// MemDatastore.
class PlainDatastore : public Datastore {
 public:
  explicit PlainDatastore(std::shared_ptr<MemDatastore> d) : d_(std::move(d)) {}
  Error Put(const Key& key, Value value) override { return d_->Put(key, std::move(value)); }
  Result<Value> Get(const Key& key) override { return d_->Get(key); }
  Result<bool> Has(const Key& key) override { return d_->Has(key); }
  Error Delete(const Key& key) override { return d_->Delete(key); }
  Result<query::ResultsPtr> Query(query::Query q) override { return d_->Query(std::move(q)); }

 private:
  std::shared_ptr<MemDatastore> d_;
};

// Every entry of a stream, keys only, or an error result's message as
// "ERR:<message>", in stream order; reads the stream's queue (Next()) to its
// end.
inline std::vector<std::string> DrainKeys(const query::ResultsPtr& r) {
  std::vector<std::string> out;
  while (auto x = r->Next()->Recv()) {
    out.push_back(x->Error ? "ERR:" + x->Error.message() : x->Key);
  }
  return out;
}

// As DrainKeys, reading the stream with Take.
inline std::vector<std::string> TakeKeys(const query::ResultsPtr& r) {
  std::vector<std::string> out;
  query::Result x;
  while (r->Take(&x, nullptr) == query::TakeStatus::kResult) {
    out.push_back(x.Error ? "ERR:" + x.Error.message() : x.Key);
  }
  return out;
}

}  // namespace vune::datastore::testing

#endif  // VUNE_DATASTORE_TESTING_MEMDS_H_
