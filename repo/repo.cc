#include "repo/repo.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::repo {

VUNE_DEFINE_ERROR(ErrTODO, "TODO: mock repo")
VUNE_DEFINE_ERROR(ErrApiNotRunning, "api not running")

Result<std::shared_ptr<Repo>> OnlyOne::Open(
    const std::string& key, const std::function<Result<std::shared_ptr<Repo>>()>& open) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<ref> handle;
  auto it = active_.find(key);
  if (it != active_.end()) {
    handle = it->second;
  } else {
    Result<std::shared_ptr<Repo>> opened = open();
    if (!opened.ok()) return opened.error();
    handle = std::make_shared<ref>(this, key, std::move(opened).value());
    active_.emplace(key, handle);
  }
  ++handle->refs_;
  return std::shared_ptr<Repo>(std::move(handle));
}

Error ref::Close() {
  std::lock_guard<std::mutex> l(parent_->mu_);
  --refs_;  // unsigned: a handle closed once too often wraps and stays inert
  if (refs_ > 0) return Error();
  // Only this handle's own entry goes: after its last close the key may have
  // been opened again under a new handle.
  auto it = parent_->active_.find(key_);
  if (it != parent_->active_.end() && it->second.get() == this) parent_->active_.erase(it);
  return repo_->Close();
}

void Init() {
  static InitOnce once;
  once.Run([] {
    datastore::Init();
    config::Init();
    ErrTODO();
    ErrApiNotRunning();
  });
}

}  // namespace vune::repo
