/*
 * Builds the tray menu and icon in one pass: items first, then the menu that holds them, then the
 * icon that refers to the menu. The first step to fail returns its error at once, before TrayMenu
 * is managed. After success, the kept handles are the way to change item texts and enabled flags.
 */
#include "controls/tray.h"

#include "controls/actions.h"
#include "controls/tray_texts.h"
#include "controls/ui_state.h"
#include "framework/app.h"
#include "updater/update_status.h"

namespace vardel {

Result<void> build_tray_and_menu(App& app) {
  DesktopControls& controls = app.host().controls();
  // The ids given to the items are the strings on_menu_event compares, so a change must be made in
  // both places.
  auto start = controls.create_item("start", "Start recording", false);
  if (!start) return std::move(start).error();
  auto pause = controls.create_item("pause", "Pause recording", false);
  if (!pause) return std::move(pause).error();
  auto stop = controls.create_item("stop", "Stop recording", false);
  if (!stop) return std::move(stop).error();
  auto open = controls.create_item("open", "Open Vardel Recorder", true);
  if (!open) return std::move(open).error();
  auto quit = controls.create_item("quit", "Quit Vardel Recorder", true);
  if (!quit) return std::move(quit).error();
  auto separator = controls.create_separator();
  if (!separator) return std::move(separator).error();
  auto menu = controls.create_menu({*start, *pause, *stop, *separator});
  if (!menu) return std::move(menu).error();

  // Appended between the separator and Open, which is why those last items are not in the
  // create_menu list. Without a label the menu simply has no such entry.
  std::optional<MenuEntryHandle> update;
  if (auto label = update_menu_label(update_status_snapshot(app.state<Updates>()))) {
    auto item = controls.create_item("update", *label, true);
    if (!item) return std::move(item).error();
    if (auto r = controls.append(*menu, *item); !r) return r;
    update = *item;
  }
  if (auto r = controls.append(*menu, *open); !r) return r;
  if (auto r = controls.append(*menu, *quit); !r) return r;

  TrayIconSpec spec;
  spec.id = kTrayId;
  auto png = tray_icon_png();
  spec.icon_png.assign(png.begin(), png.end());
  for (auto [variant, image] : {std::pair{"recording", tray_recording_png()}, std::pair{"paused", tray_paused_png()}})
    spec.icon_variants[variant].assign(image.begin(), image.end());
  spec.icon_is_template = true;
  spec.tooltip = kProductName;
  spec.menu = *menu;
  spec.menu_on_left_click = true;
  spec.click_item = "stop";
  // Both callbacks hold app by reference, so it must outlive the tray icon.
  spec.on_menu_event = [&app](const std::string& id) { on_menu_event(app, id); };
  spec.on_icon_event = [&app](const TrayIconEvent& e) { on_tray_icon_event(app, e); };
  if (auto r = controls.build_tray(std::move(spec)); !r) return r;

  // The handles share one type and are matched by position, so swapping two would still compile
  // but change the wrong item.
  app.manage(std::shared_ptr<TrayMenu>(new TrayMenu{*start, *pause, *stop, update}));
  refresh_controls(app);
  return ok();
}

}  // namespace vardel
