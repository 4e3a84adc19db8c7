#pragma once
// Knows when the window "main" is really off the screen after it was hidden: the X server has
// unmapped it, the window manager (when one manages it) has withdrawn it with its frame, and one
// frame of the display has been drawn since. The resume of a recording waits for this before
// capture starts again, so that the window is not in the first frames.
//
// Threads: the UI thread only.
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace vardel::gtk {

// The ICCCM state a window manager keeps on a window it manages (WM_STATE: Withdrawn 0,
// Normal 1, Iconic 3); none when no window manager manages the window.
std::optional<long> wm_state(GdkWindow* window);

class HideWatch {
 public:
  explicit HideWatch(GtkWidget* window);
  ~HideWatch();
  HideWatch(const HideWatch&) = delete;
  HideWatch& operator=(const HideWatch&) = delete;

  // Just before the window is hidden or shown.
  void hiding();
  void showing();
  // done is set to true once the window is off the screen, at once when it is not on it;
  // false when it is shown again first.
  void await(std::shared_ptr<std::promise<bool>> done);
  // The window is being destroyed: every waiter is answered.
  void window_gone();

 private:
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static gboolean on_frame(gpointer self);
  void advance();
  void finish(bool gone);

  GtkWidget* window_;
  bool in_flight_ = false;  // hidden while on the screen, not yet known to be off it
  bool unmapped_ = false;
  bool managed_ = false;    // a window manager had the window when it was hidden
  bool withdrawn_ = false;  // ... and has let go of it
  unsigned frame_ms_ = 17;
  guint frame_timer_ = 0;
  std::vector<std::shared_ptr<std::promise<bool>>> waiters_;
};

}  // namespace vardel::gtk
