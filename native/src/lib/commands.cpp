// Collects the commands of every subsystem into the dispatcher.
#include "lib/dispatcher.h"

namespace vardel {

// Declared here and not through a header, so a definition whose parameters differ shows up only
// when linking.
void register_shell_commands(Dispatcher& d);
void register_device_commands(Dispatcher& d);
void register_recording_commands(Dispatcher& d);
void register_auth_commands(Dispatcher& d);
void register_upload_commands(Dispatcher& d);
void register_pause_and_listing_commands(Dispatcher& d);

// A new group of commands needs a declaration above and a call here.
void register_commands(Dispatcher& d) {
  register_shell_commands(d);
  register_device_commands(d);
  register_recording_commands(d);
  register_auth_commands(d);
  register_upload_commands(d);
  register_pause_and_listing_commands(d);
}

}  // namespace vardel
