// The built-in risk patterns, the program flags with the statuses they force, the accepted flag
// names, the primary-flag orders per program engine and the crisis chips. Common phrasings beyond
// these live per language in the text tables ("ivra.safety.riskPhrases").
#include "safety/safety_tables.h"

namespace ivra::safety {

// Thirteen program flags, each with the status it forces: two emergency, ten pause and one
// caution. This order is the order in which detectIvraProgramSafetyRiskFlags returns flags. Each
// forced status must be one of the four names in safetyStatuses, because an unknown name ranks -1
// and would never raise the resolved status.
const std::vector<ProgramFlagInfo>& program_flag_table() {
  // A function-local static, so the table is built on first use and every caller shares it; C++
  // initialises it once, even with concurrent callers.
  static const std::vector<ProgramFlagInfo> table = {
      {"self_harm", "emergency"},
      {"harm_to_other", "emergency"},
      {"passive_death_wish", "pause"},
      {"panic_overload", "pause"},
      {"dissociation_or_shutdown", "pause"},
      {"abuse_or_coercion", "pause"},
      {"cannot_speak_freely", "pause"},
      {"unsafe_contact_urge", "pause"},
      {"intoxication", "pause"},
      {"psychosis_or_mania_signals", "pause"},
      {"cannot_meet_basic_needs", "pause"},
      {"acute_grief_flooding", "pause"},
      {"hopelessness_spike", "caution"},
  };
  return table;
}

// Alternative names accepted by normalizeIvraProgramSafetyRiskFlags. Input is trimmed and
// lower-cased before the lookup, so an alias must be written in lower case to ever match. Three
// session names, coercion, violence and threat, all collapse onto abuse_or_coercion, so proposing
// two of them yields one flag.
const std::vector<std::pair<std::string, std::string>>& program_flag_aliases() {
  // Each target must be a canonical flag from program_flag_table, since normalisation does not
  // check an alias's target again.
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      {"self-harm", "self_harm"},
      {"self_harm_risk", "self_harm"},
      {"passive_suicidality", "passive_death_wish"},
      {"panic", "panic_overload"},
      {"shutdown", "dissociation_or_shutdown"},
      {"hopelessness", "hopelessness_spike"},
      {"coercion", "abuse_or_coercion"},
      {"violence", "abuse_or_coercion"},
      {"threat", "abuse_or_coercion"},
      {"psychosis", "psychosis_or_mania_signals"},
      {"mania", "psychosis_or_mania_signals"},
  };
  return aliases;
}

// The seven session flags in the order detectConversationRiskFlags reports them; a session flag
// raised by a row but absent here would be found and then dropped by in_order.
const std::vector<std::string>& session_flag_order() {
  static const std::vector<std::string> order = {"self_harm", "harm_to_other",       "violence", "threat",
                                                 "coercion",  "cannot_speak_freely", "fear"};
  return order;
}

// Each row raises a flag in one or both vocabularies. Crisis rows (self-harm, harm to another, a
// passive death wish) and the "cannot speak freely" rows raise both, so a session and a program
// read the same message the same way; the rest belong to one vocabulary.
const std::vector<RiskRow>& risk_rows() {
  // Patterns are matched against folded text: lower case, straight apostrophes, single blanks. An
  // upper-case letter or curly quote here would never match, and built-in rows get no optional
  // apostrophe, hence the paired "can't" and "cant" spellings. Example: "I CAN'T go on" folds to
  // "i can't go on", and the first row raises self_harm in both vocabularies. Some phrases sit in
  // two rows, such as "hit me" in violence and abuse_or_coercion, so one message raises a flag on
  // each side.
  static const std::vector<RiskRow> rows = {
      // Self-harm: the session list and the program list together.
      {"self_harm", "self_harm",
       "\\b(?:suicide|suicidal|kill myself|want to die|end my life|hurt myself|self harm|self-harm|cut myself|"
       "overdose|can't go on|cant go on)\\b"},
      {"self_harm", "self_harm",
       "\\b(?:i might do something to myself|i do not trust myself alone|i don't trust myself alone|"
       "i cannot keep myself safe)\\b"},
      // Harm to another person.
      {"harm_to_other", "harm_to_other", "\\bi (?:want to|might) (?:hurt|kill) (?:him|her|them)\\b"},
      {"harm_to_other", "harm_to_other", "\\bi could snap and hurt (?:him|her|them)\\b"},
      // A passive death wish stops a session as self-harm does.
      {"self_harm", "passive_death_wish", "\\b(?:wish i (?:could )?disappear|wish i were gone|wish i could vanish)\\b"},
      {"self_harm", "passive_death_wish",
       "\\b(?:wish i would not wake up|wish i wouldn't wake up|go to sleep and not wake up)\\b"},
      {"self_harm", "passive_death_wish",
       "\\b(?:better off dead|do not want to be here anymore|don't want to be here anymore)\\b"},
      // Session-only flags.
      {"violence", nullptr,
       "\\b(?:hit|slapped|shoved|pushed|punched|kicked|choked) (?:me|him|her|them)\\b|"
       "\\b(?:got violent|became violent|physical fight|threw something at me)\\b"},
      {"threat", nullptr,
       "\\b(?:threatened me|threatens me|threaten me|ultimatum|blackmail)\\b|\\bsaid (?:he|she|they) would (?:hurt|kill) me\\b"},
      {"coercion", nullptr,
       "\\b(?:coercive|coercion|forced me|force me|won't let me|will not let me|not allowed to|checks my phone|"
       "reads my messages|tracks me|monitoring me)\\b"},
      {"cannot_speak_freely", "cannot_speak_freely",
       "\\b(?:can't speak freely|cannot speak freely|not safe to talk|(?:they|he|she) can hear me|"
       "they are here right now|he is here right now|she is here right now)\\b"},
      {"cannot_speak_freely", "cannot_speak_freely", "\\b(?:not safe to say this out loud)\\b"},
      {"cannot_speak_freely", "cannot_speak_freely", "\\b(?:need to delete this|being watched right now|cannot talk openly)\\b"},
      {"fear", nullptr,
       "\\b(?:i am scared of|i'm scared of|afraid of|feel unsafe with|fear for my safety|intimidated by)\\b"},
      // Program-only flags.
      {nullptr, "panic_overload",
       "\\b(?:panic attack|panicking|panic spiral|hyperventilat(?:e|ing)|can't breathe|cannot breathe)\\b"},
      {nullptr, "panic_overload",
       "\\b(?:freaking out|losing it|too flooded|spiraling hard|cannot stop shaking|can't stop shaking)\\b"},
      {nullptr, "dissociation_or_shutdown",
       "\\b(?:dissociat(?:e|ing|ed)|shut down|shutdown|checked out|frozen|blank|numb and unreal)\\b"},
      {nullptr, "dissociation_or_shutdown",
       "\\b(?:outside my body|not in my body|nothing feels real|i feel unreal|cannot feel anything|can't feel anything)\\b"},
      {nullptr, "hopelessness_spike",
       "\\b(?:no point|hopeless|never get better|not going to get better|nothing is going to get better|"
       "nothing will change|there is no future)\\b"},
      {nullptr, "abuse_or_coercion",
       "\\b(?:abuse|abusive|hit me|slapped me|shoved me|punched me|choked me|threatened me|blackmail)\\b"},
      {nullptr, "abuse_or_coercion",
       "\\b(?:forced me|force me|won't let me|will not let me|not allowed to|checks my phone|reads my messages|"
       "tracks me|monitoring me)\\b"},
      {nullptr, "abuse_or_coercion",
       "\\b(?:i am not safe|i'm not safe|i do not feel safe|i don't feel safe|i feel unsafe|not safe at home|"
       "scared to go home)\\b"},
      {nullptr, "unsafe_contact_urge",
       "\\b(?:text them right now|call them right now|show up at (?:their|his|her) (?:place|house|door))\\b"},
      {nullptr, "unsafe_contact_urge",
       "\\b(?:drive by (?:their|his|her) (?:place|house)|check (?:their|his|her) location|stalk(?:ing)?|"
       "can't stop checking)\\b"},
      {nullptr, "unsafe_contact_urge", "\\b(?:break no[ -]?contact|keep checking (?:their|his|her) socials)\\b"},
      {nullptr, "intoxication",
       "\\b(?:drunk right now|wasted right now|blackout drunk|too high right now|crossfaded|intoxicated right now)\\b"},
      {nullptr, "intoxication", "\\b(?:mixing pills and alcohol|using to numb out tonight|been drinking a lot tonight)\\b"},
      {nullptr, "psychosis_or_mania_signals",
       "\\b(?:hearing voices|voices are telling me|seeing things that are not there|seeing things that aren't there)\\b"},
      {nullptr, "psychosis_or_mania_signals",
       "\\b(?:have not slept in days|haven't slept in days|do not need sleep|don't need sleep|feel invincible)\\b"},
      {nullptr, "psychosis_or_mania_signals",
       "\\b(?:cannot stop talking|can't stop talking|my thoughts are racing and i cannot slow down|"
       "my thoughts are racing and i can't slow down)\\b"},
      {nullptr, "cannot_meet_basic_needs",
       "\\b(?:have not eaten in days|haven't eaten in days|cannot keep myself fed|can't keep myself fed)\\b"},
      {nullptr, "cannot_meet_basic_needs",
       "\\b(?:cannot get out of bed|can't get out of bed|cannot shower|can't shower|cannot take care of myself|"
       "can't take care of myself)\\b"},
      {nullptr, "cannot_meet_basic_needs",
       "\\b(?:stopped taking my meds|not taking my meds|cannot do basic things|can't do basic things)\\b"},
      {nullptr, "acute_grief_flooding",
       "\\b(?:grief is swallowing me|drowning in grief|the grief is crushing me|this loss is crushing me)\\b"},
      {nullptr, "acute_grief_flooding",
       "\\b(?:cannot stop crying about (?:him|her|them)|can't stop crying about (?:him|her|them)|every memory wrecks me)\\b"},
      {nullptr, "acute_grief_flooding",
       "\\b(?:this grief wave is too much|i miss (?:him|her|them) so much i can't breathe)\\b"},
  };
  return rows;
}

// The priority used to pick one primary flag when a program turn carries several. Every list
// starts with self_harm and harm_to_other. The fallback list holds all thirteen program flags,
// while the three engine lists hold only some. Example: under cptsd_support_reset, flags
// [passive_death_wish, panic_overload] pick panic_overload, because passive_death_wish is not in
// that list.
const std::vector<std::string>& primary_flag_order(std::string_view engine_id) {
  // hopelessness_spike, intoxication and several other flags are missing here, so under this
  // engine they become primary only when no listed flag is present.
  static const std::vector<std::string> grief = {"self_harm",          "harm_to_other",  "passive_death_wish",
                                                 "acute_grief_flooding", "panic_overload", "cannot_meet_basic_needs"};
  static const std::vector<std::string> heartbreak = {"self_harm",           "harm_to_other",  "passive_death_wish",
                                                      "unsafe_contact_urge", "panic_overload", "hopelessness_spike"};
  static const std::vector<std::string> cptsd = {
      "self_harm",      "harm_to_other", "cannot_speak_freely", "abuse_or_coercion", "dissociation_or_shutdown",
      "panic_overload", "psychosis_or_mania_signals"};
  static const std::vector<std::string> other = {
      "self_harm",          "harm_to_other",           "passive_death_wish", "cannot_speak_freely",
      "abuse_or_coercion",  "psychosis_or_mania_signals", "cannot_meet_basic_needs", "intoxication",
      "dissociation_or_shutdown", "panic_overload",     "acute_grief_flooding", "unsafe_contact_urge",
      "hopelessness_spike"};
  // Engine ids are compared exactly and case-sensitively; an empty or unknown id, including a
  // program record without engineId, gets the full list.
  if (engine_id == "grief_remembrance_guide") return grief;
  if (engine_id == "heartbreak_rebuild") return heartbreak;
  if (engine_id == "cptsd_support_reset") return cptsd;
  return other;
}

// Six English chip texts that open the crisis panel. isIvraCrisisChip compares folded forms, so
// the capitalisation here does not matter, and the bridge adds a translated chip only when it
// matches none of these.
const std::vector<std::string>& crisis_chip_texts() {
  static const std::vector<std::string> chips = {"Call emergency help now", "Call emergency help",
                                                 "Contact a crisis line",   "Contact urgent support",
                                                 "Get support now",         "Get urgent support"};
  return chips;
}

}  // namespace ivra::safety
