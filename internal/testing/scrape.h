// Test support: the samples of a Prometheus text-format scrape, for tests
// that check what the metrics say.
#ifndef VELNOR_INTERNAL_TESTING_SCRAPE_H_
#define VELNOR_INTERNAL_TESTING_SCRAPE_H_

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One sample line of a scrape: its name, labels and value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of `text`, comment lines left out. Label values must not
// hold a comma, quote or space (ours never do).
std::vector<Sample> Samples(const std::string& text);

// The value of the one sample of `name` with exactly `labels`; a test
// failure, and -1, when there is not exactly one.
double ValueOf(const std::string& scrape, const std::string& name,
               const std::map<std::string, std::string>& labels = {});

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_SCRAPE_H_
