#pragma once
// Owning handles for the C objects of GLib, GIO and WebKit: each frees its object once, on
// destruction. Main-thread rules are those of the object held.
#include <glib-object.h>

#include <memory>
#include <string>

namespace vardel::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Collects a GError out-parameter: `GErrorOut err; f(..., err.out()); if (err) ...`.
class GErrorOut {
 public:
  GError** out() { return &raw_; }
  ~GErrorOut() {
    if (raw_) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  std::string message() const { return raw_ && raw_->message ? raw_->message : "unknown error"; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace vardel::gtk
