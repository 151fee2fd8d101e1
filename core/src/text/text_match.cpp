#include "text/text_match.h"

#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/text.h"

namespace ivra::text {

namespace {

// Every pattern of the rules is short and anchored by words; the limit only stops a runaway
// backtrack on hostile input from hanging the core thread (a hit counts as no match).
constexpr uint32_t kMatchLimit = 200000;

struct CompiledCache {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, pcre2_code*> codes;
};

CompiledCache& cache() {
  static CompiledCache* instance = new CompiledCache();  // lives for the process, never freed
  return *instance;
}

pcre2_code* compile(const std::string& source, bool caseless) {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  auto found = shared.codes.find({source, caseless});
  if (found != shared.codes.end()) return found->second;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // UTF so that a match never starts inside a character; no UCP, so `\b`, `\s` and `\w` stay
  // ASCII as in JavaScript.
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (caseless ? PCRE2_CASELESS : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags,
                                   &error_code, &error_offset, nullptr);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  shared.codes.emplace(std::make_pair(source, caseless), code);
  return code;
}

struct MatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchContext() { pcre2_set_match_limit(context, kMatchLimit); }
  ~MatchContext() { pcre2_match_context_free(context); }
};

pcre2_match_context* match_context() {
  thread_local MatchContext holder;
  return holder.context;
}

// Runs the pattern once; the match data holds the offsets, or nothing when there is no match.
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
std::pair<int, MatchData> run(void* compiled, std::string_view subject, size_t start) {
  auto* code = static_cast<pcre2_code*>(compiled);
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.get(),
                       match_context());
  return {rc, std::move(data)};
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string fold_for_match(std::string_view text) { return straighten_quotes(to_lower(text)); }

// Blanks are the ASCII white-space characters (tab, line feed, vertical tab, form feed, carriage
// return and space), as "\s" is in the patterns.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

size_t invalid_pattern_count() {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  size_t count = 0;
  for (const auto& [source, code] : shared.codes) count += code == nullptr;
  return count;
}

std::string RegexMatch::group(size_t index) const { return has(index) ? *groups[index] : std::string(); }

Pattern::Pattern(std::string source, bool caseless) : source_(std::move(source)) {
  code_ = compile(source_, caseless);
}

bool Pattern::find(std::string_view subject, size_t start, size_t& match_begin, size_t& match_end) const {
  if (!code_ || start > subject.size()) return false;
  auto [rc, data] = run(code_, subject, start);
  if (rc < 0) return false;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  match_begin = ovector[0];
  match_end = ovector[1];
  return true;
}

bool Pattern::matches(std::string_view subject) const {
  size_t begin = 0, end = 0;
  return find(subject, 0, begin, end);
}

std::optional<RegexMatch> Pattern::search(std::string_view subject, size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  auto [rc, data] = run(code_, subject, start);
  if (rc < 0) return std::nullopt;
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  RegexMatch match;
  match.begin = ovector[0];
  match.end = ovector[1];
  match.groups.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) continue;
    match.groups[i] = std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return match;
}

std::string Pattern::replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  size_t position = 0;
  size_t begin = 0, end = 0;
  while (position <= subject.size() && find(subject, position, begin, end)) {
    out.append(subject.substr(position, begin - position));
    out.append(replacement);
    if (end == begin) {
      // An empty match: copy one whole character and move on so the loop ends.
      size_t length = 1;
      if (begin < subject.size()) {
        unsigned char lead = static_cast<unsigned char>(subject[begin]);
        length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, subject.size() - begin);
        out.append(subject.substr(begin, length));
      }
      position = begin + length;
    } else {
      position = end;
    }
    if (!all) break;
  }
  if (position < subject.size()) out.append(subject.substr(position));
  return out;
}

bool any_matches(const std::vector<Pattern>& patterns, std::string_view subject) {
  for (const auto& pattern : patterns) {
    if (pattern.matches(subject)) return true;
  }
  return false;
}

std::string escape_pattern(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace ivra::text
