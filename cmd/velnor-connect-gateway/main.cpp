// The entry point: runs the service and turns the run's result into the
// exit status. Writes nothing but the text of a failed run.
#include "cmd/velnor-connect-gateway/run.h"

int main(int argc, char** argv) {
  auto result = gatewaycmd::run(argc, argv);
  if (!result) {
    gatewaycmd::writeStderr(result.error().text() + "\n");
    return 1;
  }
  return 0;
}
