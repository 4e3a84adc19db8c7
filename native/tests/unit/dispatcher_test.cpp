/*
 * Drives commands by name through the dispatcher and checks the reply that comes back, the state
 * left behind and the host calls made. Some tests use a whole headless app with its real handlers;
 * others build a Dispatcher over the command table and register handlers of their own. A reply has
 * one of three shapes: Ok with a value, Error with a code and message in its value, or Refusal
 * with plain text for an unknown command or bad arguments. Synchronous commands are answered in
 * order with other work of the loop, and tasks are answered from another thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "app/commands.h"
#include "controls/ui_state.h"
#include "support/headless_app.h"

namespace vardel {
namespace {

TEST(CommandTable, ThirtyThreeNamesSixteenOfThemSynchronous) {
  const auto& table = command_table();
  // The set drops repeated names, so its size counts distinct commands, while sync counts table
  // rows.
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    sync += c.mode == CommandMode::Sync;
  }
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(sync, 16);
  EXPECT_EQ(command_mode("list_pending"), CommandMode::Sync);
  EXPECT_EQ(command_mode("start_recording"), CommandMode::Task);
  EXPECT_EQ(command_mode("cancel_upload"), CommandMode::Sync);
  EXPECT_EQ(command_mode("request_permission"), CommandMode::Task);
}

TEST(Dispatcher, UnknownNamesAreRefusedWithPlainText) {
  test::HeadlessApp h;
  // Names must match exactly: other case, a trailing space and an extra letter are all refused.
  // The empty name gives a message with two spaces in a row.
  for (std::string name : {"no_such_command", "GET_CONFIG", "Get_Config", "get_config ", "get_configs", ""}) {
    Reply r = h.call(name);
    EXPECT_EQ(r.kind, Reply::Kind::Refusal) << name;
    EXPECT_EQ(r.refusal, "Command " + name + " not found");
  }
}

TEST(Dispatcher, GetConfigAnswersTheThreeUrls) {
  RunOptions options;
  // The trailing slash is there to be removed: the reply shows the same address without it. The
  // other two URLs are not set here and come back as defaults.
  options.backend_url = "http://127.0.0.1:1/";
  test::HeadlessApp h({}, options);
  Reply r = h.call("get_config");
  ASSERT_EQ(r.kind, Reply::Kind::Ok);
  EXPECT_EQ(r.value.dump(),
            R"({"backend_url":"http://127.0.0.1:1","gateway_url":"http://localhost:28401","frontend_url":"http://localhost:25410"})");
}

TEST(Dispatcher, SetUiBusyReadsItsArgument) {
  test::HeadlessApp h;
  auto& ui = h.app().state<UiState>();
  struct Case {
    Json args;
    Reply::Kind kind;
    std::string refusal;
    // The flag expected after this row. The rows share one app and run in order, so a refused call
    // must leave the value of the row before it.
    bool busy_after;
  };
  // There is no conversion to a boolean: the integer 1 and the text yes are refused. The null row
  // comes after the flag was set, so it shows that a refusal does not clear it.
  const std::vector<Case> cases = {
      {Json::object(), Reply::Kind::Refusal, "command set_ui_busy missing required key busy", false},
      {Json{{"busy", "yes"}}, Reply::Kind::Refusal,
       "invalid args `busy` for command `set_ui_busy`: invalid type: string \"yes\", expected a boolean", false},
      {Json{{"busy", 1}}, Reply::Kind::Refusal,
       "invalid args `busy` for command `set_ui_busy`: invalid type: integer `1`, expected a boolean", false},
      {Json{{"busy", true}}, Reply::Kind::Ok, "", true},
      {Json{{"busy", nullptr}}, Reply::Kind::Refusal,
       "invalid args `busy` for command `set_ui_busy`: invalid type: null, expected a boolean", true},
      {Json{{"busy", false}}, Reply::Kind::Ok, "", false},
  };
  for (const auto& c : cases) {
    Reply r = h.call("set_ui_busy", c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args.dump();
    EXPECT_EQ(r.refusal, c.refusal);
    if (r.kind == Reply::Kind::Ok) {
      EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_EQ(ui.busy.load(), c.busy_after) << c.args.dump();
  }
}

TEST(Dispatcher, PageLoadOfTheMainViewClearsBusy) {
  test::HeadlessApp h;
  auto& ui = h.app().state<UiState>();
  ASSERT_EQ(h.call("set_ui_busy", Json{{"busy", true}}).kind, Reply::Kind::Ok);
  // Neither of these loads may clear the flag: the first belongs to another view, and the second
  // is the end of a load, not its start.
  h.host().page_load("other", PageLoad::Started);
  h.host().page_load("main", PageLoad::Finished);
  h.call("get_config");  // the loop has handled the two loads before this reply
  EXPECT_TRUE(ui.busy.load());
  h.host().page_load("main", PageLoad::Started);
  // Used as a barrier again: without this round trip the flag could be read before the loop has
  // handled the load.
  h.call("get_config");
  EXPECT_FALSE(ui.busy.load());
}

TEST(Dispatcher, WindowCommandsReachTheHost) {
  test::HeadlessApp h;
  ASSERT_EQ(h.call("hide_main_window").kind, Reply::Kind::Ok);
  ASSERT_EQ(h.call("show_main_window").kind, Reply::Kind::Ok);
  std::vector<std::string> seen;
  for (const auto& c : h.host_calls()) seen.push_back(c["host"]);
  // The order is part of the check: showing the window first undoes a minimise, then shows it,
  // then gives it the focus.
  EXPECT_EQ(seen, (std::vector<std::string>{"window.hide", "window.unminimize", "window.show", "window.focus"}));
}

// The argument handling of task commands, with a handler of the test's own.
class TaskCommands : public ::testing::Test {
 protected:
  TaskCommands() : host_(nullptr, nullptr), app_(host_) {
    // The arguments are read in a fixed order, and a bad one ends the handler there with a
    // Refusal. The display id busy selects the error path, so one handler can produce all three
    // reply shapes.
    d_.add("start_recording", [this](App&, const Args& a) -> Result<Json> {
      // Written on the runtime's thread and read by the test after call returns. The promise and
      // future in call order the two accesses, so no lock is needed.
      ran_on_ = std::this_thread::get_id();
      std::string display = a.required_string("displayId");
      auto mic = a.optional_string("micId");
      bool zoom = a.required_bool("zoomOnTyping");
      if (display == "busy") return AppError{"busy", "Vardel Recorder is busy."};
      return Json{{"display", display}, {"mic", mic ? Json(*mic) : Json(nullptr)}, {"zoom", zoom}};
    });
  }

  Reply call(Json args) {
    std::promise<Reply> p;
    auto f = p.get_future();
    Invocation inv;
    inv.command = "start_recording";
    inv.args = std::move(args);
    // Captures the local promise by reference, which holds because call does not return before the
    // future has its value. A promise takes one value, so a second reply would throw here.
    inv.reply = [&p](Reply r) { p.set_value(std::move(r)); };
    EXPECT_TRUE(d_.invoke(app_, inv));
    // Turns a reply that is slow to come into a reported failure; get below still waits for it,
    // which keeps the promise alive for the late reply.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  // Declared before app_, which is constructed from it and destroyed first.
  HeadlessHost host_;
  App app_;
  Dispatcher d_{command_table()};
  std::thread::id ran_on_;
};

TEST_F(TaskCommands, RunOnTheRuntimeAndTreatAMissingNullableAsNull) {
  Reply without = call(Json{{"displayId", "d1"}, {"zoomOnTyping", false}});
  ASSERT_EQ(without.kind, Reply::Kind::Ok);
  // A handler run inside invoke would have recorded the test's own thread.
  EXPECT_NE(ran_on_, std::this_thread::get_id());
  // An explicit null and an absent micId must give identical replies, so the page may leave the
  // key out.
  Reply with_null = call(Json{{"displayId", "d1"}, {"micId", nullptr}, {"zoomOnTyping", false}});
  EXPECT_EQ(without.value, with_null.value);
  EXPECT_TRUE(without.value["mic"].is_null());
  Reply with_mic = call(Json{{"displayId", "d1"}, {"micId", "m"}, {"zoomOnTyping", true}});
  EXPECT_EQ(with_mic.value["mic"], "m");
}

TEST_F(TaskCommands, RefusalsAndErrorsKeepTheirShapes) {
  Reply missing = call(Json{{"micId", "m"}, {"zoomOnTyping", false}});
  EXPECT_EQ(missing.kind, Reply::Kind::Refusal);
  EXPECT_EQ(missing.refusal, "command start_recording missing required key displayId");
  // Optional does not mean untyped: a micId that is present with the wrong type is refused, not
  // taken as null.
  Reply wrong = call(Json{{"displayId", "d"}, {"micId", 3}, {"zoomOnTyping", false}});
  EXPECT_EQ(wrong.refusal, "invalid args `micId` for command `start_recording`: invalid type: integer `3`, expected a string");
  Reply error = call(Json{{"displayId", "busy"}, {"zoomOnTyping", false}});
  ASSERT_EQ(error.kind, Reply::Kind::Error);
  EXPECT_EQ(error.value.dump(), R"({"code":"busy","message":"Vardel Recorder is busy."})");
}

// A synchronous command that answers later: invoke returns before the answer, the first answer
// is the reply and later ones are dropped, and a refusal of its arguments is answered at once.
TEST(Dispatcher, ACommandThatAnswersLaterRepliesOnceWhenItsWorkEnds) {
  HeadlessHost host(nullptr, nullptr);
  App app(host);
  Dispatcher d{command_table()};
  // Holds the reply callback after the handler has returned, so the test decides when the work
  // ends.
  CommandReply answer;
  d.add_deferred("reveal_recording", [&](App&, const Args& a, CommandReply reply) {
    if (a.required_string("id") == "now") return reply(AppError{"file_missing", "Gone."});
    answer = std::move(reply);
  });
  // A plain vector is enough, because a synchronous command runs within invoke and the test calls
  // answer itself, all on one thread.
  std::vector<Reply> replies;
  auto invoke = [&](Json args) {
    Invocation inv;
    inv.command = "reveal_recording";
    inv.args = std::move(args);
    inv.reply = [&](Reply r) { replies.push_back(std::move(r)); };
    EXPECT_TRUE(d.invoke(app, inv));
  };

  invoke(Json{{"id", "later"}});
  EXPECT_TRUE(replies.empty());
  // Shows that the handler ran and parked its callback, so the empty list above means a pending
  // answer and not a command that never started.
  ASSERT_TRUE(answer);
  answer(Json(nullptr));
  // Comes after the success and is dropped: the list still holds one reply, and that one is Ok.
  answer(AppError{"reveal_failed", "Could not show the file."});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Reply::Kind::Ok);
  EXPECT_TRUE(replies[0].value.is_null());

  invoke(Json{{"id", "now"}});
  invoke(Json::object());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].value.dump(), R"({"code":"file_missing","message":"Gone."})");
  EXPECT_EQ(replies[2].kind, Reply::Kind::Refusal);
  EXPECT_EQ(replies[2].refusal, "command reveal_recording missing required key id");
}

TEST(Args, EnumRefusesOtherNames) {
  Json args{{"kind", "camera"}};
  Args a("open_permission_settings", args);
  try {
    // Throws instead of returning a value. The message lists the accepted names in the order given
    // here.
    a.required_enum("kind", {"screen", "microphone", "input_monitoring"});
    FAIL() << "accepted camera";
  } catch (const Refusal& r) {
    EXPECT_STREQ(r.what(),
                 "invalid args `kind` for command `open_permission_settings`: unknown variant `camera`, expected one "
                 "of `screen`, `microphone`, `input_monitoring`");
  }
  Json good{{"kind", "screen"}};
  // Args uses the command name for its messages and does not look it up in the table, so any text
  // will do.
  EXPECT_EQ(Args("x", good).required_enum("kind", {"screen"}), "screen");
}

TEST(DispatcherDeathTest, OnlyCommandsOfTheTableCanBeAdded) {
  Dispatcher d{command_table()};
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the failed registration does not end the test run. The null handlers are never
  // called, as the table check stops the process first.
  EXPECT_DEATH(d.add("make_coffee", nullptr), "not in the command table");
  // A deferred handler needs a command whose mode is Sync, and start_recording is a Task in the
  // table.
  EXPECT_DEATH(d.add_deferred("start_recording", nullptr), "runs as a task");
}

}  // namespace
}  // namespace vardel
