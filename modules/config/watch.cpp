// Watching a configuration file: inotify on its directory (editors replace files,
// which a watch on the file itself would lose), a poll of the file's real path for
// re-pointed symbolic links, and a debounce so a burst of events is one reload.
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/oserror.h"
#include "modules/config/config.h"

namespace zerra::config::detail {
namespace {

constexpr Duration kLinkPoll = std::chrono::milliseconds(500);
constexpr Duration kDebounce = std::chrono::milliseconds(100);
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace

struct Watch::State {
  State(std::string f, Clock& c, Reload r)
      : file(std::move(f)), dir(DirPath(file)), clock(c), reload(std::move(r)) {}
  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Ends the watch for good; any task may call it.
  void Stop() {
    if (!stop.request_stop()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof(one));
  }

  void StartDebounce() {
    std::lock_guard g(timer_mu);
    if (timer_pending) return;  // the change joins the pending reload
    timer_pending = true;
    timer_cv.notify_all();
  }

  void HandleEvent(const std::string& path) {
    bool counts = CleanPath(path) == file;
    std::string real = RealPath(file);
    {
      std::lock_guard g(real_mu);
      if (!counts && !real.empty() && real != current_real) counts = true;
      if (!counts) return;
      if (!real.empty()) current_real = real;
    }
    StartDebounce();
  }

  void RunEvents(std::stop_token token) {
    alignas(inotify_event) char buf[16 * 1024];
    while (!token.stop_requested()) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Stop();
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify_fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Stop();
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // Lost events may have hidden a change: reload to be sure.
        if (ev->mask & IN_Q_OVERFLOW) {
          StartDebounce();
          continue;
        }
        // The directory is gone (or unmounted): nothing more will be reported.
        if (ev->mask & IN_IGNORED) return Stop();
        HandleEvent(ev->len > 0 ? dir + "/" + ev->name : dir);
      }
    }
  }

  void RunLinkPoll(std::stop_token token) {
    std::string last = RealPath(file);
    while (clock.SleepFor(kLinkPoll, token)) {
      std::string real = RealPath(file);
      if (real.empty() || real == last) continue;
      last = real;
      {
        std::lock_guard g(real_mu);
        current_real = real;
      }
      StartDebounce();
    }
  }

  void RunDebounce(std::stop_token token) {
    for (;;) {
      {
        std::unique_lock lk(timer_mu);
        if (!timer_cv.wait(lk, token, [&] { return timer_pending; })) return;
      }
      if (!clock.SleepFor(kDebounce, token)) return;
      {
        std::lock_guard g(timer_mu);
        timer_pending = false;
      }
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Stop();
      reload(ChangeEvent{file, OpWrite, ""});
    }
  }

  const std::string file;  // clean absolute path of the configuration file
  const std::string dir;
  Clock& clock;
  const Reload reload;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::stop_source stop;

  std::mutex real_mu;
  std::string current_real;

  std::mutex timer_mu;
  std::condition_variable_any timer_cv;
  bool timer_pending = false;

  std::jthread events, poll, debounce;
};

Result<std::unique_ptr<Watch>> Watch::Start(const std::string& path, Clock& clock, Reload reload) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Errorf("failed to resolve %s: %s", path, ec.message()));
  auto s = std::make_shared<State>(CleanPath(abs.string()), clock, std::move(reload));
  s->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->inotify_fd < 0) return Fail(Errorf("inotify_init1: %s", ErrnoText(errno)));
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stop_fd < 0) return Fail(Errorf("eventfd: %s", ErrnoText(errno)));
  if (::inotify_add_watch(s->inotify_fd, s->dir.c_str(), kMask) < 0)
    return Fail(Errorf("watch %s: %s", s->dir, ErrnoText(errno)));
  s->current_real = RealPath(s->file);

  // Each task stops with the watch's own stop source, whoever raises it.
  auto token = s->stop.get_token();
  State* st = s.get();
  s->events = std::jthread([st, token] { st->RunEvents(token); });
  s->poll = std::jthread([st, token] { st->RunLinkPoll(token); });
  s->debounce = std::jthread([st, token] { st->RunDebounce(token); });
  return std::unique_ptr<Watch>(new Watch(std::move(s)));
}

Watch::~Watch() {
  s_->Stop();
  s_->events.join();
  s_->poll.join();
  s_->debounce.join();
}

bool Watch::Done() const {
  return s_->stop.stop_requested();
}

}  // namespace zerra::config::detail
