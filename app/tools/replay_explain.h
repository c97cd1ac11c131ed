// Why no fall was decided: for each cycle of a replay, the people the model
// saw and each tracked person, with the first rules that kept the fall
// rule from holding (ostrel-replay --explain).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace replay_tool {

class FallExplainer {
 public:
  // The lines for the cycle just completed at video time t (seconds). Reads
  // the application's state after do_one_analysis().
  std::vector<std::string> explain_cycle(double t);

 private:
  std::set<int> m_previousIds;
};

}  // namespace replay_tool
