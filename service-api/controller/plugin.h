// Building and opening service plug-ins. A plug-in is a shared object built with the
// same toolchain against this boundary; it exports the constructor
// NewZERRAServiceController and the boundary mark it was built with:
//
//   class Dns : public zerra::capi::ZERRAServiceController { ... };
//   ZERRA_SERVICE_PLUGIN(Dns)
//
// The loader refuses a plug-in whose mark differs from its own before any of the
// plug-in's code runs, since C++ classes of another layout would crash the process.
#pragma once

#include <memory>
#include <string>

#include "base/err.h"
#include "service-api/controller/api.h"

// Bumped whenever an interface or record of the boundary changes its layout.
#define ZERRA_SERVICE_API_REVISION 1

#define ZERRA_SERVICE_API_STR2(x) #x
#define ZERRA_SERVICE_API_STR(x) ZERRA_SERVICE_API_STR2(x)
// This boundary's revision and the C++ ABI of the toolchain that compiles it.
#define ZERRA_SERVICE_API_MARK                                   \
  "zerra-service-api/" ZERRA_SERVICE_API_STR(                    \
      ZERRA_SERVICE_API_REVISION) " gcc/" __VERSION__            \
                                  " abi/" ZERRA_SERVICE_API_STR( \
                                      __GXX_ABI_VERSION) " cxx11abi/" ZERRA_SERVICE_API_STR(_GLIBCXX_USE_CXX11_ABI)

#define ZERRA_SERVICE_PLUGIN(Type)                                                         \
  extern "C" __attribute__((visibility("default"))) const char* ZERRAServiceAPIMark() {    \
    return ZERRA_SERVICE_API_MARK;                                                         \
  }                                                                                        \
  extern "C" __attribute__((visibility("default"))) ::zerra::capi::ZERRAServiceController* \
  NewZERRAServiceController() {                                                            \
    try {                                                                                  \
      return new Type();                                                                   \
    } catch (...) {                                                                        \
      return nullptr;                                                                      \
    }                                                                                      \
  }

namespace zerra::capi {

inline constexpr const char* kConstructorSymbol = "NewZERRAServiceController";
inline constexpr const char* kMarkSymbol = "ZERRAServiceAPIMark";

// The mark this program was built with.
const char* BoundaryMark();

// Matched with Is: the plug-in was built against another boundary (or none).
extern const Err ErrBoundaryMismatch;

// An opened plug-in. The shared object stays loaded for the life of the process:
// objects it made may live until exit.
class ServicePlugin {
 public:
  const std::string& path() const { return path_; }
  // A new controller object of the plug-in.
  Result<std::shared_ptr<ZERRAServiceController>> New() const;

 private:
  friend Result<ServicePlugin> OpenServicePlugin(const std::string& path);
  using Constructor = ZERRAServiceController* (*)();
  std::string path_;
  Constructor constructor_ = nullptr;
};

// Opens the shared object, finds its constructor and checks its boundary mark.
// Errors: the platform loader's text; "plugin: symbol NewZERRAServiceController not
// found in plugin <path>"; or one that Is ErrBoundaryMismatch.
Result<ServicePlugin> OpenServicePlugin(const std::string& path);

}  // namespace zerra::capi
