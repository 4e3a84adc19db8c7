#pragma once
// The program's command table and the registration of every subsystem's commands: the one
// place that knows them all.
#include <array>
#include <optional>
#include <string_view>

#include "framework/dispatcher.h"

namespace vardel {

// The program's 33 commands with their execution mode.
const std::array<CommandSpec, 33>& command_table();
std::optional<CommandMode> command_mode(std::string_view name);

// Every command of the subsystems that are built.
void register_commands(Dispatcher& d);

}  // namespace vardel
