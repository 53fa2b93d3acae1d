#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/steady_clock.h"
#include "terminal/sshterminal/account.h"

// The binary is also the account helper that su starts as the other user, as the program is.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (cadrem::sshterminal::handle_account_helper(args, cadrem::real_steady_clock())) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
