/*
 * Pins the range parser and the bound arithmetic to tables of inputs and expected answers. The
 * parser reads a real temporary file, rewritten for each case, while the bound is computed from
 * plain numbers. Neither test depends on the host's own settings.
 */
#include "internal/connectgateway/limits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace connectgateway {
namespace {

TEST(LocalPorts, ReadsTheKernelsRangeAndRefusesWhatIsNotOne) {
  // The process id keeps test processes running at once off each other's file.
  const std::string path =
      ::testing::TempDir() + "/ip_local_port_range." + std::to_string(getpid());
  struct Case {
    std::string text;
    std::optional<size_t> ports;
  };
  for (const auto& c : std::vector<Case>{
           {"32768\t60999\n", 28232},
           {"40000 40399", 400},
           {"1024 1024\n", 1},
           {"60999 32768\n", std::nullopt},  // descending
           {"0 100\n", std::nullopt},
           {"1024 65536\n", std::nullopt},
           {"1024\n", std::nullopt},
           {"", std::nullopt},
           {"low high\n", std::nullopt},
       }) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // LocalPorts opens it.
    std::ofstream(path) << c.text;
    EXPECT_EQ(LocalPorts(path), c.ports) << c.text;
  }
  std::remove(path.c_str());
  EXPECT_EQ(LocalPorts(path), std::nullopt) << "a missing file";
}

TEST(HubConnectionBound, KeepsAQuarterOfThePortsAndHalfTheDescriptors) {
  struct Case {
    size_t ports;
    uint64_t descriptors;
    size_t bound;
  };
  // For 28232 ports, 28232 / 4 * 3 = 21174; for 3 ports the division gives 0 and the floor lifts
  // it to 1.
  for (const auto& c : std::vector<Case>{
           {28232, 524288, 21174},  // a stock host under systemd: the ports
           {400, 524288, 300},      // a narrowed range
           {28232, 1024, 384},      // a soft limit of 1,024: the descriptors
           {28232, 256, 1},         // nothing to spare: still one
           {3, 524288, 1},
       }) {
    EXPECT_EQ(HubConnectionBound(c.ports, c.descriptors), c.bound)
        << c.ports << " ports, " << c.descriptors << " descriptors";
  }
}

}  // namespace
}  // namespace connectgateway
