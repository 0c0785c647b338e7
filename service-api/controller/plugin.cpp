#include "service-api/controller/plugin.h"

#include <dlfcn.h>

#include <cstring>

#include "base/printf.h"

namespace zerra::capi {

const char* BoundaryMark() {
  return ZERRA_SERVICE_API_MARK;
}

const Err ErrBoundaryMismatch = Err::New("plug-in built against another plug-in boundary");

namespace {

std::string LoaderError() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace

Result<ServicePlugin> OpenServicePlugin(const std::string& path) {
  // Resolve everything now, so a plug-in that lacks a symbol fails here, not mid-call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Err::New(LoaderError()));

  dlerror();
  void* ctor = dlsym(handle, kConstructorSymbol);
  if (!ctor) return Fail(Errorf("plugin: symbol %s not found in plugin %s", kConstructorSymbol, path));

  auto mark_fn = reinterpret_cast<const char* (*)()>(dlsym(handle, kMarkSymbol));
  if (!mark_fn) return Fail(Errorf("%w: %s has no boundary mark", ErrBoundaryMismatch, path));
  const char* mark = mark_fn();
  if (!mark || std::strcmp(mark, BoundaryMark()) != 0)
    return Fail(Errorf("%w: %s was built for %q, this program for %q", ErrBoundaryMismatch, path,
                       mark ? mark : "", BoundaryMark()));

  ServicePlugin plugin;
  plugin.path_ = path;
  plugin.constructor_ = reinterpret_cast<ServicePlugin::Constructor>(ctor);
  return plugin;
}

Result<std::shared_ptr<ZERRAServiceController>> ServicePlugin::New() const {
  ZERRAServiceController* controller = constructor_ ? constructor_() : nullptr;
  if (!controller) return Fail(Errorf("plugin %s: the constructor made no controller", path_));
  return std::shared_ptr<ZERRAServiceController>(controller);
}

}  // namespace zerra::capi
