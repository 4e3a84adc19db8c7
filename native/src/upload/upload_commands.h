#pragma once
// The upload-related commands of the page. run_upload resolves and claims the recording, reads
// the desktop token, runs the upload and reports its outcome as "upload://done" or
// "upload://failed" (always before its reply), with a notification after a success unless the
// main window is in front.
#include <functional>
#include <stop_token>
#include <string>

#include "core/app_error.h"
#include "core/json.h"
#include "upload/upload_procedure.h"

namespace vardel {

class App;
class Dispatcher;

Result<Json> run_upload(App& app, const std::string& id, bool as_new, std::stop_token stop);
// At start-up, after the recovery: joins the kept parts of every recording whose parts a stop
// could not join (each under its file's claim; one being uploaded or discarded is left alone);
// "recording://recovered" tells the page again when one was joined.
void rejoin_kept_recordings(App& app);
Result<Json> discard_pending(App& app, const std::string& id);
void cancel_upload(App& app, const std::string& id);
// Shows the recording's file in the file manager; replies null once it is shown (or its folder
// opened), "reveal_failed" when neither could be, and the refusals of the id at once. The main
// thread goes on meanwhile.
void reveal_recording(App& app, const std::string& id, std::function<void(Result<Json>)> reply);

// True when the main window is visible, focused and not minimized (a failed minimized query
// counts as not minimized; any other failed query as not in front).
bool main_window_in_front(App& app);
// The notification after a success, unless the main window is in front; a failure is logged.
void notify_upload_done(App& app);

void register_upload_commands(Dispatcher& d);

}  // namespace vardel
