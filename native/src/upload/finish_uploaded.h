#pragma once
// The clean-up after a successful upload, here where the pending store, the recorder and the
// work folders are all known. Any thread; the store's lock and the recorder's state lock are
// taken one after the other, never together.
#include <filesystem>
#include <string>

namespace vardel {

class Recorder;
class PendingStore;
struct PendingEntry;

// Marks the recording uploaded, takes its entry out of the store (or, when the marker cannot be
// written, leaves an empty marker where it can and flags the entry uploaded with the project id,
// for the listing to write the marker later), removes its work folder unless the file holds only
// the first of the parts kept there, and forgets its finished session. Reports nothing but log
// lines.
void finish_uploaded(Recorder& recorder, PendingStore& store, const PendingEntry& entry,
                     const std::filesystem::path& file, const std::string& project_id);

}  // namespace vardel
