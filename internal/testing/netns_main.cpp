// main() for test binaries that open sockets: they run in a network namespace
// of their own, with the hub's private address on its loopback device.
#include <gtest/gtest.h>

#include "internal/testing/netns.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing_support::EnterPrivateNetwork();
  return RUN_ALL_TESTS();
}
