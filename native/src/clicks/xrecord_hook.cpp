#include "clicks/xrecord_hook.h"

#include "capture/process/ffmpeg_process.h"
#include "framework/x11/own_connections.h"
#include "framework/x11/xlib_threads.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

namespace vardel {

struct XRecordHook::Wake {
  int fd = -1;
  Wake() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void ring() {
    if (fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  }
};

namespace {

// The tap threads that have not ended, each with what tells it to stop. A tap thread can
// outlive its hook: one given up on at start, or one stopped on a thread of its own while the
// program goes on. Its last step closes its X connections, which must not meet Xlib's own
// teardown at exit, so the exit tells every tap thread left to stop and waits for them to end,
// at most kTapExitWait.
struct LiveTap {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<XRecordHook::Wake> wake;
};
struct LiveTaps {
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::uint64_t, LiveTap> running;
  std::uint64_t next_id = 0;
};
LiveTaps& live_taps() {
  static auto* taps = new LiveTaps;  // never destroyed: a tap thread's end may come after the exit wait
  return *taps;
}

// Destroyed at exit, before the shared libraries' own teardown (Xlib's among it).
struct EndTapsAtExit {
  ~EndTapsAtExit() {
    auto& taps = live_taps();
    std::unique_lock lock(taps.mu);
    for (auto& [id, tap] : taps.running) {
      tap.stop_flag->store(true);
      tap.wake->ring();
    }
    taps.ended.wait_for(lock, kTapExitWait, [&] { return taps.running.empty(); });
  }
};

std::uint64_t note_tap_started(LiveTap tap) {
  static EndTapsAtExit end_at_exit;
  auto& taps = live_taps();
  std::lock_guard lock(taps.mu);
  const std::uint64_t id = taps.next_id++;
  taps.running.emplace(id, std::move(tap));
  return id;
}
void note_tap_ended(std::uint64_t id) {
  auto& taps = live_taps();
  std::lock_guard lock(taps.mu);
  taps.running.erase(id);
  taps.ended.notify_all();
}

// What the RECORD callback works with; touched only on the tap thread.
struct TapContext {
  TapSender* sender = nullptr;
  bool track_keys = false;
  bool connection_lost = false;  // set by the I/O exit handler of either connection
};

void on_connection_lost(::Display*, void* user) { static_cast<TapContext*>(user)->connection_lost = true; }

void on_record_data(XPointer closure, XRecordInterceptData* data) {
  auto* ctx = reinterpret_cast<TapContext*>(closure);
  if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
    const auto* ev = reinterpret_cast<const xEvent*>(data->data);
    const int type = ev->u.u.type & 0x7f;
    if (type == ButtonPress) {
      const int button = ev->u.u.detail;
      if (button == Button1 || button == Button3)
        ctx->sender->send(TapClick{double(ev->u.keyButtonPointer.rootX), double(ev->u.keyButtonPointer.rootY),
                                   now_wall_ms()});
    } else if (type == KeyPress && ctx->track_keys) {
      ctx->sender->send(TapKey{now_wall_ms()});  // the key itself is not read
    }
  }
  XRecordFreeData(data);
}

// The one answer of the tap thread to its starter: nothing for "listening", else the reason.
using ReadyAnswer = std::optional<std::string>;
using ReadyChannel = OneShot<ReadyAnswer>;

// Both connections of one tap, closed (and forgotten) when the thread ends.
struct Connections {
  ::Display* control = nullptr;
  ::Display* data = nullptr;
  ~Connections() {
    XlibLock xlib;
    for (::Display* d : {data, control}) {
      if (!d) continue;
      XCloseDisplay(d);
      unregister_own_display(d);
    }
  }
};

void tap_thread_body(std::shared_ptr<ReadyChannel> ready, std::unique_ptr<TapSender> sender,
                     std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<XRecordHook::Wake> wake,
                     bool track_keys, std::string display_name);

}  // namespace

namespace {

void tap_thread_body(std::shared_ptr<ReadyChannel> ready, std::unique_ptr<TapSender> sender,
                     std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<XRecordHook::Wake> wake,
                     bool track_keys, std::string display_name) {
  pthread_setname_np(pthread_self(), kTapThreadName);
  TapContext ctx;
  ctx.sender = sender.get();
  ctx.track_keys = track_keys;
  {
    Connections conn;  // closed after every XlibLock below is released
    const char* name = display_name.empty() ? nullptr : display_name.c_str();
    XRecordContext rc = 0;
    {
      // Every Xlib call of the tap holds the lock: the permission probe opens RECORD displays too.
      XlibLock xlib;
      auto open_one = [&](::Display*& slot) {
        slot = XOpenDisplay(name);
        if (!slot) return false;
        register_own_display(slot);
        XSetIOErrorExitHandler(slot, on_connection_lost, &ctx);
        return true;
      };
      if (!open_one(conn.control) || !open_one(conn.data)) {
        ready->send(std::string(tap_error::kNoDisplay));
        return;
      }
      int major = 0, minor = 0;
      if (!XRecordQueryVersion(conn.control, &major, &minor)) {
        ready->send(std::string(tap_error::kNoRecord));
        return;
      }
      XRecordClientSpec clients = XRecordAllClients;
      auto create = [&](int first_event) -> XRecordContext {
        XRecordRange* range = XRecordAllocRange();
        if (!range) return 0;
        own_request_refused() = false;
        range->device_events.first = static_cast<unsigned char>(first_event);
        range->device_events.last = ButtonPress;
        XRecordContext c = XRecordCreateContext(conn.control, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(conn.control, False);
        if (own_request_refused() || ctx.connection_lost) return 0;
        return c;
      };
      // Key presses come before button presses in the protocol's numbering, so one range covers
      // both; without keys (or when that is refused) the range holds button presses alone.
      rc = track_keys ? create(KeyPress) : 0;
      if (!rc) {
        ctx.track_keys = false;
        rc = create(ButtonPress);
      }
      if (!rc) {
        ready->send(std::string(tap_error::kNoContext));
        return;
      }
      if (!XRecordEnableContextAsync(conn.data, rc, on_record_data, reinterpret_cast<XPointer>(&ctx))) {
        XRecordFreeContext(conn.control, rc);
        ready->send(std::string(tap_error::kNoContext));
        return;
      }
    }
    if (!ready->send(std::nullopt)) {
      // The starter gave up waiting: end without listening.
      XlibLock xlib;
      XRecordDisableContext(conn.control, rc);
      XRecordFreeContext(conn.control, rc);
      return;
    }
    const int data_fd = ConnectionNumber(conn.data);
    while (!stop_flag->load() && !ctx.connection_lost) {
      pollfd fds[2] = {{data_fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
      int n = poll(fds, 2, kTapSliceMs);
      if (n < 0 && errno != EINTR) break;
      XlibLock xlib;
      // Also after a time-out: replies Xlib already read sit in its buffer.
      XRecordProcessReplies(conn.data);
      if (fds[0].revents & (POLLHUP | POLLERR)) XRecordProcessReplies(conn.data);
    }
    if (!ctx.connection_lost) {
      XlibLock xlib;
      XRecordDisableContext(conn.control, rc);
      XRecordFreeContext(conn.control, rc);
      XSync(conn.control, False);
    }
  }  // both connections closed here
  sender->close();
}

}  // namespace

XRecordHook::XRecordHook(bool track_keys, std::string display_name)
    : track_keys_(track_keys), display_name_(std::move(display_name)) {}

XRecordHook::~XRecordHook() { stop(); }

std::optional<std::string> XRecordHook::start(std::unique_ptr<TapSender> sender) {
  stop();
  auto ready = std::make_shared<ReadyChannel>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<Wake>();
  const std::uint64_t id = note_tap_started({flag, wake});
  std::thread t;
  try {
    t = std::thread([=, sender = std::move(sender), name = display_name_, keys = track_keys_]() mutable {
      try {
        tap_thread_body(ready, std::move(sender), flag, wake, keys, std::move(name));
      } catch (...) {
        ready->send(std::string(tap_error::kNotStarted));  // the sender has closed the queue
      }
      note_tap_ended(id);  // its last step: nothing of X after it
    });
  } catch (const std::system_error& e) {
    note_tap_ended(id);
    return std::string("tap thread: ") + e.what();
  }
  auto answer = ready->wait(kTapReadyWait);
  if (!answer) {
    // Too late: whatever the thread answers now finds the channel taken and it ends.
    ready->send(std::string(tap_error::kNotStarted));
    flag->store(true);
    wake->ring();
    t.detach();
    return std::string(tap_error::kNotStarted);
  }
  if (*answer) {
    t.join();
    return *answer;
  }
  stop_flag_ = flag;
  wake_ = wake;
  thread_ = std::move(t);
  return std::nullopt;
}

void XRecordHook::stop() {
  if (auto flag = std::exchange(stop_flag_, nullptr)) flag->store(true);
  if (auto wake = std::exchange(wake_, nullptr)) wake->ring();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vardel
