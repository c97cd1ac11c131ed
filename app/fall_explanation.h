// Why no fall is decided, for the people of the last analysis cycle: the
// poses the model saw below the minimum person score, and for each tracked
// person its score, footing, posture, floor length and the rules that keep
// the fall rule from holding. One description of the reasons, read by the
// replay's --explain lines and by the page ("get_fall_explanation").
#pragma once

#include <optional>
#include <string>
#include <vector>

struct PoseBelowThreshold {
  float x = 0, y = 0;  // its superior point, frame pixels
  float score = 0;
};

struct PersonExplanation {
  int id = 0;
  float score = 0;
  std::string footing;  // "floor", "bed 1", ..., "none (not over the floor outline)"
  std::string posture;  // "standing", "sitting", "lying down", "fallen", "unknown"
  int box[4] = {0, 0, 0, 0};  // x0, y0, x1, y1, frame pixels
  bool by_second_detector = false;  // its last skeleton came from the multi-person model
  std::optional<float> floor_length_m;
  bool found = true;  // seen in this cycle (else kept by the tracker)
  // Empty when the person is "fallen".
  std::vector<std::string> reasons;
};

struct CycleExplanation {
  float threshold = 0;  // the minimum person score (f_Sensitivity)
  std::vector<PoseBelowThreshold> below;
  int seen = 0;   // poses the model saw
  int above = 0;  // of them above the threshold
  int kept = 0;   // people of the cycle after the validator and the overlaps
  std::vector<PersonExplanation> people;
};

// The findings history needs this many findings of a person before a
// posture is decided.
constexpr size_t kFindingsForPosture = 7;

// Reads the application's state after do_one_analysis().
CycleExplanation explain_last_cycle();

// The reason for a pose below the threshold: "score below the minimum score 0.35".
std::string below_threshold_reason(float threshold);

// As JSON for the page.
std::string fall_explanation_json(const CycleExplanation& e);
