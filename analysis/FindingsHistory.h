// Per person, the last findings in time order, and the values derived for
// each new finding from that person's history: averaged landmarks, heights
// and angles, velocity, expected upright head and feet positions, posture,
// bed transition and settled footing.
#pragma once

#include <cstddef>
#include <map>

#include "analysis/finding.h"

class FindingsHistory {
 public:
  explicit FindingsHistory(size_t historyDepth);

  // Gives every finding one time stamp (the platform clock, read once) and
  // adds them in list order.
  void add(t_findings_list& findings);
  // Adds one finding and derives its values from the history.
  void add(Finding& finding);
  // Forgets the identifier; nothing happens when it is absent.
  void remove(int id);
  // Copies the identifier's findings, oldest first; false when absent.
  bool get(int id, Findings& findings);
  // The newest finding of a present identifier (take identifiers from getIDs).
  const Finding& getLatestFinding(int id) const;
  IDVector getIDs() const;
  int getNumberOfEntries() const;

 private:
  void setAverageInferior(Findings& findings);
  void setAverageSuperior(Findings& findings);
  void setAverageHipMedian(Findings& findings);
  void setAverageSupHipInfAngle(Findings& findings);
  void setAverageSupHipKneeAngle(Findings& findings);
  void setAverageHipKneeInfAngle(Findings& findings);
  void setVelocity(Findings& findings);
  void setSkeletonPhysicalProjection(Skeleton& skeleton);
  void setAveragePhysicalProjection(Findings& findings);
  void setAverageSkeletonHeight(Findings& findings);
  void setAverageSpineHeight(Findings& findings);
  void setExpectedLocations(Findings& findings);
  void setActivity(Findings& findings);
  bool isSitting(const Finding& finding);
  void setBedActivity(Findings& findings);
  void setApparentFooting(Findings& findings);

  std::map<int, Findings> m_findingsMap;
  size_t m_historyDepth;
};

extern FindingsHistory g_findingsHistory;
