/*
 * Calls the connected ControlsHook, or does nothing when it or its function is absent.
 */
#include "framework/ui_state.h"

#include "framework/app.h"

namespace vardel {

void refresh_controls(App& app) {
  if (auto hook = app.try_state<ControlsHook>(); hook && hook->refresh) hook->refresh(app);
}

}  // namespace vardel
