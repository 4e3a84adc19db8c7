/*
 * Checks a registry that holds one shared object per type: the first registration wins, and a
 * lookup or a strict registration out of order ends the process.
 */
#include <gtest/gtest.h>

#include "controls/ui_state.h"
#include "framework/state.h"

namespace vardel {
namespace {

struct Unregistered {};
struct Counter {
  int n = 0;
};

TEST(StateRegistry, LookupByType) {
  StateRegistry r;
  EXPECT_EQ(r.try_get<Counter>(), nullptr);
  ASSERT_TRUE(r.manage(std::make_shared<Counter>(Counter{3})));
  EXPECT_EQ(r.get<Counter>().n, 3);
  // get returns a reference to the registered object, not a copy, so the change shows in the next
  // lookup.
  r.get<Counter>().n = 4;
  EXPECT_EQ(r.try_get<Counter>()->n, 4);
}

TEST(StateRegistry, SecondRegistrationKeepsTheFirstValue) {
  StateRegistry r;
  ASSERT_TRUE(r.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(r.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(r.get<Counter>().n, 1);
}

TEST(StateRegistryDeathTest, LookupBeforeRegistrationStops) {
  StateRegistry r;
  // The message has to name the type that was asked for. The parentheses are escaped because the
  // expected text is a regular expression.
  EXPECT_DEATH(r.get<Unregistered>(), "state\\(\\) called before manage\\(\\) for .*Unregistered");
  EXPECT_DEATH(r.get<UiState>(), "state\\(\\) called before manage\\(\\) for vardel::UiState");
}

// Unlike manage, which answers false for a second value, manage_once treats it as a programming
// error and stops.
TEST(StateRegistryDeathTest, DoubleRegistrationInRunStops) {
  StateRegistry r;
  r.manage_once(std::make_shared<Counter>());
  EXPECT_DEATH(r.manage_once(std::make_shared<Counter>()), "manage\\(\\) called twice");
}

TEST(TypeName, IsStable) {
  EXPECT_EQ(type_name<UiState>(), "vardel::UiState");
  EXPECT_EQ(type_name<int>(), "int");
}

}  // namespace
}  // namespace vardel
