/*
 * Holds the fixed routing tables of the conversation topics: the topic catalogue, alias keys,
 * title rules, structured topic rows and the CBT stage order. It also holds pattern lists for
 * direct help, strong and soft CBT cues and grief lanes, plus mixed-grief lines and several key
 * lists. Each accessor builds its table in a function-local static on the first call and returns a
 * reference to it, so the data lives for the whole process. Patterns are regular-expression
 * sources; the backslashes are doubled in the C++ literals so that the engine sees \b and similar
 * escapes.
 */
#include "conversation/topic_tables.h"

namespace ivra::conversation::tables {

// Twenty-four topic keys; the second field is true only for the five heartbreak_ stage keys.
const std::vector<CatalogueTopic>& catalogue() {
  static const std::vector<CatalogueTopic> table = {
      {"mood", false},          {"stress", false},
      {"anxiety", false},       {"ocd", false},
      {"cbt", false},           {"dbt", false},
      {"act", false},           {"motivation", false},
      {"relationships", false}, {"heartbreak", false},
      {"heartbreak_acute", true},       {"heartbreak_stabilizing", true},
      {"heartbreak_rebuilding", true},  {"heartbreak_growth", true},
      {"heartbreak_healing", true},     {"self_worth", false},
      {"grief", false},         {"gratitude", false},
      {"venting", false},       {"urge_surfing", false},
      {"general", false},       {"sleep", false},
      {"school_stress", false}, {"focus", false},
  };
  return table;
}

const std::vector<Alias>& aliases() {
  // Each row maps another spelling or key onto a catalogue key. British spellings, singular and
  // plural forms and run-together words share a target, so "cant_focus" and "cannot_focus" both
  // give "focus".
  static const std::vector<Alias> table = {
      {"grief_remembrance", "grief"},
      {"remembrance", "grief"},
      {"grief_and_remembrance", "grief"},
      {"relationship", "relationships"},
      {"breakup", "heartbreak"},
      {"breakups", "heartbreak"},
      {"heartbreak_recovery", "heartbreak_rebuilding"},
      {"breakup_recovery", "heartbreak_rebuilding"},
      {"healing_moving_forward", "heartbreak_growth"},
      {"heartbreak_healing", "heartbreak_growth"},
      {"heartbreak_recovery_growth", "heartbreak_growth"},
      {"heartbreak_stabilising", "heartbreak_stabilizing"},
      {"cognitive_behavioral_therapy", "cbt"},
      {"cognitive_behavioural_therapy", "cbt"},
      {"dialectical_behavior_therapy", "dbt"},
      {"dialectical_behavioural_therapy", "dbt"},
      {"acceptance_commitment_therapy", "act"},
      {"acceptance_and_commitment_therapy", "act"},
      {"selfworth", "self_worth"},
      {"self_worth_help", "self_worth"},
      {"motivation_slump", "motivation"},
      {"school", "school_stress"},
      {"academic_stress", "school_stress"},
      {"assignment_stress", "school_stress"},
      {"exam_stress", "school_stress"},
      {"test_stress", "school_stress"},
      {"deadline_stress", "school_stress"},
      {"adhd", "focus"},
      {"focus_block", "focus"},
      {"cannot_focus", "focus"},
      {"cant_focus", "focus"},
      {"unfocused", "focus"},
      {"ocd_loops", "ocd"},
      {"ocd_loop", "ocd"},
      {"checking_loops", "ocd"},
      {"checking_loop", "ocd"},
      {"intrusive_thoughts", "ocd"},
      {"intrusive_thought", "ocd"},
      {"compulsions", "ocd"},
      {"compulsion", "ocd"},
      {"reassurance_seeking", "ocd"},
      {"reassurance_loop", "ocd"},
      {"erp", "ocd"},
  };
  return table;
}

// Short words that occur inside unrelated words ("example", "event", "interest", "react") are
// matched as whole words, with their plain inflections, so those titles do not misroute.
const std::vector<TitleRule>& title_rules() {
  // Shared second pattern of the four heartbreak stage rows, which pairs each stage word with a
  // heartbreak or breakup mention.
  static const char* kHeart = "heart|breakup|break up";
  // Each row holds a catalogue key, a readable reason and its patterns, and the stage-specific
  // heartbreak rows come before the plain heartbreak row. A pattern without \b can also match
  // inside a longer word, so "stress" also matches within "distress", while
  // "\brest(?:s|ing|ful)?\b" matches "restful" but not "restless".
  static const std::vector<TitleRule> table = {
      {"grief", "title mentions grief or remembrance", {"grief|remembrance"}},
      {"heartbreak_acute", "title mentions acute heartbreak or breakup", {"acute", kHeart}},
      {"heartbreak_stabilizing", "title mentions stabilizing heartbreak or breakup", {"stabilizing|stabilising", kHeart}},
      {"heartbreak_rebuilding", "title mentions rebuilding heartbreak or breakup", {"rebuilding", kHeart}},
      {"heartbreak_growth", "title mentions healing, growth, or moving forward after heartbreak",
       {"healing|growth|moving forward", kHeart}},
      {"heartbreak", "title mentions heartbreak or breakup", {"heartbreak|breakup|break up"}},
      {"relationships", "title mentions relationship", {"relationship"}},
      {"self_worth", "title mentions self-worth", {"self-worth|self worth"}},
      {"motivation", "title mentions motivation", {"motivation"}},
      {"school_stress", "title mentions school, academic, exam, assignment, or deadline stress",
       {"school|academic|\\bexams?\\b|assignment|deadline|presentation"}},
      {"focus", "title mentions focus, ADHD, procrastination, or distraction", {"focus|adhd|procrastination|distract"}},
      {"ocd", "title mentions OCD, checking, reassurance, intrusive thoughts, or ERP",
       {"ocd|checking|reassurance|intrusive|\\berp\\b"}},
      {"cbt", "title mentions CBT or cognitive behavioral therapy", {"cbt|cognitive behavioral|cognitive behaviour"}},
      {"dbt", "title mentions DBT or dialectical behavior therapy", {"dbt|dialectical behavior|dialectical behaviour"}},
      {"act", "title mentions ACT or acceptance and commitment therapy", {"\\bact\\b|acceptance and commitment"}},
      {"anxiety", "title mentions anxiety", {"anxiety"}},
      {"stress", "title mentions stress", {"stress"}},
      {"mood", "title mentions mood", {"mood"}},
      {"gratitude", "title mentions gratitude", {"gratitude"}},
      {"venting", "title mentions vent", {"\\bvent(?:s|ing|ed)?\\b"}},
      {"sleep", "title mentions sleep or rest", {"sleep|\\brest(?:s|ing|ful)?\\b"}},
  };
  return table;
}

// Rows of four keys for topics with a structured flow. The third entry is nullptr for cbt, and
// school_stress and focus share their third and fourth entries with motivation.
const std::vector<StructuredRow>& structured_topics() {
  static const std::vector<StructuredRow> table = {
      {"stress", "overthinking_breaker", "overthinking_breaker", "overthinking"},
      {"anxiety", "anxiety_reset", "anxiety_reset", "anxiety"},
      {"cbt", "cbt_tools", nullptr, "cbt"},
      {"dbt", "dbt_regulation_reset", "dbt_regulation_reset", "dbt"},
      {"act", "act_flexibility_reset", "act_flexibility_reset", "act"},
      {"motivation", "activation_sprint", "activation_sprint", "motivation"},
      {"school_stress", "school_stress_reset", "activation_sprint", "motivation"},
      {"focus", "focus_reset", "activation_sprint", "motivation"},
      {"relationships", "conflict_repair", "conflict_repair", "conflictRepair"},
      {"self_worth", "inner_critic_reset", "inner_critic_reset", "selfWorth"},
      {"sleep", "night_winddown_reset", "night_winddown_reset", "sleep"},
  };
  return table;
}

// A stage's position in this list is its order, running from "agenda" to "complete".
const std::vector<const char*>& cbt_stage_order() {
  static const std::vector<const char*> order = {"agenda", "capture", "distortions", "evidence",
                                                 "reframe", "experiment", "commit", "complete"};
  return order;
}

// "\brole[ -]?play\b" accepts "roleplay", "role play" and "role-play". "\bword(?:ing)?\b" accepts
// "word" and "wording" but not "words", since no word boundary follows "word" there.
const std::vector<const char*>& direct_help_patterns() {
  static const std::vector<const char*> patterns = {
      "\\bgrammar\\b",      "\\benglish\\b",     "\\bsmall talk\\b",  "\\brole[ -]?play\\b",
      "\\bpractice\\b",     "\\bscripts?\\b",    "\\bexamples?\\b",   "\\bwhat do i say\\b",
      "\\bhow do i say\\b", "\\bword(?:ing)?\\b", "\\brewrite\\b",    "\\btranslate\\b",
  };
  return patterns;
}

// "\bruminat(?:e|ing|ion)\b" covers "ruminate", "ruminating" and "rumination" but not "ruminated".
// "\breassurance[- ]?seeking\b" accepts the joined, spaced and hyphenated forms.
const std::vector<const char*>& cbt_strong_patterns() {
  static const std::vector<const char*> patterns = {
      "\\bautomatic thoughts?\\b",
      "\\bcognitive distortions?\\b",
      "\\bnegative thoughts?\\b",
      "\\breframe\\b",
      "\\boverthinking\\b",
      "\\bruminat(?:e|ing|ion)\\b",
      "\\bintrusive thoughts?\\b",
      "\\bocd\\b",
      "\\bcompulsions?\\b",
      "\\breassurance[- ]?seeking\\b",
      "\\bchecking loops?\\b",
      "\\bpanic(?:king)?\\b",
      "\\banxious|anxiety\\b",
      "\\bdepress(?:ed|ion)\\b",
      "\\bmental health\\b",
  };
  return patterns;
}

// "\bworr(?:y|ied|ying)\b" covers "worry", "worried" and "worrying". "\bself[-
// ]?(?:worth|esteem)\b" accepts "selfworth", "self worth" and "self-esteem" alike.
const std::vector<const char*>& cbt_soft_patterns() {
  static const std::vector<const char*> patterns = {
      "\\bstress(?:ed)?\\b",
      "\\boverwhelm(?:ed|ing)?\\b",
      "\\bworr(?:y|ied|ying)\\b",
      "\\bself[- ]?(?:worth|esteem)\\b",
      "\\bworthless\\b",
      "\\bhopeless\\b",
      "\\bshame|ashamed\\b",
      "\\bguilt|guilty\\b",
      "\\btrigger(?:ed)?\\b",
      "\\bspiral(?:ing)?\\b",
      "\\bfeelings?\\b",
      "\\bemotion(?:s|al)?\\b",
      "\\btherapy\\b",
  };
  return patterns;
}

// Readable descriptions of the routing rules, kept as plain text beside the pattern lists they
// name; they are not patterns.
const std::vector<const char*>& adaptive_routing_rules() {
  static const std::vector<const char*> rules = {
      "stays general when direct-help patterns like scripts, roleplay, wording, or translation are present",
      "uplifts to cbt when any strong CBT pattern is present",
      "uplifts to cbt when at least two soft CBT patterns are present",
  };
  return rules;
}

// Each lane holds a name, a weight, cue patterns and guidance lines. acute_wave has the highest
// weight (1.35), then guilt_regret_unsaid (1.25), and the other two have 1.0. "\b(?:cannot|can't)
// breathe\b" shows how both negated forms share one pattern.
const std::vector<GriefLane>& grief_lanes() {
  static const std::vector<GriefLane> lanes = {
      {"remembering",
       1.0,
       {"\\bmiss(?:ing)? (?:them|him|her)\\b", "\\bmemor(?:y|ies)\\b", "\\bremember(?:ing)?\\b",
        "\\bstor(?:y|ies)\\b", "\\bphotos?\\b", "\\banniversary\\b|\\bbirthday\\b", "\\blegacy\\b",
        "\\bwhat (?:were|was) (?:they|he|she) like\\b", "\\btalk about (?:them|him|her)\\b",
        "\\btheir (?:laugh|voice|smile)\\b", "\\bi want to tell you about (?:them|him|her)\\b"},
       {"Grief lane: remembering.", "Focus on the person, memory, relationship, and legacy, not just symptom relief.",
        "Invite one memory, detail, ritual, or meaning thread when helpful.",
        "Keep the bond alive in language naturally, without pretending closure is the goal.",
        "Avoid rushing into coping tips unless the user clearly wants them."}},
      {"acute_wave",
       1.35,
       {"\\bunbearable\\b", "\\btoo much right now\\b", "\\b(?:cannot|can't) breathe\\b", "\\bfalling apart\\b",
        "\\bshattered\\b", "\\bdrowning\\b", "\\bbreaking down\\b", "\\bthis wave\\b",
        "\\bi (?:cannot|can't) do this\\b", "\\bfeels impossible\\b", "\\braw\\b", "\\bpanic(?:king)?\\b",
        "\\bspiral(?:ing)?\\b", "\\b(?:cannot|can't) stop crying\\b"},
       {"Grief lane: acute_wave.", "The user is likely flooded right now.",
        "Prioritize stabilization, containment, and the next 10 to 30 minutes.",
        "Do not jump into meaning-making too early, and keep the reply especially low-load.",
        "Use one grounding move or one small survival step instead of a reflective paragraph."}},
      {"guilt_regret_unsaid",
       1.25,
       {"\\bif only\\b", "\\bi should have\\b", "\\bi should've\\b", "\\bi wish i had\\b", "\\bi never said\\b",
        "\\bi (?:didn't|did not) say\\b", "\\blast words?\\b", "\\bguilt(?:y)?\\b", "\\bregret\\b", "\\bsorry\\b",
        "\\bfailed (?:them|him|her)\\b", "\\bunfinished\\b", "\\bmy fault\\b", "\\bi let (?:them|him|her) down\\b",
        "\\bthings i never got to say\\b"},
       {"Grief lane: guilt_regret_unsaid.", "Focus on guilt, regret, unfinished words, or harsh self-blame.",
        "Separate love from blame when possible, soften the self-attack, and offer one compassionate truth or one "
        "unsent-letter move.",
        "Do not argue the user out of their grief, and do not rush to reassure in a way that feels dismissive."}},
      {"living_forward",
       1.0,
       {"\\bhow do i keep going\\b", "\\bmove forward\\b", "\\bcarry this\\b", "\\bdaily life\\b", "\\broutine\\b",
        "\\bhow do i live\\b", "\\bwithout (?:them|him|her)\\b", "\\bwork\\b", "\\bkids?\\b", "\\bfuture\\b",
        "\\brebuild\\b", "\\bget through (?:the day|today|this week)\\b", "\\bpractical\\b", "\\btomorrow\\b",
        "\\bshow up\\b"},
       {"Grief lane: living_forward.", "Focus on carrying grief into daily life without erasing the bond.",
        "Support one practical life step, gentle routine, or continuing-bond ritual for today, not forever.",
        "Help with functioning while protecting connection, do not use \"move on\" language."}},
  };
  return lanes;
}

// Each key joins two lane names with "+", and in every row the two names are in ascending byte
// order, such as "acute_wave" before "remembering". A key built from the two sorted names
// therefore finds its row.
const std::vector<GriefPairLine>& grief_pair_lines() {
  static const std::vector<GriefPairLine> lines = {
      {"acute_wave+guilt_regret_unsaid",
       "Mixed grief state: acute overwhelm plus guilt/regret. Stabilize first, then gently acknowledge the regret "
       "layer without trying to resolve it too fast."},
      {"acute_wave+remembering",
       "Mixed grief state: intense pain plus active remembering. Ground the user first, then make room for the "
       "memory if they still want to stay with it."},
      {"guilt_regret_unsaid+remembering",
       "Mixed grief state: memory and regret are intertwined. Hold the memory with care, then name the unfinished "
       "or self-blaming layer softly."},
      {"living_forward+remembering",
       "Mixed grief state: remembrance plus trying to keep living. Support a continuing-bond ritual and one "
       "practical step for today."},
      {"guilt_regret_unsaid+living_forward",
       "Mixed grief state: regret plus pressure to keep going. Do not force productivity before acknowledging the "
       "guilt layer."},
  };
  return lines;
}

// Twelve of the catalogue keys, in the order given here.
const std::vector<const char*>& start_text_keys() {
  static const std::vector<const char*> keys = {"anxiety",    "stress",        "cbt",   "dbt",
                                                "act",        "relationships", "self_worth",
                                                "motivation", "school_stress", "focus", "ocd", "sleep"};
  return keys;
}
// Holds the same three keys as activation_copy_keys, in the same order.
const std::vector<const char*>& voice_fallback_keys() {
  static const std::vector<const char*> keys = {"school_stress", "focus", "ocd"};
  return keys;
}
const std::vector<const char*>& activation_copy_keys() {
  static const std::vector<const char*> keys = {"school_stress", "focus", "ocd"};
  return keys;
}
// Ten keys: the set of start_text_keys without stress and ocd, in a different order.
const std::vector<const char*>& method_label_keys() {
  static const std::vector<const char*> keys = {"cbt",           "self_worth", "anxiety", "relationships",
                                                "motivation",    "school_stress", "focus", "sleep",
                                                "dbt",           "act"};
  return keys;
}
// Five keys, all of them catalogue keys and all of them also in start_text_keys.
const std::vector<const char*>& picker_front() {
  static const std::vector<const char*> keys = {"stress", "school_stress", "focus", "anxiety", "ocd"};
  return keys;
}

}  // namespace ivra::conversation::tables
