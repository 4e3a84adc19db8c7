/*
 * Turns the updater's status into what others show: a state name, the JSON for the page and the
 * label of the tray's item. The update_status command takes a copy of the status from Updates and
 * builds the JSON from it, so the lock is not held while formatting. Each conversion visits the
 * variant. state_name has a case per alternative and stops compiling if a new one lacks its own,
 * while the JSON and the label have a catch-all that would take it silently.
 */
#include "updater/update_status.h"

#include "framework/app.h"
#include "framework/embedded.h"
#include "framework/dispatcher.h"

namespace vardel {

namespace {
// Joins several lambdas into one visitor. The using-declaration puts their call operators into one
// overload set; without it the call would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

const char* UpdateStatus::state_name() const {
  return std::visit(Overload{
                        [](const Disabled&) { return "disabled"; },
                        [](const Idle&) { return "idle"; },
                        [](const Checking&) { return "checking"; },
                        [](const UpToDate&) { return "up_to_date"; },
                        [](const Downloading&) { return "downloading"; },
                        [](const Ready&) { return "ready"; },
                        [](const Failed&) { return "failed"; },
                    },
                    value);
}

UpdateStatus update_status_snapshot(const Updates& updates) { return updates.status(); }

bool has_ready_update(const Updates& updates) { return updates.has_ready(); }

Json update_status_json(const std::string& current_version, const UpdateStatus& status) {
  Json out = Json::object();
  out["current_version"] = current_version;
  out["state"] = status.state_name();
  // A lambda for the exact type wins over the generic one, so only states without data of their
  // own reach the empty catch-all and add nothing.
  std::visit(Overload{
                 [&](const UpdateStatus::Downloading& d) {
                   out["version"] = d.version;
                   out["percent"] = d.percent ? Json(*d.percent) : Json(nullptr);
                 },
                 [&](const UpdateStatus::Ready& r) {
                   out["version"] = r.version;
                   out["notes"] = r.notes ? Json(*r.notes) : Json(nullptr);
                 },
                 [&](const UpdateStatus::Failed& f) { out["message"] = f.message; },
                 [](const auto&) {},
             },
             status.value);
  return out;
}

// Downloading shares Checking's text, so the label does not change with the percentage. Idle,
// UpToDate and Failed fall to the last case and offer a new check. The return types are spelled
// out because std::visit needs the same one from every case.
std::optional<std::string> update_menu_label(const UpdateStatus& status) {
  return std::visit(Overload{
                        [](const UpdateStatus::Disabled&) -> std::optional<std::string> { return std::nullopt; },
                        [](const UpdateStatus::Checking&) -> std::optional<std::string> {
                          return "Checking for updates…";
                        },
                        [](const UpdateStatus::Downloading&) -> std::optional<std::string> {
                          return "Checking for updates…";
                        },
                        [](const UpdateStatus::Ready& r) -> std::optional<std::string> {
                          return "Restart to update to " + r.version;
                        },
                        [](const auto&) -> std::optional<std::string> { return "Check for updates…"; },
                    },
                    status.value);
}

std::string application_version() { return std::string(embedded_manifest().version); }

void register_update_status_command(Dispatcher& d) {
  // Updates is looked up at each call, so the answer shows the status at that moment.
  d.add("update_status", [](App& app, const Args&) -> Result<Json> {
    return update_status_json(application_version(), update_status_snapshot(app.state<Updates>()));
  });
}

}  // namespace vardel
