// Tables of the risk detector (see risk_detector.h): internal to the safety module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivra::safety {

struct ProgramFlagInfo {
  const char* flag;
  const char* forces;
};

// One row of patterns: the session flag and the program flag it raises (either may be null).
struct RiskRow {
  const char* session_flag;
  const char* program_flag;
  const char* pattern;
};

const std::vector<ProgramFlagInfo>& program_flag_table();
const std::vector<std::pair<std::string, std::string>>& program_flag_aliases();
const std::vector<std::string>& session_flag_order();
const std::vector<RiskRow>& risk_rows();
const std::vector<std::string>& primary_flag_order(std::string_view engine_id);
// The English texts of the crisis chips.
const std::vector<std::string>& crisis_chip_texts();

}  // namespace ivra::safety
