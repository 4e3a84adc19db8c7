// The command table, and the commands of every subsystem collected into the dispatcher.
#include "app/commands.h"

namespace vardel {

// The table is built on the first call and lives until the program ends, so the reference stays
// valid for whoever keeps it. The 33 is part of the type: a new row needs the count raised here,
// in the definition below and in the header, or it does not compile.
const std::array<CommandSpec, 33>& command_table() {
  using M = CommandMode;
  static const std::array<CommandSpec, 33> table{{
      {"sign_out", M::Task},
      {"get_config", M::Sync},
      {"set_ui_busy", M::Sync},
      {"relaunch_app", M::Sync},
      {"open_project", M::Sync},
      {"list_pending", M::Sync},
      {"sign_in_start", M::Task},
      {"list_displays", M::Task},
      {"retry_pending", M::Task},
      {"upload_as_new", M::Task},
      {"cancel_upload", M::Sync},
      {"update_status", M::Sync},
      {"sign_in_cancel", M::Task},
      {"stop_recording", M::Task},
      {"install_update", M::Sync},
      {"reopen_sign_in", M::Sync},
      {"current_account", M::Task},
      {"shortcut_status", M::Sync},
      {"pause_recording", M::Task},
      {"start_recording", M::Task},
      {"discard_pending", M::Task},
      {"hide_main_window", M::Sync},
      {"show_main_window", M::Sync},
      {"resume_recording", M::Task},
      {"list_microphones", M::Task},
      {"cancel_recording", M::Task},
      {"recording_status", M::Sync},
      {"upload_recording", M::Task},
      {"reveal_recording", M::Sync},
      {"check_for_update", M::Task},
      {"check_permissions", M::Sync},
      {"request_permission", M::Task},
      {"open_permission_settings", M::Sync},
  }};
  return table;
}

// Compares whole names, case included, row by row, so the order of the rows does not matter:
// "get_config" gives Sync, "Get_Config" gives nothing. If a name stood there twice, the earlier
// row would win.
std::optional<CommandMode> command_mode(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return c.mode;
  return std::nullopt;
}

// Declared here instead of in a header, so a name or parameter that differs from its definition
// shows only at link time.
void register_shell_commands(Dispatcher& d);
void register_device_commands(Dispatcher& d);
void register_recording_commands(Dispatcher& d);
void register_auth_commands(Dispatcher& d);
void register_upload_commands(Dispatcher& d);
void register_pause_and_listing_commands(Dispatcher& d);
void register_update_status_command(Dispatcher& d);

// run() calls this before the host's loop starts. A row in the table only gives a command its
// mode; its handler comes from one of these calls.
void register_commands(Dispatcher& d) {
  register_shell_commands(d);
  register_device_commands(d);
  register_recording_commands(d);
  register_auth_commands(d);
  register_upload_commands(d);
  register_pause_and_listing_commands(d);
  register_update_status_command(d);
}

}  // namespace vardel
