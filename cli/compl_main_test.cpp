// The test binary's entry. Started under the name plova-ipam (through a
// symbolic link the completion tests make), it is the program of the test
// tree instead, so shells can ask it for completions.
#include <gtest/gtest.h>

#include <string_view>

#include "cli/gen_testing.h"

int main(int argc, char** argv) {
  std::string_view self = argv[0];
  if (self.substr(self.rfind('/') + 1) == "plova-ipam") {
    auto program = plova::cli::testing::makeProgram();
    program->root->setOut(std::cout);
    program->root->setErr(std::cerr);
    return program->run(std::vector<std::string>(argv + 1, argv + argc)) ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
