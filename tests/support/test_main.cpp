#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A child that exits early must not kill the test through a broken pipe.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
