// The fixed tables of the topic catalogue and routing (internal to the conversation subsystem).
#pragma once

#include <string>
#include <vector>

namespace ivra::conversation::tables {

struct CatalogueTopic {
  const char* key;
  bool hiddenFromPicker;
};
const std::vector<CatalogueTopic>& catalogue();

struct Alias {
  const char* alias;
  const char* key;
};
const std::vector<Alias>& aliases();

// A title rule matches when every one of `all_of` matches the lower-cased title; each entry is a
// pattern of alternatives.
struct TitleRule {
  const char* key;
  const char* description;
  std::vector<const char*> all_of;
};
const std::vector<TitleRule>& title_rules();

struct StructuredRow {
  const char* key;
  const char* flowId;
  const char* blueprintId;  // nullptr: none
  const char* fallbackCopyKey;
};
const std::vector<StructuredRow>& structured_topics();
const std::vector<const char*>& cbt_stage_order();

const std::vector<const char*>& direct_help_patterns();
const std::vector<const char*>& cbt_strong_patterns();
const std::vector<const char*>& cbt_soft_patterns();
const std::vector<const char*>& adaptive_routing_rules();

struct GriefLane {
  const char* lane;
  double weight;
  std::vector<const char*> patterns;
  std::vector<const char*> guidance;
};
const std::vector<GriefLane>& grief_lanes();
struct GriefPairLine {
  const char* pair;  // the two lanes sorted and joined by "+"
  const char* line;
};
const std::vector<GriefPairLine>& grief_pair_lines();

// Keys that have a guided start text, a starter voice line, activation copy or a method label.
const std::vector<const char*>& start_text_keys();
const std::vector<const char*>& voice_fallback_keys();
const std::vector<const char*>& activation_copy_keys();
const std::vector<const char*>& method_label_keys();
// Topics put first in the picker, in order.
const std::vector<const char*>& picker_front();

}  // namespace ivra::conversation::tables
