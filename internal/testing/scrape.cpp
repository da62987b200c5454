/*
 * Splits metrics text line by line into Sample records, then finds one value among them by exact
 * name and label set, parsing the whole scrape again on each call.
 */
#include "internal/testing/scrape.h"

#include <gtest/gtest.h>

#include <sstream>

namespace testing_support {

std::vector<Sample> Samples(const std::string& text) {
  std::vector<Sample> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    const size_t brace = line.find('{'), space = line.rfind(' ');
    // Without labels `brace` is npos, so the name ends at the space.
    s.name = line.substr(0, std::min(brace, space));
    if (brace < space) {
      // name{a="x",b="y"} value
      std::string labels =
          line.substr(brace + 1, line.find('}') - brace - 1) + ",";
      for (size_t at = 0; at < labels.size();) {
        const size_t eq = labels.find('=', at), comma = labels.find(',', at);
        // In `a="x",` eq is 1 and comma 5, so the value is one character from index 3. The comma
        // appended to `labels` ends the last pair the same way.
        s.labels[labels.substr(at, eq - at)] =
            labels.substr(eq + 2, comma - eq - 3);
        at = comma + 1;
      }
    }
    s.value = std::stod(line.substr(space + 1));
    out.push_back(std::move(s));
  }
  return out;
}

double ValueOf(const std::string& scrape, const std::string& name,
               const std::map<std::string, std::string>& labels) {
  std::vector<double> found;
  for (const auto& s : Samples(scrape)) {
    // A sample with one extra label does not match.
    if (s.name == name && s.labels == labels) found.push_back(s.value);
  }
  EXPECT_EQ(found.size(), 1u) << name;
  return found.size() == 1 ? found[0] : -1;
}

}  // namespace testing_support
