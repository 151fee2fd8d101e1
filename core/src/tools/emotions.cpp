/*
 * Turns an emotion mix, a JSON object of name to weight, into coloured and localised bar rows, and
 * blends a new mix into an earlier one. A static name-to-colour table feeds getEmotionColors,
 * which swaps in lightened colours in dark mode. positive_entries reduces every mix to its numeric
 * weights above zero, and both blendEmotionMix and buildEmotionBars work only on those entries.
 * Percentages in both are taken against the sum of the kept weights and rounded half up, so the
 * rounded values need not total exactly 100.
 */
#include "tools/emotions.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "frame/i18n/i18n.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::tools {

namespace {

// Built once, on the first call, as a function-local static. Lookups are case-sensitive, so "joy"
// misses the table and gets the grey default in getEmotionColors.
const std::map<std::string, EmotionColors>& colour_table() {
  static const std::map<std::string, EmotionColors> table = [] {
    std::map<std::string, EmotionColors> colours;
    auto add = [&](std::initializer_list<const char*> names, const char* base, const char* end) {
      for (const char* name : names) colours[name] = {base, end};
    };
    add({"Joy", "Happy", "Happiness", "Excited", "Excitement", "Cheerful"}, "#FFD93D", "#FFE773");
    add({"Sad", "Sadness", "Sorrow", "Despair"}, "#4A90E2", "#72B7F9");
    add({"Anxiety", "Anxious", "Nervous", "Worry", "Worried"}, "#415A77", "#678DAB");
    add({"Anger", "Angry", "Rage", "Irritation", "Irritated", "Resentment"}, "#D7263D", "#F75C5C");
    add({"Fear", "Scared", "Afraid", "Panic", "Terror"}, "#5E548E", "#8A7FC0");
    add({"Frustration", "Frustrated", "Annoyed"}, "#E76F51", "#F4A261");
    add({"Guilt", "Regret", "Remorse"}, "#6D597A", "#9C89B8");
    add({"Shame", "Embarrassment", "Embarrassed", "Humiliation"}, "#B5838D", "#E5989B");
    add({"Grief", "Loss", "Mourning"}, "#3D5A80", "#6C8EBF");
    add({"Loneliness", "Lonely", "Isolation"}, "#5C677D", "#8D99AE");
    add({"Calm", "Peace", "Peaceful", "Relief", "Relaxed", "Contentment", "Content"}, "#52B788", "#95D5B2");
    add({"Hope", "Hopeful", "Optimism"}, "#90BE6D", "#B5E48C");
    add({"Gratitude", "Grateful", "Thankful"}, "#F9C74F", "#FADB7A");
    add({"Love", "Affection", "Tenderness"}, "#FF6B9A", "#FF9EBB");
    add({"Pride", "Proud", "Confidence", "Confident"}, "#F8961E", "#F9B45C");
    add({"Stress", "Stressed", "Overwhelm", "Overwhelmed", "Pressure"}, "#9D4EDD", "#C77DFF");
    add({"Tired", "Exhaustion", "Exhausted", "Fatigue"}, "#6C757D", "#ADB5BD");
    add({"Numbness", "Numb", "Emptiness", "Empty"}, "#8E9AAF", "#CBC0D3");
    add({"Boredom", "Bored"}, "#A5A58D", "#CBCBAF");
    add({"Confusion", "Confused", "Uncertainty"}, "#8D99AE", "#B8C0CC");
    add({"Disgust", "Disgusted"}, "#6A994E", "#A7C957");
    add({"Envy", "Jealousy", "Jealous"}, "#2A9D8F", "#5CC8B8");
    add({"Hurt", "Pain", "Heartbreak"}, "#C9184A", "#FF4D6D");
    add({"Helplessness", "Hopelessness", "Powerless"}, "#495057", "#7B848C");
    add({"Insecurity", "Insecure", "Vulnerability", "Vulnerable"}, "#7B2CBF", "#A663CC");
    add({"Surprise", "Surprised", "Amazement"}, "#00B4D8", "#48CAE4");
    add({"Motivation", "Motivated", "Determination"}, "#F3722C", "#F79D65");
    return colours;
  }();
  return table;
}

// Moves each channel toward 255 as channel + (255 - channel) x amount, rounded half up. For
// example, #4A90E2 with 0.18 gives red 74 + 181 x 0.18 = 106.58, which rounds to 107 (0x6B). Any
// text not shaped like "#RRGGBB" is returned unchanged.
std::string lighten(const std::string& hex, double amount) {
  if (hex.size() != 7 || hex[0] != '#') return hex;
  int rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16);
  char out[8];
  int mixed[3];
  for (int i = 0; i < 3; ++i) mixed[i] = static_cast<int>(text::round_half_up(rgb[i] + (255 - rgb[i]) * amount));
  std::snprintf(out, sizeof(out), "#%02X%02X%02X", mixed[0], mixed[1], mixed[2]);
  return out;
}

// Keeps numeric values above zero, in the JSON object's key order. A non-object, and any zero,
// negative or non-numeric weight, contributes nothing.
std::vector<std::pair<std::string, double>> positive_entries(const Json& map) {
  std::vector<std::pair<std::string, double>> entries;
  if (!map.is_object()) return entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->is_number() && it->get<double>() > 0) entries.emplace_back(it.key(), it->get<double>());
  }
  return entries;
}

}  // namespace

EmotionColors getEmotionColors(const std::string& name, bool darkMode) {
  const auto& table = colour_table();
  auto it = table.find(name);
  EmotionColors colours = it != table.end() ? it->second : EmotionColors{"#cccccc", "#bbbbbb"};
  // Dark mode replaces both colours, the grey default included: the base moves 18% and the
  // gradient end 12% toward white.
  if (darkMode) colours = {lighten(colours.base, 0.18), lighten(colours.gradientEnd, 0.12)};
  return colours;
}

Json blendEmotionMix(const Json& previous, const Json& next) {
  std::map<std::string, double> blended;
  // Each mix adds half its weight, so a name present in only one mix loses ground before
  // renormalising. For example, previous {Joy: 60, Sad: 40} with next {Joy: 100} gives Joy 80 and
  // Sad 20, which over a total of 100 stay 80 and 20.
  for (const auto& [name, weight] : positive_entries(previous)) blended[name] += 0.5 * weight;
  for (const auto& [name, weight] : positive_entries(next)) blended[name] += 0.5 * weight;
  double total = 0;
  for (const auto& [name, weight] : blended) total += weight;
  Json out = Json::object();
  // When neither mix has a positive weight, the result is an empty object, so there is never a
  // division by zero.
  if (total <= 0) return out;
  for (const auto& [name, weight] : blended) out[name] = text::round_half_up(weight / total * 100);
  return out;
}

Json buildEmotionBars(Services& services, const Json& input) {
  Json emotions = input.is_object() ? input.value("emotions", Json::object()) : Json::object();
  bool ascending = input.is_object() && input.value("ascending", false);
  bool expanded = input.is_object() && input.value("expanded", false);
  bool dark = input.is_object() && input.value("darkMode", false);  // a field, not the store key
  auto entries = positive_entries(emotions);
  double total = 0;
  for (const auto& entry : entries) total += entry.second;
  // stable_sort keeps tied weights in key order. The default descending order puts the largest
  // weight first, and that row gets the primary tag.
  std::stable_sort(entries.begin(), entries.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.second < b.second : a.second > b.second;
  });
  Json rows = Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, weight] = entries[i];
    // The raw name is the translation fallback. A lookup that yields anything other than text also
    // falls back to the raw name.
    Json label = i18n::getTranslationObject(services, "emotions.names." + name, name);
    auto colours = getEmotionColors(name, dark);
    Json row = {{"name", name},
                {"label", label.is_string() ? label : Json(name)},
                {"percent", total > 0 ? text::round_half_up(weight / total * 100) : 0},
                {"colorStart", colours.base},
                {"colorEnd", colours.gradientEnd}};
    if (i == 0) row["tag"] = i18n::t(services, "emotions.primary_tag");
    rows.push_back(row);
  }
  // A collapsed list shows at most three rows, and hasMore tells the page that a toggle is needed.
  // For example, five rows collapsed give visibleCount 3 and hasMore true.
  size_t visible = expanded ? rows.size() : std::min<size_t>(3, rows.size());
  return {{"rows", rows}, {"visibleCount", visible}, {"hasMore", rows.size() > visible}};
}

}  // namespace ivra::tools
