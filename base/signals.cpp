#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zerra::signals {
namespace {

struct Entry {
  std::set<int> sigs;
  Handler handler;
  std::mutex calling;  // held while the handler runs
  std::atomic<bool> active{true};
};

class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub;  // lives as long as the process: its thread never ends
    return *hub;
  }

  uint64_t Add(const std::vector<int>& sigs, Handler handler) {
    auto entry = std::make_shared<Entry>();
    entry->sigs.insert(sigs.begin(), sigs.end());
    entry->handler = std::move(handler);
    std::lock_guard g(mu_);
    sigset_t block;
    sigemptyset(&block);
    for (int s : sigs) {
      sigaddset(&block, s);
      sigaddset(&watched_, s);
    }
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    if (fd_ < 0) {
      Open();
    } else {
      // The signal thread widens its own descriptor's set: changing it here would
      // race with the read it is blocked in. A signal sent meanwhile stays pending.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    uint64_t id = ++next_;
    entries_.emplace(id, std::move(entry));
    return id;
  }

  void Remove(uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard g(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    entry->active = false;
    // Wait for a call that is running now, unless this is that call.
    if (std::this_thread::get_id() != threadId_) std::lock_guard wait(entry->calling);
  }

 private:
  Hub() { sigemptyset(&watched_); }

  // Called under mu_. The descriptors are set once, before the thread that reads them starts.
  void Open() {
    int fd = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wake < 0) {
      if (fd >= 0) ::close(fd);
      if (wake >= 0) ::close(wake);
      return;  // the next subscription tries again
    }
    fd_ = fd;
    wake_ = wake;
    StartThread();
  }

  void StartThread() {
    // The thread starts with every signal blocked; it only reads them from the descriptor.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::jthread([this] { Run(); });
    threadId_ = thread_.get_id();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) Widen();
      signalfd_siginfo info;
      while (::read(fd_, &info, sizeof info) == sizeof info) Dispatch(static_cast<int>(info.ssi_signo));
    }
  }

  void Widen() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    std::lock_guard g(mu_);
    signalfd(fd_, &watched_, 0);
  }

  void Dispatch(int sig) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, e] : entries_)
        if (e->sigs.contains(sig)) targets.push_back(e);
    }
    if (targets.empty()) return DefaultAction(sig);
    for (const auto& e : targets) {
      std::lock_guard calling(e->calling);
      if (e->active) e->handler(sig);
    }
  }

  // Nobody listens: let the signal do what it does by default, here in this thread.
  static void DefaultAction(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    signal(sig, SIG_DFL);
    raise(sig);  // pending on this thread until unblocked
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }

  std::mutex mu_;
  sigset_t watched_;
  int fd_ = -1;                                         // signals to read
  int wake_ = -1;                                       // tells the thread that watched_ grew
  std::map<uint64_t, std::shared_ptr<Entry>> entries_;  // in subscription order
  uint64_t next_ = 0;
  std::jthread thread_;
  std::thread::id threadId_;
};

}  // namespace

void Block(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ != 0) Hub::Get().Remove(id_);
  id_ = 0;
}

Subscription Subscribe(const std::vector<int>& sigs, Handler handler) {
  return Subscription(Hub::Get().Add(sigs, std::move(handler)));
}

}  // namespace zerra::signals
