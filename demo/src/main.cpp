// quorlan-demo: hands the command line to the dispatcher.
#include <exception>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "desktop/app.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> words = quorlan::platform::command_line(argc, argv);
  try {
    return quorlan::cli::run(words, quorlan::desktop::shell());
  } catch (const std::exception& e) {
    // An exception that escapes a command ends as one error line and status 1, just as a failed
    // Status does in run().
    quorlan::platform::err(std::string("error: ") + e.what());
    return 1;
  }
}
