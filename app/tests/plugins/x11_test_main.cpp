#include <gtest/gtest.h>

#include "x11_test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  brimtala::testing_x11::init_gtk(&argc, &argv);
  return RUN_ALL_TESTS();
}
