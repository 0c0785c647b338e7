// Building and opening service plug-ins. A plug-in is a shared object built with the
// same toolchain against this boundary; it exports the constructor
// NewZERRAServiceController and the boundary mark it was built with:
//
//   class Dns : public zerra::capi::ZERRAServiceController { ... };
//   ZERRA_SERVICE_PLUGIN(Dns)
//
// The loader refuses a plug-in whose mark differs from its own as soon as the
// shared object is open, before any call into it: C++ classes of another layout
// would crash the process. (The plug-in's static initialisers have run by then.)
#pragma once

#include <nlohmann/detail/abi_macros.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "service-api/controller/api.h"
#include "service-api/controller/boundary_hash.h"  // generated at build time

#define ZERRA_SERVICE_API_STR2(x) #x
#define ZERRA_SERVICE_API_STR(x) ZERRA_SERVICE_API_STR2(x)

// Build settings that change the layout of standard and JSON types.
#if defined(_GLIBCXX_DEBUG)
#define ZERRA_SERVICE_API_STDLIB " stdlib/debug"
#elif defined(_GLIBCXX_ASSERTIONS)
#define ZERRA_SERVICE_API_STDLIB " stdlib/assertions"
#else
#define ZERRA_SERVICE_API_STDLIB " stdlib/release"
#endif

// This boundary's revision (a hash of its headers and every project header they
// include), the C++ ABI of the toolchain and the layout settings above.
#define ZERRA_SERVICE_API_MARK                                                                               \
  "zerra-service-api/" ZERRA_SERVICE_API_HASH " gcc/" __VERSION__ " abi/" ZERRA_SERVICE_API_STR(             \
      __GXX_ABI_VERSION) " cxx11abi/" ZERRA_SERVICE_API_STR(_GLIBCXX_USE_CXX11_ABI) ZERRA_SERVICE_API_STDLIB \
      " json/" ZERRA_SERVICE_API_STR(NLOHMANN_JSON_ABI_TAGS)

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
// Matched with Is: the shared object exports no constructor.
extern const Err ErrConstructorNotFound;

// An opened plug-in. The shared object stays loaded for the life of the process:
// objects it made may live until exit.
class ServicePlugin {
 public:
  const std::string& path() const { return path_; }
  // A new controller object of the plug-in. Every call into it, its static resource
  // and the handlers and commands those give is guarded: an exception the plug-in
  // lets out becomes an error (a web handler's, status 500), never the end of the
  // process.
  Result<std::shared_ptr<ZERRAServiceController>> New() const;
  // The command-line commands of a new controller object: its static resource's
  // CLICommands(callback). A constructor that makes nothing, or an exception out of
  // any of these calls, is the error. The commands keep the object alive and their
  // actions are guarded.
  Result<std::vector<Command>> CLICommands(ServiceOpsCallback callback) const;

 private:
  friend Result<ServicePlugin> OpenServicePlugin(const std::string& path);
  using Constructor = ZERRAServiceController* (*)();
  std::string path_;
  Constructor constructor_ = nullptr;
};

// Opens the shared object, finds its constructor and checks its boundary mark.
// Errors: the platform loader's text; "plugin: symbol NewZERRAServiceController not
// found in plugin <path>" (Is ErrConstructorNotFound); or one that Is ErrBoundaryMismatch.
Result<ServicePlugin> OpenServicePlugin(const std::string& path);

}  // namespace zerra::capi
