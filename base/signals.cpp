#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

// Written by the signal handler, read by the hub's thread. Set once, never closed.
std::atomic<int> g_notify{-1};

// Only async-signal-safe work here: hand the signal number to the hub's thread.
void Notify(unsigned char b) {
  // A full pipe already holds a wake-up for the hub's thread; signals of one kind merge anyway.
  [[maybe_unused]] ssize_t n = ::write(g_notify.load(std::memory_order_relaxed), &b, 1);
}

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  Notify(static_cast<unsigned char>(sig));
  errno = saved;
}

constexpr unsigned char kWake = 0;  // not a signal: the set of subscribed signals grew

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
    if (read_ < 0 && !Open()) return 0;
    bool grew = false;
    for (int s : entry->sigs) {
      if (previous_.contains(s)) continue;
      struct sigaction sa {
      }, old{};
      sa.sa_handler = OnSignal;
      sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (sigaction(s, &sa, &old) != 0) continue;
      previous_.emplace(s, old);
      if (!sigismember(&watched_, s)) grew = true;
      sigaddset(&watched_, s);
    }
    // The hub's thread unblocks what it now watches (a thread can only change its own mask).
    if (grew) Notify(kWake);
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
      // A signal nobody listens to any more gets back what it did before.
      for (int s : entry->sigs) {
        if (Listened(s)) continue;
        auto prev = previous_.find(s);
        if (prev == previous_.end()) continue;
        sigaction(s, &prev->second, nullptr);
        previous_.erase(prev);
      }
    }
    entry->active = false;
    // Wait for a call that is running now, unless this is that call.
    if (std::this_thread::get_id() != threadId_) std::lock_guard wait(entry->calling);
  }

 private:
  Hub() { sigemptyset(&watched_); }

  // Called under mu_. The descriptors are set once, before the thread that reads them starts.
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;  // the next subscription tries again
    read_ = fds[0];
    g_notify = fds[1];
    StartThread();
    return true;
  }

  void StartThread() {
    // The thread starts with every signal blocked and unblocks only the watched ones.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::jthread([this] { Run(); });
    threadId_ = thread_.get_id();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() {
    pollfd pfd{read_, POLLIN, 0};
    for (;;) {
      if (::poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char buf[64];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == kWake)
            Unblock();
          else
            Dispatch(buf[i]);
        }
      }
    }
  }

  void Unblock() {
    std::lock_guard g(mu_);
    pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);
  }

  bool Listened(int sig) const {
    for (const auto& [id, e] : entries_)
      if (e->sigs.contains(sig)) return true;
    return false;
  }

  void Dispatch(int sig) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, e] : entries_)
        if (e->sigs.contains(sig)) targets.push_back(e);
      // The last subscriber left after the signal came: it does what it did
      // before, here in this thread (where it is unblocked).
      if (targets.empty()) return (void)raise(sig);
    }
    for (const auto& e : targets) {
      std::lock_guard calling(e->calling);
      if (e->active) e->handler(sig);
    }
  }

  std::mutex mu_;
  sigset_t watched_;                          // every signal ever subscribed: unblocked in the hub's thread
  std::map<int, struct sigaction> previous_;  // subscribed signals and their earlier actions
  int read_ = -1;                             // signal numbers to read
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

std::string Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace zerra::signals
