// The entry point: runs the service and turns the run's result into the
// exit status. Writes nothing but the text of a failed run.
#include "cmd/velnor-connect-gateway/run.h"
#include "internal/logline/logline.h"

int main(int argc, char** argv) {
  auto result = gatewaycmd::run(argc, argv);
  if (!result) {
    logline::Write(logline::Priority::kError, result.error().text() + "\n");
    return 1;
  }
  return 0;
}
