// The phrases by which Ivra's questions ask for each evidence item. The words of a requirement's
// label and key are matched as well, so these add the ways a question is put that the label does
// not already carry.
#include <map>
#include <string>
#include <vector>

#include "programs/program_evidence.h"

namespace ivra::programs {

// Looks the key up in a table built once, on the first call, and returns a reference into it, so
// callers get the phrase list without a copy. Keys are compared case-sensitively by std::map, so a
// requirement key must be spelled here exactly as in the step definition. A key that is not listed
// gets no phrases and is matched only through the words of its label and key. Both the table and
// the empty fallback are function-local statics, so the returned reference stays valid for the
// whole run.
const std::vector<std::string>& ivraProgramEvidencePhrases(const std::string& key) {
  // Under C++11 rules this static is initialised once, even if several threads make the first call
  // together. It is built from an initializer list, so a key listed twice would keep only its
  // first entry and lose the later phrases; each key must appear once. Phrases are lower case and
  // may be shared between keys, so one question can count as asking for several requirements:
  // "which emotion" is under both emotionPresent and emotion, "what happened" under situation and
  // hotMoment, and "plan for next time" under reusablePlan and skillPlan. Short entries such as
  // "screens", "triggers" or "too much" match many more questions than long ones.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"trigger", {"making me spiral", "anxiety trigger", "what is making you spiral", "what started the spiral"}},
      {"bodySignals", {"body cue", "body cues", "what you feel in your body", "body is doing", "body response"}},
      {"worstCase", {"worst case"}},
      {"likelyOutcome", {"most likely outcome", "likely outcome"}},
      {"evidenceList",
       {"what evidence", "evidence you already have", "grounds the worry", "real evidence against the critic"}},
      {"controllable", {"can control today", "control today", "what can you control"}},
      {"uncontrollable", {"cannot control", "can't control", "out of your control", "outside your control"}},
      {"calmingAction", {"calming action", "calm action", "one calming step", "one calming action"}},
      {"warningCue", {"warning cue", "warning sign", "early sign", "first sign"}},
      {"reusablePlan", {"plan you can reuse", "reusable plan", "plan for next time"}},
      {"taskName", {"which task", "what task", "task you are avoiding", "the real task"}},
      {"deadline", {"deadline", "due date", "when it is due", "when this is due", "time pressure"}},
      {"startBlocker", {"blocks the start", "what stops you", "what gets in the way of starting"}},
      {"twoMinuteStart", {"2-minute start", "two-minute start", "2 minute start", "first tiny step"}},
      {"firstVisibleCue", {"visible cue", "first cue", "what you will see"}},
      {"enoughForNow", {"enough for now", "good enough", "what counts as done"}},
      {"distractionRule", {"distraction rule", "biggest distraction", "one distraction"}},
      {"environmentChange", {"change to your space", "change your space", "environment change"}},
      {"supportStructure", {"support structure", "body double", "accountability"}},
      {"sprintLength",
       {"sprint length", "short sprint", "focus sprint", "how long the sprint is", "10 minute sprint",
        "20 minute sprint"}},
      {"restartPhrase", {"restart phrase", "phrase to restart", "what you will say to restart"}},
      {"driftPlan", {"when you drift", "if you drift", "when focus slips"}},
      {"supportOption", {"support option", "who could help", "one person or resource"}},
      {"loopTrigger", {"starts the loop", "loop trigger", "what sets it off"}},
      {"intrusiveThought", {"intrusive thought", "the thought that shows up", "sticky thought"}},
      {"ritual", {"ritual", "compulsion", "what do you check", "what you do to feel sure"}},
      {"avoidancePattern", {"what do you avoid", "what you avoid", "avoidance"}},
      {"smallExposure", {"small exposure", "smallest exposure", "tiny exposure", "small step toward the trigger"}},
      {"preventionRule", {"response prevention", "prevention rule", "what you will not do"}},
      {"tooMuchSignal", {"too much", "sign it is too much", "how will you know it is too much"}},
      {"delayWindow", {"how long will you delay", "delay window", "how long you can wait"}},
      {"ritualDelayAction", {"while you delay", "while delaying", "during the delay"}},
      {"replacementAction", {"replacement action", "instead of", "do instead"}},
      {"reboundThought", {"rebound thought", "what came back", "the rebound"}},
      {"nonReassuranceLine", {"without reassurance", "non-reassurance", "line that does not reassure"}},
      {"returnAction", {"how you return", "return to what you were doing", "come back to"}},
      {"reuseCue", {"reuse cue", "when will you reuse", "when to use it"}},
      {"delayPhrase", {"delay phrase", "phrase to delay"}},
      {"bodyStressPattern", {"stress in your body", "stress shows up in your body"}},
      {"mindStressPattern", {"stress in your mind", "stress shows up in your mind", "what your mind does"}},
      {"intensity", {"how strong", "how intense", "rate it", "0 to 10", "out of 10", "intensity"}},
      {"breathingAnchor", {"breathing anchor", "breath anchor", "how you breathe"}},
      {"practiceDuration", {"how many minutes", "how long did you practise", "how long did you practice"}},
      {"bodyShift", {"what shifted", "what changed in your body", "body shift"}},
      {"bodySignalZone", {"where in your body", "where do you feel it", "body zone"}},
      {"emotionPresent", {"which emotion", "what emotion", "emotion is here"}},
      {"situation", {"what happened", "the situation", "where were you"}},
      {"automaticThought", {"automatic thought", "what went through your mind", "exact thought"}},
      {"emotion", {"what did you feel", "how did you feel", "which emotion", "what emotion"}},
      {"distortionLabel", {"thinking trap", "distortion", "which trap"}},
      {"distortionReason", {"why it fits", "why does it fit", "why that label"}},
      {"evidenceFor", {"evidence for", "supports the thought", "points for"}},
      {"evidenceAgainst", {"evidence against", "against the thought", "points against"}},
      {"balancedThought", {"balanced thought", "reframe", "fairer thought"}},
      {"nextAction", {"next action", "one next step", "what will you do next"}},
      {"hotMoment", {"hot moment", "what happened", "the moment"}},
      {"skillLane", {"which skill", "skill lane", "which lane"}},
      {"whyFit", {"why this skill", "why it fits", "why does it fit"}},
      {"scriptLine", {"script", "what will you say", "words you can say"}},
      {"quickAction", {"quick action", "fast stabilizing move", "two-minute action"}},
      {"skillPlan", {"skill plan", "plan for next time"}},
      {"fearedSituation", {"social situation", "feared moment", "what moment do you fear"}},
      {"fearPrediction", {"what do you predict", "what will happen", "prediction"}},
      {"safetyDrop", {"safety behaviour", "safety behavior", "what you could drop"}},
      {"exposureAction", {"what did you do", "what you actually did", "how did the rep go"}},
      {"actualOutcome", {"what actually happened", "actual outcome", "how did it go"}},
      {"learning", {"what did you learn", "what you learned", "lesson"}},
      {"nextExposure", {"next rep", "next exposure", "next small step"}},
      {"supportPerson", {"support person", "who can support you", "one safe person"}},
      {"mindNoise", {"on your mind", "mental noise", "what is looping"}},
      {"bedtimeBarrier", {"keeps you up", "bedtime barrier", "what gets in the way of sleep"}},
      {"windDownRitual", {"wind-down", "wind down", "bedtime ritual"}},
      {"screenBoundary", {"phone boundary", "screen boundary", "screens"}},
      {"fallbackPlan", {"2am", "fallback plan", "if you wake up"}},
      {"criticThought", {"critic", "harsh voice", "what the critic says"}},
      {"triggerList", {"contact triggers", "what makes you want to reach out", "triggers"}},
      {"noContactBoundary", {"no-contact", "no contact", "low-contact", "contact boundary"}},
  };
  // The function returns a reference, so unknown keys need a named static empty list. A temporary
  // vector or a non-static local would be destroyed on return and leave the caller holding a
  // dangling reference.
  static const std::vector<std::string> none;
  // find is used because the table is const. operator[] is not available on a const map, and on a
  // non-const map it would insert an empty entry for every unknown key asked about.
  auto it = table.find(key);
  // An unknown or empty key gives the empty list rather than an error, so callers can loop over
  // the result without checking it first.
  return it == table.end() ? none : it->second;
}

}  // namespace ivra::programs
