// The main of the test programs: Xlib's thread support comes first, as in every program of the
// project, since tests and the code they test open X displays from several threads.
#include <gtest/gtest.h>

#include "framework/x11/xlib_threads.h"

int main(int argc, char** argv) {
  vardel::init_xlib_threads();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
