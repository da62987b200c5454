// A stand-in for ip, nft and awg that does no work, so that a measured start
// of the gateway is its own work and the bare cost of starting programs.
// It answers the only two commands whose result the start reads: "nft list
// table ..." fails (no table yet) and "ip -j ..." prints an empty route
// list. Each run appends a line to $VN_STANDIN_LOG when that is set, so the
// programs can be counted. Linked statically, so it starts as fast as a
// program can.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("VN_STANDIN_LOG")) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "run\n", 4);
      close(fd);
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "list") == 0) return 1;
    if (std::strcmp(argv[i], "-j") == 0) {
      return write(1, "[]", 2) == 2 ? 0 : 1;
    }
  }
  return 0;
}
