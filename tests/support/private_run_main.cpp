// main() of in-process tests of code that reads /run/tesmer: the process
// gets a /run of its own first (see private_run.hpp), so a test may shape
// /run/tesmer freely.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/private_run.hpp"

int main(int argc, char** argv) {
  if (quorvel::Status entered = quorvel::testing::enter_private_run(); !entered) {
    std::fprintf(stderr, "a private /run for the tests (run them as root): %s\n", entered.error().log_form().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
