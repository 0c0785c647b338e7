/*
 * Loads a service plug-in from a shared object and shields the program from exceptions it throws.
 * OpenServicePlugin checks the file's ELF layout, opens it, finds the constructor and compares the
 * boundary marks; only then does it hand out a ServicePlugin. New calls the constructor and wraps
 * the controller in GuardedController, whose StaticResource is wrapped in GuardedResource in turn.
 * CLICommands builds a controller of its own just to collect the commands, which then keep that
 * controller alive.
 */
#include "service-api/controller/plugin.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <string_view>
#include <vector>

#include "base/printf.h"

namespace zerra::capi {

// Must equal, as text, what the plug-in's own mark function returns, or OpenServicePlugin refuses
// the plug-in.
const char* BoundaryMark() {
  return ZERRA_SERVICE_API_MARK;
}

// Wrapped into the errors of OpenServicePlugin, both when the mark is absent and when it differs.
const Err ErrBoundaryMismatch = Err::New("plug-in built against another plug-in boundary");
const Err ErrConstructorNotFound = Err::New("plug-in constructor not found");

namespace {

std::string LoaderError() {
  const char* e = dlerror();
  // dlerror returns null when no error is pending, and a std::string must not be built from null.
  return e ? e : "unknown loader error";
}

// Runs one call into a plug-in; an exception it lets out becomes an error naming the
// plug-in and the operation instead of ending the process.
template <class F>
auto Guarded(const std::string& path, std::string_view op, F&& call) -> decltype(call()) {
  // Fail has to convert to the return type of `call`, so this form serves calls that return a
  // Result; GuardedErr is the counterpart for those that return a plain Err.
  try {
    return call();
  } catch (const std::exception& e) {
    return Fail(Errorf("plugin %s: %s threw: %s", path, op, e.what()));
  } catch (...) {
    return Fail(Errorf("plugin %s: %s threw", path, op));
  }
}

template <class F>
Err GuardedErr(const std::string& path, std::string_view op, F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Errorf("plugin %s: %s threw: %s", path, op, e.what());
  } catch (...) {
    return Errorf("plugin %s: %s threw", path, op);
  }
}

// `owner` (when given) is kept alive by every action: the plug-in's commands may
// point into the objects that made them.
void GuardCommands(const std::string& path, std::vector<Command>& commands,
                   const std::shared_ptr<const void>& owner = nullptr) {
  for (Command& c : commands) {
    // An empty action marks a command that only groups others. It must stay empty, because a
    // wrapper around it would look runnable.
    if (c.Action)
      c.Action = [path, owner, action = std::move(c.Action)](const CommandContext& ctx) {
        return GuardedErr(path, "command", [&] { return action(ctx); });
      };
    // Sub-commands carry actions of their own at any depth, so the same path and owner are passed
    // down.
    GuardCommands(path, c.Commands, owner);
  }
}

// The plug-in's static resource with every call guarded; a plug-in that offered none
// gets one that offers nothing.
class GuardedResource final : public StaticResource {
 public:
  GuardedResource(std::string path, std::shared_ptr<StaticResource> inner)
      : path_(std::move(path)), inner_(std::move(inner)) {}

  std::vector<Command> CLICommands(ServiceOpsCallback callback) override {
    if (!inner_) return {};
    auto commands = Guarded(path_, "CLICommands", [&]() -> Result<std::vector<Command>> {
      return inner_->CLICommands(std::move(callback));
    });
    // The interface has no way to report an error here, so a plug-in that throws simply adds no
    // commands.
    if (!commands) return {};
    GuardCommands(path_, *commands);
    return std::move(*commands);
  }

  commonapi::Version Version() override {
    if (!inner_) return {};
    auto v = Guarded(path_, "Version", [&]() -> Result<commonapi::Version> { return inner_->Version(); });
    // A throwing plug-in reads as version v0.0, the same as one without a static resource.
    return v ? *v : commonapi::Version{};
  }

  Result<commonapi::HttpHandler> WebHandler(const std::string& webRoot) override {
    if (!inner_) return Fail(Errorf("plugin %s: no static resource", path_));
    auto handler = Guarded(path_, "WebHandler", [&] { return inner_->WebHandler(webRoot); });
    // An error or an empty handler goes back unchanged; wrapping an empty one would make it look
    // usable.
    if (!handler || !*handler) return handler;
    return commonapi::HttpHandler([path = path_, h = std::move(*handler)](const commonapi::HttpRequest& r) {
      // Requests arrive after WebHandler has returned, outside its guard, so each one needs its
      // own. An exception becomes a 500 answer to that one request.
      try {
        return h(r);
      } catch (...) {
        return commonapi::HttpResponse{.Status = 500, .Body = "plug-in web handler failed"};
      }
    });
  }

 private:
  std::string path_;
  // Null when the plug-in offered no static resource or threw while making it; each method tests
  // for that first.
  std::shared_ptr<StaticResource> inner_;
};

// The plug-in's controller object with every call guarded.
class GuardedController final : public ZERRAServiceController {
 public:
  GuardedController(std::string path, std::shared_ptr<ZERRAServiceController> inner)
      : path_(std::move(path)), inner_(std::move(inner)) {}

  void Finish() override {
    // Finish returns nothing, so the lambda supplies an empty Err to satisfy GuardedErr, and the
    // error made from an exception is dropped.
    GuardedErr(path_, "Finish", [&] {
      inner_->Finish();
      return Err();
    });
  }
  Result<std::map<std::string, std::string>> GetMetrics(const std::string& networkID) override {
    return Guarded(path_, "GetMetrics", [&] { return inner_->GetMetrics(networkID); });
  }
  Err HandleMessageFromNode(const std::string& nodeID, const std::string& messageType,
                            const Bytes& message) override {
    return GuardedErr(path_, "HandleMessageFromNode",
                      [&] { return inner_->HandleMessageFromNode(nodeID, messageType, message); });
  }
  Err Init(std::shared_ptr<ZERRAController> api) override {
    return GuardedErr(path_, "Init", [&] { return inner_->Init(std::move(api)); });
  }
  Err Start(const std::string& config) override {
    return GuardedErr(path_, "Start", [&] { return inner_->Start(config); });
  }
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    auto inner = Guarded(path_, "StaticResource", [&]() -> Result<std::shared_ptr<capi::StaticResource>> {
      return inner_->StaticResource();
    });
    // The result is never null, so callers need no test: with a null inner resource the wrapper
    // gives no commands, version v0.0 and an error from WebHandler.
    return std::make_shared<GuardedResource>(path_, inner ? *inner : nullptr);
  }
  Err Stop() override {
    return GuardedErr(path_, "Stop", [&] { return inner_->Stop(); });
  }

 private:
  std::string path_;
  // Not null: ServicePlugin::New refuses a null controller before it builds this wrapper.
  std::shared_ptr<ZERRAServiceController> inner_;
};

// A shared object that is cut short (still being copied into the plug-in folder) makes
// the platform loader fault on a page past its end: check that the ELF header, the
// program headers and every loadable segment lie inside the file before opening it.
Err CheckElfFile(const std::string& path) {
  // Without O_NONBLOCK a pipe in the plug-in folder would hold the open until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("%s: %s", path, std::strerror(errno));
  struct stat st {};
  Elf64_Ehdr eh{};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // The header is read only from a regular file. When fstat fails, pread is skipped as well, so
  // errno still holds the reason from fstat when it is reported below.
  const bool header_ok =
      stat_ok && S_ISREG(st.st_mode) && ::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh);
  // Closes the descriptor, so each refusal after the open must leave through here.
  const auto fail = [&](std::string_view why) {
    ::close(fd);
    return Errorf("plugin %s: not a complete shared object: %s", path, why);
  };
  if (!stat_ok) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (!header_ok) return fail("file shorter than an ELF header");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return fail("no ELF header");
  // The checks below read the file through the Elf64 structures, whose fields mean nothing for
  // another class or byte order.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN)
    return fail("not a 64-bit little-endian shared object");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The offset is tested first so that the subtraction cannot wrap below zero. With a 1000-byte
  // file and e_phoff 64, 936 bytes remain: 16 headers of 56 bytes (896) fit, 17 (952) are refused.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > size ||
      uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > size - eh.e_phoff)
    return fail("program headers outside the file");
  // The count is already bounded by the file size, so a damaged header cannot cause a huge
  // allocation.
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  const auto want = static_cast<ssize_t>(ph.size() * sizeof(Elf64_Phdr));
  if (::pread(fd, ph.data(), static_cast<size_t>(want), static_cast<off_t>(eh.e_phoff)) != want)
    return fail("program headers unreadable");
  // Subtracting after the offset test avoids adding offset and length, a sum that could wrap past
  // 64 bits and seem to fit. Only p_filesz counts, since memory beyond it is zero-filled and not
  // in the file.
  for (const Elf64_Phdr& p : ph)
    if (p.p_type == PT_LOAD && (p.p_offset > size || p.p_filesz > size - p.p_offset))
      return fail("a loadable segment lies past the end of the file");
  ::close(fd);
  return Err();
}

}  // namespace

Result<ServicePlugin> OpenServicePlugin(const std::string& path) {
  // Must come before dlopen, which could fault on a truncated file instead of returning an error.
  if (Err e = CheckElfFile(path)) return Fail(e);
  // Resolve everything now, so a plug-in that lacks a symbol fails here, not mid-call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Err::New(LoaderError()));

  dlerror();
  // Looked up before the mark, so a library that has neither symbol is reported as lacking its
  // constructor.
  void* ctor = dlsym(handle, kConstructorSymbol);
  if (!ctor)
    return Fail(Err::Wrap(Sprintf("plugin: symbol %s not found in plugin %s", kConstructorSymbol, path),
                          ErrConstructorNotFound));

  auto mark_fn = reinterpret_cast<const char* (*)()>(dlsym(handle, kMarkSymbol));
  if (!mark_fn) return Fail(Errorf("%w: %s has no boundary mark", ErrBoundaryMismatch, path));
  const char* mark = mark_fn();
  // Compared before the constructor is ever called: objects built against other class definitions
  // could not be used through these interfaces. A null mark counts as a mismatch and is shown as
  // empty text.
  if (!mark || std::strcmp(mark, BoundaryMark()) != 0)
    return Fail(Errorf("%w: %s was built for %q, this program for %q", ErrBoundaryMismatch, path,
                       mark ? mark : "", BoundaryMark()));

  // The handle is not stored and not closed, so the library stays loaded and constructor_ remains
  // callable.
  ServicePlugin plugin;
  plugin.path_ = path;
  plugin.constructor_ = reinterpret_cast<ServicePlugin::Constructor>(ctor);
  return plugin;
}

Result<std::shared_ptr<ZERRAServiceController>> ServicePlugin::New() const {
  auto controller = Guarded(path_, kConstructorSymbol, [&]() -> Result<ZERRAServiceController*> {
    // Without a constructor the result is null and ends in the "made no controller" error below.
    return constructor_ ? constructor_() : nullptr;
  });
  if (!controller) return Fail(controller.error());
  if (!*controller) return Fail(Errorf("plugin %s: the constructor made no controller", path_));
  // The inner shared_ptr takes ownership of the raw pointer and deletes the controller once the
  // last user of the wrapper lets go. Each call of New makes a separate controller.
  return std::shared_ptr<ZERRAServiceController>(
      std::make_shared<GuardedController>(path_, std::shared_ptr<ZERRAServiceController>(*controller)));
}

// Neither Init nor Start is called on this controller. It is used without GuardedController, so
// each call is guarded here, and an exception reaches the caller as an error instead of an empty
// list.
Result<std::vector<Command>> ServicePlugin::CLICommands(ServiceOpsCallback callback) const {
  auto made = Guarded(path_, kConstructorSymbol, [&]() -> Result<ZERRAServiceController*> {
    return constructor_ ? constructor_() : nullptr;
  });
  if (!made) return Fail(made.error());
  if (!*made) return Fail(Errorf("plugin %s: the constructor made no controller", path_));
  // Owned from here on, so the early returns below delete the controller.
  std::shared_ptr<ZERRAServiceController> controller(*made);
  auto resource = Guarded(path_, "StaticResource", [&]() -> Result<std::shared_ptr<StaticResource>> {
    return controller->StaticResource();
  });
  if (!resource) return Fail(resource.error());
  // A plug-in without a static resource has no commands, which is not an error.
  if (!*resource) return std::vector<Command>();
  auto commands = Guarded(path_, "CLICommands", [&]() -> Result<std::vector<Command>> {
    return (*resource)->CLICommands(std::move(callback));
  });
  if (!commands) return Fail(commands.error());
  // Holds both objects for as long as any action exists. A pair destroys its second member first,
  // so this reference to the resource goes before the one to the controller that made it.
  auto owner =
      std::make_shared<std::pair<std::shared_ptr<ZERRAServiceController>, std::shared_ptr<StaticResource>>>(
          std::move(controller), std::move(*resource));
  GuardCommands(path_, *commands, owner);
  return commands;
}

}  // namespace zerra::capi
