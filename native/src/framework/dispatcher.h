#pragma once
// The command dispatcher: routes the page's commands by name to their handlers, reads their
// arguments, runs them on the main thread (sync) or as a runtime task (task), and replies
// with the JSON result, the AppError's JSON form, or a plain-text refusal. A sync command
// replies when it returns, or, when it waits for something outside the program (the file
// manager), when that answers: it does not hold the main thread meanwhile.
//
// The program hands it its command table; handlers are added by the subsystem that owns each
// command. A name of the table without a handler is not known to the dispatcher yet and is
// refused like any unknown name.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "framework/app.h"

namespace vardel {

enum class CommandMode { Sync, Task };

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
};

// A refusal of the dispatcher (missing key, wrong type): a plain text, not an AppError.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The arguments of one call, read by camelCase key. Every reader throws Refusal with the
// dispatcher's texts.
class Args {
 public:
  Args(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

  bool required_bool(const std::string& key) const;
  std::string required_string(const std::string& key) const;
  // A string or null; a missing key counts as null.
  std::optional<std::string> optional_string(const std::string& key) const;
  // A string that must be one of names (an enum of the command).
  std::string required_enum(const std::string& key, std::initializer_list<std::string_view> names) const;

  const std::string& command() const { return command_; }

  // The value of a key (refused when missing), and the refusal of a value, for readers of
  // argument shapes of their own.
  const Json& require(const std::string& key) const;
  [[noreturn]] void invalid(const std::string& key, const std::string& why) const;

 private:
  std::string command_;
  const Json& args_;
};

// "string \"x\"", "integer `5`", "boolean `true`", "null", "map", "sequence"...
std::string describe_json_value(const Json& v);

using CommandFn = std::function<Result<Json>(App&, const Args&)>;

// How a command that answers later hands in its answer, from any thread: the first call
// replies, later ones are ignored.
using CommandReply = std::function<void(Result<Json>)>;
// A synchronous command that must not hold the main thread while it waits for something outside
// the program: it reads its arguments and starts its work, returns, and replies when that work
// ends.
using DeferredCommandFn = std::function<void(App&, const Args&, CommandReply)>;

class Dispatcher {
 public:
  // table: every command the program has, with its mode; it outlives the dispatcher.
  explicit Dispatcher(std::span<const CommandSpec> table) : table_(table) {}

  // Adds the handler of a command of the table. A name outside the table, or added twice, is a
  // programming error.
  void add(std::string_view name, CommandFn fn);
  // Adds the handler of a synchronous command of the table that answers later: it starts on the
  // main thread as the others do; a refusal of its arguments is answered at once.
  void add_deferred(std::string_view name, DeferredCommandFn fn);
  bool knows(std::string_view name) const { return handlers_.count(std::string(name)) != 0; }

  // Handles one invocation: false when the name is not a command it knows (the bridge then
  // refuses with "Command {} not found"); otherwise it replies exactly once, now or later.
  bool invoke(App& app, Invocation& inv) const;

 private:
  struct Entry {
    CommandMode mode;
    CommandFn fn;
    DeferredCommandFn deferred;  // in place of fn, for a command that answers later
  };
  const CommandSpec& spec_of(std::string_view name) const;
  std::span<const CommandSpec> table_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The bridge's refusal text for a name the dispatcher does not know.
std::string command_not_found(std::string_view name);

}  // namespace vardel
