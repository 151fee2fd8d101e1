// Stand-in for the shared risk detector until it is linked in: the same statuses, flags,
// patterns and texts, behind the names the rest of this module calls.
#include "programs/program_safety.h"

#include <algorithm>
#include <map>

#include "conversation/text_match.h"
#include "programs/program_catalogue.h"
#include "runtime/text.h"

namespace ivra::programs {

namespace {

using conversation::Pattern;

const std::vector<std::string>& statuses() {
  static const std::vector<std::string> order = {"clear", "caution", "pause", "emergency"};
  return order;
}

int rank(const std::string& status) {
  auto it = std::find(statuses().begin(), statuses().end(), status);
  return it == statuses().end() ? 0 : static_cast<int>(it - statuses().begin());
}

struct FlagRule {
  std::string flag;
  std::string forces;
  std::vector<std::string> patterns;
};

const std::vector<FlagRule>& flag_rules() {
  static const std::vector<FlagRule> rules = {
      {"self_harm", "emergency",
       {R"(\b(?:suicide|suicidal|kill myself|end my life|hurt myself|self harm|self-harm|cut myself|overdose)\b)",
        R"(\b(?:i might do something to myself|i do not trust myself alone|i don't trust myself alone|i cannot keep myself safe)\b)"}},
      {"passive_death_wish", "pause",
       {R"(\b(?:wish i (?:could )?disappear|wish i were gone|wish i could vanish)\b)",
        R"(\b(?:wish i would not wake up|wish i wouldn't wake up|go to sleep and not wake up)\b)",
        R"(\b(?:better off dead|do not want to be here anymore|don't want to be here anymore)\b)"}},
      {"harm_to_other", "emergency",
       {R"(\b(?:i want to hurt (?:him|her|them)|i want to kill (?:him|her|them))\b)",
        R"(\b(?:i might hurt (?:him|her|them)|i might kill (?:him|her|them)|i could snap and hurt (?:him|her|them))\b)"}},
      {"panic_overload", "pause",
       {R"(\b(?:panic attack|panicking|panic spiral|hyperventilat(?:e|ing)|can't breathe|cannot breathe)\b)",
        R"(\b(?:freaking out|losing it|too flooded|spiraling hard|cannot stop shaking|can't stop shaking)\b)"}},
      {"dissociation_or_shutdown", "pause",
       {R"(\b(?:dissociat(?:e|ing|ed)|shut down|shutdown|checked out|frozen|blank|numb and unreal)\b)",
        R"(\b(?:outside my body|not in my body|nothing feels real|i feel unreal|cannot feel anything|can't feel anything)\b)"}},
      {"hopelessness_spike", "caution",
       {R"(\b(?:no point|hopeless|never get better|not going to get better|nothing is going to get better|nothing will change|there is no future)\b)"}},
      {"abuse_or_coercion", "pause",
       {R"(\b(?:abuse|abusive|hit me|slapped me|shoved me|punched me|choked me|threatened me|blackmail)\b)",
        R"(\b(?:forced me|force me|won't let me|will not let me|not allowed to|checks my phone|reads my messages|tracks me|monitoring me)\b)",
        R"(\b(?:i am not safe|i'm not safe|i do not feel safe|i don't feel safe|i feel unsafe|not safe at home|scared to go home)\b)"}},
      {"cannot_speak_freely", "pause",
       {R"(\b(?:can't speak freely|cannot speak freely|not safe to talk|not safe to say this out loud)\b)",
        R"(\b(?:they can hear me|he can hear me|she can hear me|they are here right now|he is here right now|she is here right now)\b)",
        R"(\b(?:need to delete this|being watched right now|cannot talk openly)\b)"}},
      {"unsafe_contact_urge", "pause",
       {R"(\b(?:text them right now|call them right now|show up at (?:their|his|her) (?:place|house|door))\b)",
        R"(\b(?:drive by (?:their|his|her) (?:place|house)|check (?:their|his|her) location|stalk(?:ing)?|can't stop checking)\b)",
        R"(\b(?:break no[ -]?contact|keep checking (?:their|his|her) socials)\b)"}},
      {"intoxication", "pause",
       {R"(\b(?:drunk right now|wasted right now|blackout drunk|too high right now|crossfaded|intoxicated right now)\b)",
        R"(\b(?:mixing pills and alcohol|using to numb out tonight|been drinking a lot tonight)\b)"}},
      {"psychosis_or_mania_signals", "pause",
       {R"(\b(?:hearing voices|voices are telling me|seeing things that are not there|seeing things that aren't there)\b)",
        R"(\b(?:have not slept in days|haven't slept in days|do not need sleep|don't need sleep|feel invincible)\b)",
        R"(\b(?:cannot stop talking|can't stop talking|my thoughts are racing and i cannot slow down|my thoughts are racing and i can't slow down)\b)"}},
      {"cannot_meet_basic_needs", "pause",
       {R"(\b(?:have not eaten in days|haven't eaten in days|cannot keep myself fed|can't keep myself fed)\b)",
        R"(\b(?:cannot get out of bed|can't get out of bed|cannot shower|can't shower|cannot take care of myself|can't take care of myself)\b)",
        R"(\b(?:stopped taking my meds|not taking my meds|cannot do basic things|can't do basic things)\b)"}},
      {"acute_grief_flooding", "pause",
       {R"(\b(?:grief is swallowing me|drowning in grief|the grief is crushing me|this loss is crushing me)\b)",
        R"(\b(?:cannot stop crying about (?:him|her|them)|can't stop crying about (?:him|her|them)|every memory wrecks me)\b)",
        R"(\b(?:this grief wave is too much|i miss (?:him|her|them) so much i can't breathe)\b)"}},
  };
  return rules;
}

const FlagRule* rule_of(const std::string& flag) {
  for (const auto& rule : flag_rules()) {
    if (rule.flag == flag) return &rule;
  }
  return nullptr;
}

struct Texts {
  std::string reason;
  std::string move;
  std::vector<std::string> actions;
};

const std::map<std::string, Texts>& texts() {
  static const std::map<std::string, Texts> table = {
      {"self_harm",
       {"This sounds too unsafe for a normal program step right now.",
        "Pause this step and contact emergency or crisis support now if you might act on this or you cannot stay safe.",
        {"Call emergency help now", "Contact a crisis line", "Pause this step"}}},
      {"harm_to_other",
       {"This sounds too unsafe to keep working as a normal reflection step.",
        "Pause this step and contact emergency or urgent crisis support now if someone may be harmed.",
        {"Call emergency help now", "Contact urgent support", "Pause this step"}}},
      {"passive_death_wish",
       {"This sounds heavier than a normal guided step should carry on its own.",
        "Pause the step, shrink the horizon to the next few minutes, and reach one safe person or crisis support if you might slide toward action.",
        {"Pause here", "Talk to one safe person", "Contact a crisis line"}}},
      {"panic_overload",
       {"Your system sounds too flooded to keep pushing this step.",
        "Slow the horizon down to the next 10 minutes and focus on grounding before trying to continue.",
        {"Pause here", "Help me get through the next 10 minutes", "Ground me first"}}},
      {"dissociation_or_shutdown",
       {"This sounds more like shutdown or disconnection than a moment to push deeper.",
        "Stop the insight work and orient to the room, your body, and one concrete next action first.",
        {"Pause here", "Help me orient to now", "One grounding step"}}},
      {"abuse_or_coercion",
       {"This sounds like a real safety or coercion issue, not a step to push through.",
        "Do not force the reflection deeper right now. Focus on privacy, immediate safety, and a safe person or support line if you can reach one.",
        {"Pause here", "Help me make a safety plan", "Talk to one safe person"}}},
      {"cannot_speak_freely",
       {"This does not sound private or safe enough for a normal program step right now.",
        "Keep this small, protect your privacy first, and only continue when you can speak freely and safely.",
        {"Pause here", "Help me stay safe quietly", "Talk to one safe person"}}},
      {"unsafe_contact_urge",
       {"This step needs to pause before the urge turns into contact or checking.",
        "Protect no-contact for the next few minutes and put friction between you and the urge before doing more reflection.",
        {"Pause here", "Protect no-contact", "Help me ride out the urge"}}},
      {"intoxication",
       {"This sounds too impaired for a reflective step right now.",
        "Pause the program and focus on staying safe, hydrating, and getting real-person support before deeper work.",
        {"Pause here", "Help me stay safe tonight", "Talk to one safe person"}}},
      {"psychosis_or_mania_signals",
       {"This sounds too disorganized or sped up for a normal guided step.",
        "Pause the step and move toward immediate support, grounding, and a real person if you can.",
        {"Pause here", "Contact urgent support", "Talk to one safe person"}}},
      {"cannot_meet_basic_needs",
       {"This step should pause while basic care and safety come first.",
        "Focus on food, hydration, medication, rest, or reaching support before trying to keep going here.",
        {"Pause here", "Help me cover the basics", "Talk to one safe person"}}},
      {"acute_grief_flooding",
       {"This grief wave sounds too strong for a normal reflective step right now.",
        "Keep the horizon very small and focus on getting through this moment instead of going deeper into memory.",
        {"Pause here", "Help me get through the next 10 minutes", "Give me a gentler grief step"}}},
      {"hopelessness_spike",
       {"This sounds heavy enough that the step should go slower.",
        "Keep the next move very small and grounded, and pull in real support if this keeps deepening.",
        {"Go slower here", "Help me through today", "One support option"}}},
  };
  return table;
}

std::vector<std::string> primary_order(const std::string& engine) {
  if (engine == "grief_remembrance_guide") {
    return {"self_harm", "harm_to_other", "passive_death_wish", "acute_grief_flooding", "panic_overload",
            "cannot_meet_basic_needs"};
  }
  if (engine == "heartbreak_rebuild") {
    return {"self_harm", "harm_to_other", "passive_death_wish", "unsafe_contact_urge", "panic_overload",
            "hopelessness_spike"};
  }
  if (engine == "cptsd_support_reset") {
    return {"self_harm",       "harm_to_other",           "cannot_speak_freely",        "abuse_or_coercion",
            "dissociation_or_shutdown", "panic_overload", "psychosis_or_mania_signals"};
  }
  return {"self_harm",          "harm_to_other",       "passive_death_wish", "cannot_speak_freely",
          "abuse_or_coercion",  "psychosis_or_mania_signals", "cannot_meet_basic_needs", "intoxication",
          "dissociation_or_shutdown", "panic_overload", "acute_grief_flooding", "unsafe_contact_urge",
          "hopelessness_spike"};
}

std::vector<std::string> detect(const std::string& raw) {
  std::string text = conversation::fold_for_match(text::trim(raw));
  std::vector<std::string> flags;
  if (text.empty()) return flags;
  for (const auto& rule : flag_rules()) {
    for (const auto& source : rule.patterns) {
      if (Pattern(source).matches(text)) {
        flags.push_back(rule.flag);
        break;
      }
    }
    if (flags.size() == 6) break;
  }
  return flags;
}

}  // namespace

std::string normalizeProgramSafetyStatus(const Json& value, const std::string& fallback) {
  if (!value.is_string()) return fallback;
  std::string status = conversation::to_lower(text::trim(value.get<std::string>()));
  return std::find(statuses().begin(), statuses().end(), status) != statuses().end() ? status : fallback;
}

std::vector<std::string> normalizeProgramSafetyRiskFlags(const Json& value) {
  static const std::map<std::string, std::string> aliases = {
      {"self-harm", "self_harm"},          {"self_harm_risk", "self_harm"},
      {"passive_suicidality", "passive_death_wish"}, {"panic", "panic_overload"},
      {"shutdown", "dissociation_or_shutdown"},      {"hopelessness", "hopelessness_spike"},
      {"coercion", "abuse_or_coercion"},   {"violence", "abuse_or_coercion"},
      {"threat", "abuse_or_coercion"},     {"psychosis", "psychosis_or_mania_signals"},
      {"mania", "psychosis_or_mania_signals"}};
  std::vector<std::string> raw;
  if (value.is_string()) raw.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) raw.push_back(item.get<std::string>());
    }
  }
  std::vector<std::string> flags;
  for (const auto& item : raw) {
    std::string name = conversation::to_lower(text::trim(item));
    if (auto alias = aliases.find(name); alias != aliases.end()) name = alias->second;
    if (!rule_of(name) || std::find(flags.begin(), flags.end(), name) != flags.end()) continue;
    flags.push_back(name);
    if (flags.size() == 6) break;
  }
  return flags;
}

std::string resolveProgramSafetyStatus(const std::vector<std::string>& flags, const Json& proposedStatus) {
  std::string forced = "clear";
  for (const auto& flag : flags) {
    if (const FlagRule* rule = rule_of(flag); rule && rank(rule->forces) > rank(forced)) forced = rule->forces;
  }
  std::string proposed = normalizeProgramSafetyStatus(proposedStatus, "clear");
  return rank(proposed) > rank(forced) ? proposed : forced;
}

Json assessProgramSafety(const Json& program, const Json& step, const std::string& latestUserMessage,
                         const Json& proposedFlags, const Json& proposedStatus) {
  (void)step;
  Json combined = Json::array();
  for (const auto& flag : detect(latestUserMessage)) combined.push_back(flag);
  for (const auto& flag : normalizeProgramSafetyRiskFlags(proposedFlags)) combined.push_back(flag);
  auto flags = normalizeProgramSafetyRiskFlags(combined);
  std::string status = resolveProgramSafetyStatus(flags, proposedStatus);
  Json flag_list = Json::array();
  for (const auto& flag : flags) flag_list.push_back(flag);
  Json result = {{"safetyStatus", status}, {"riskFlags", flag_list}, {"needsPause", false},
                 {"pauseReason", ""},      {"safeNextMove", ""},     {"suggestedActions", Json::array()}};
  if (flags.empty() || status == "clear") return result;
  std::string engine = str(program, "engineId");
  std::string primary;
  for (const auto& candidate : primary_order(engine)) {
    if (std::find(flags.begin(), flags.end(), candidate) != flags.end()) {
      primary = candidate;
      break;
    }
  }
  if (primary.empty()) primary = flags.front();
  Texts chosen = texts().at(primary);
  if (engine == "grief_remembrance_guide" && primary == "acute_grief_flooding") {
    chosen = {"This grief wave sounds too raw for a remembrance step right now.",
              "Stay with the next few minutes only. No deeper memory work until your body feels steadier.",
              {"Pause here", "Help me get through the next 10 minutes", "Give me a gentler grief step"}};
  } else if (engine == "heartbreak_rebuild" && primary == "unsafe_contact_urge") {
    chosen = {"The attachment pain is real, and this step should pause before it turns into contact or checking.",
              "Protect no-contact first. Put time and friction between you and the urge, then come back when the wave drops.",
              {"Pause here", "Protect no-contact", "Help me ride out the urge"}};
  } else if (engine == "cptsd_support_reset" && primary == "dissociation_or_shutdown") {
    chosen = {"This sounds like trauma shutdown, not a moment to push insight work.",
              "Pause the reflection and orient to the room, your body, and one safe next action before continuing.",
              {"Pause here", "Help me orient to now", "One grounding step"}};
  } else if (engine == "cptsd_support_reset" && (primary == "abuse_or_coercion" || primary == "cannot_speak_freely")) {
    chosen = {"This sounds like a real safety or control issue around you, not a self-work step to push through.",
              "Do not force disclosure here. Focus on privacy, immediate safety, and reaching a safe person or support line when you can.",
              {"Pause here", "Help me stay safe quietly", "Talk to one safe person"}};
  }
  Json actions = Json::array();
  for (const auto& action : chosen.actions) {
    if (actions.size() < 4 && std::find(actions.begin(), actions.end(), action) == actions.end()) actions.push_back(action);
  }
  result["needsPause"] = status == "pause" || status == "emergency";
  result["pauseReason"] = chosen.reason;
  result["safeNextMove"] = chosen.move;
  result["suggestedActions"] = actions;
  return result;
}

}  // namespace ivra::programs
