/*
 * Routes a named command with its JSON arguments to the registered handler and delivers the
 * outcome through the invocation's responder. add and add_deferred fill the handler map, taking
 * each command's mode from the command table; invoke then runs the handler on the calling thread,
 * starts it there to answer later, or spawns a runtime task. Handlers read arguments through Args,
 * whose getters throw Refusal, and the two runner functions turn that into a refusing reply. An
 * error the handler returns becomes a failure reply instead.
 */
#include "framework/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "framework/state.h"

namespace vardel {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Supplies the middle of the type errors below: for the number 5, required_bool reports "invalid
// type: integer `5`, expected a boolean". Strings go through dump, so they appear quoted and
// escaped.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Arguments that are not an object count as lacking the key. A key present with null passes here
// and is refused by the caller's type check. The reference points into args_.
const Json& Args::require(const std::string& key) const {
  if (!args_.is_object() || !args_.contains(key))
    throw Refusal("command " + command_ + " missing required key " + key);
  return args_.at(key);
}

void Args::invalid(const std::string& key, const std::string& why) const {
  throw Refusal("invalid args `" + key + "` for command `" + command_ + "`: " + why);
}

bool Args::required_bool(const std::string& key) const {
  const Json& v = require(key);
  if (!v.is_boolean()) invalid(key, "invalid type: " + describe_json_value(v) + ", expected a boolean");
  return v.get<bool>();
}

std::string Args::required_string(const std::string& key) const {
  const Json& v = require(key);
  if (!v.is_string()) invalid(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(const std::string& key) const {
  // A missing key and an explicit null both mean no value, but a value of another type is still
  // refused.
  if (!args_.is_object() || !args_.contains(key)) return std::nullopt;
  const Json& v = args_.at(key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) invalid(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

std::string Args::required_enum(const std::string& key, std::initializer_list<std::string_view> names) const {
  const Json& v = require(key);
  // Built before the checks because both messages use it; the names x and y give "`x`, `y`".
  // Matching is exact, including letter case.
  std::string expected;
  for (auto n : names) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(n) + "`";
  }
  if (!v.is_string())
    invalid(key, "invalid type: " + describe_json_value(v) + ", expected one of " + expected);
  auto s = v.get<std::string>();
  for (auto n : names)
    if (n == s) return s;
  // No return follows because invalid ends by throwing in all cases.
  invalid(key, "unknown variant `" + s + "`, expected one of " + expected);
}

const CommandSpec& Dispatcher::spec_of(std::string_view name) const {
  auto spec = std::find_if(table_.begin(), table_.end(), [&](const CommandSpec& c) { return c.name == name; });
  if (spec == table_.end()) fatal("command " + std::string(name) + " is not in the command table");
  return *spec;
}

void Dispatcher::add(std::string_view name, CommandFn fn) {
  // The empty third member marks the command as not deferred, which is what invoke tests. emplace
  // leaves an existing entry in place and reports false, so a second registration is noticed.
  if (!handlers_.emplace(std::string(name), Entry{spec_of(name).mode, std::move(fn), {}}).second)
    fatal("command " + std::string(name) + " added twice");
}

void Dispatcher::add_deferred(std::string_view name, DeferredCommandFn fn) {
  const CommandSpec& spec = spec_of(name);
  // invoke looks at the deferred function before the mode, so a task-mode command registered here
  // would run on the caller's thread instead of in a task.
  if (spec.mode != CommandMode::Sync) fatal("command " + std::string(name) + " runs as a task: it cannot answer later");
  if (!handlers_.emplace(std::string(name), Entry{spec.mode, {}, std::move(fn)}).second)
    fatal("command " + std::string(name) + " added twice");
}

namespace {
void run_command(App& app, const CommandFn& fn, const std::string& name, const Json& args, const Responder& reply) {
  Reply r;
  try {
    Args a(name, args);
    Result<Json> out = fn(app, a);
    r = out ? Reply::success(std::move(out).value()) : Reply::failure(out.error());
  } catch (const Refusal& e) {
    r = Reply::refuse(e.what());
  }
  // An empty responder is allowed: the command still runs and its reply is dropped.
  if (reply) reply(std::move(r));
}

void start_deferred_command(App& app, const DeferredCommandFn& fn, const std::string& name, const Json& args,
                            const Responder& responder) {
  // The flag is shared because the handler's callback can be called after this function has
  // returned. The first exchange wins, so a handler that answers and then throws Refusal, or
  // answers twice, still sends one reply.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto reply_once = [replied, responder](Reply r) {
    if (!replied->exchange(true) && responder) responder(std::move(r));
  };
  try {
    // These Args end with this block; a handler that answers later has to take what it needs from
    // them before returning.
    Args a(name, args);
    fn(app, a, [reply_once](Result<Json> out) {
      reply_once(out ? Reply::success(std::move(out).value()) : Reply::failure(out.error()));
    });
  } catch (const Refusal& e) {
    reply_once(Reply::refuse(e.what()));
  }
}
}  // namespace

bool Dispatcher::invoke(App& app, Invocation& inv) const {
  auto it = handlers_.find(inv.command);
  // Nothing in inv has been moved yet, so on false the caller still has its arguments and
  // responder to answer with.
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  if (entry.deferred) {
    start_deferred_command(app, entry.deferred, inv.command, inv.args, inv.reply);
  } else if (entry.mode == CommandMode::Sync) {
    run_command(app, entry.fn, inv.command, inv.args, inv.reply);
  } else {
    // The task reads its own arguments, so a bad one is refused only once it runs.
    app.runtime().spawn([&app, fn = entry.fn, name = inv.command, args = std::move(inv.args),
                         reply = std::move(inv.reply)](std::stop_token) {
      // The task owns its copy of the function, name, arguments and responder, since the
      // Invocation may be gone by now. Only the App is held by reference.
      run_command(app, fn, name, args, reply);
    });
  }
  // True means a handler was found, not that it succeeded; a task or deferred command may reply
  // after this returns.
  return true;
}

}  // namespace vardel
