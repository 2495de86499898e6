// quorlan-demo: hands the command line to the dispatcher.
#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return quorlan::cli::run(words);
}
