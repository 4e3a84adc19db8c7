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
  if (!mark_uploaded(file, project_id)) {
    (void)store.remove_entry(entry.session_id);
  } else {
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
    if (same_path(file.parent_path(), dir)) {
      // The recording itself lies in its work folder: keep the folder with the file and its marker.
      const fs::path marker = with_suffix(file, ".uploaded");
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (same_path(p, file) || same_path(p, marker)) continue;
        std::error_code rm;
        if (!fs::is_directory(fs::symlink_status(p, rm))) fs::remove(p, rm);
      }
      (void)write_small_file(dir / "kept", "");
    } else if (!remove_dir_with_retry(dir) && fs::exists(fs::symlink_status(dir, ec))) {
      (void)write_small_file(dir / "cancelled", "");
    }
  }
  forget_finished_session(recorder, entry.session_id);
}

}  // namespace vardel
