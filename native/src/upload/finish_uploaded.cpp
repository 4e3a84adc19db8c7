#include "upload/finish_uploaded.h"

#include "pending/markers.h"
#include "pending/pending_store.h"
#include "recording/files.h"
#include "recording/recorder.h"
#include "upload/uploads.h"

namespace vardel {

namespace fs = std::filesystem;

void finish_uploaded(Recorder& recorder, PendingStore& store, const PendingEntry& entry, const fs::path& file,
                     const std::string& project_id) {
  // A store that cannot be written keeps each change below in memory and writes it at the next
  // store operation; whatever it holds, the recording is not offered again.
  if (auto ec = mark_uploaded(file, project_id); !ec) {
    (void)store.remove_entry(entry.session_id);
  } else {
    store.log("could not write the uploaded marker of a recording (" + io_error_kind_text(ec) +
              "); the listing writes it later");
    // An empty marker needs no room for its content: the recording counts as uploaded across a
    // restart on a full disk. Where not even that file can be made (no free inode), the store's
    // flag below carries it: the store is then written over its own file.
    (void)mark_uploaded(file, "");
    (void)store.modify([&](std::vector<PendingEntry>& list) {
      for (auto& e : list)
        if (e.session_id == entry.session_id) {
          e.uploaded = true;
          e.project_id = project_id;
        }
      return true;
    });
  }
  if (entry.parts_dir && is_work_dir(store.recordings_folder(), *entry.parts_dir)) {
    const fs::path dir(*entry.parts_dir);
    std::error_code ec;
    if (entry.code == "concat_failed") {
      // The uploaded file holds only the first part: every part stays, and recovery leaves them be.
      (void)write_small_file(dir / "kept", "");
    } else if (!remove_dir_with_retry(dir) && fs::exists(fs::symlink_status(dir, ec))) {
      (void)write_small_file(dir / "cancelled", "");
    }
  }
  forget_finished_session(recorder, entry.session_id);
}

}  // namespace vardel
