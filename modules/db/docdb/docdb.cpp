/*
 * Settings are registered by name first, and InitDatabase then hands that name to one process-wide
 * registry, which returns the open database or makes one. Copies of a Database share one
 * collection cache, whose lock covers both the lookup and the creation of a collection. A Database
 * without a cache or handle answers with an error or an empty result instead of reaching the
 * backend.
 */
#include "modules/db/docdb/docdb.h"

#include <mutex>

#include "base/printf.h"
#include "modules/db/dbconfig/registry.h"
#include "modules/db/docdb/collection.h"

namespace zerra::docdb {
namespace {

using Registry = dbconfig::StoreRegistry<dbProviderHandle, Database>;

// Never destroyed: collections and databases may be used from static destructors.
Registry& registry() {
  static Registry* r = new Registry(dbconfig::GetInternalProviderName);
  return *r;
}

}  // namespace

ProviderFactory SetProviderFactory(const std::string& type, ProviderFactory factory) {
  return registry().SetFactory(type, std::move(factory));
}

Err InitFromDBConf(DBConf conf) {
  return registry().Register(std::move(conf));
}

Result<Database> InitDatabase(std::string_view dbName, bool useTimeout) {
  return registry().Open(dbName, useTimeout);
}

// A Database that InitDatabase did not return has nothing behind it.
static const Err kNotOpen = Err::New("database is not open");

void Database::Destroy(bool useTimeout) const {
  if (!cache_) return;
  // Taken before the registry is entered, so no collection of this database is being opened while
  // it is released.
  std::unique_lock own(cache_->lock);
  // Only this database itself: a later opening of the same name is another one.
  registry().Release(
      Config, Name, [&](const Database& db) { return db.cache_ == cache_; }, useTimeout);
}

Err Database::DeleteCollection(std::string_view name) const {
  if (!cache_) return kNotOpen;
  // The backend step is passed in so that its error can keep the name cached.
  return cache_->Delete(name, [&] { return Handle->deleteCollection(name, timeout_); });
}

std::vector<std::string> Database::ListCollections() const {
  return cache_ ? cache_->Names() : std::vector<std::string>{};
}

Err Database::CreateFile(std::string_view fileName, std::string_view metadata, std::string_view file) const {
  if (!Handle) return kNotOpen;
  return Handle->createFile(fileName, metadata, file, timeout_);
}

Result<StoredFiles> Database::FindFiles(std::string_view queryString) const {
  if (!Handle) return Fail(kNotOpen);
  return Handle->findFiles(queryString, timeout_);
}

Result<std::shared_ptr<CollectionBase>> Database::OpenCollection(std::string_view name,
                                                                 const CollOptions* options, IsType is_type,
                                                                 MakeCollection make) const {
  if (!cache_) return Fail(kNotOpen);
  // Held across the backend call too: two threads asking for one new name would otherwise both
  // miss it and each create it.
  std::unique_lock g(cache_->lock);
  if (auto it = cache_->colls.find(name); it != cache_->colls.end()) {
    if (!is_type(*it->second)) return Fail(Errorf("collection <%s> is not a collection of given type", name));
    return it->second;
  }
  auto handle = Handle->createCollection(name, options, timeout_);
  if (!handle) return Fail(handle.error());
  auto coll = make(std::string(name), Provider.name, std::move(*handle), timeout_,
                   options != nullptr && options->UseRawFormat);
  // Reached only after the backend call succeeded, so a failed creation leaves the name free for
  // another try.
  cache_->colls.emplace(std::string(name), coll);
  return coll;
}

}  // namespace zerra::docdb
