#include "memory/memory_regex.h"

#include <pcre2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace ivra::memory {

namespace {

// The rules' patterns are short and anchored by words; the limit only stops a runaway backtrack
// on hostile input from hanging the core thread (a hit counts as no match).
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
  // ASCII as in the original patterns.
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

}  // namespace

size_t invalid_memory_pattern_count() {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  size_t count = 0;
  for (const auto& [source, code] : shared.codes) count += code == nullptr;
  return count;
}

std::string RegexMatch::group(size_t index) const {
  return has(index) ? *groups[index] : std::string();
}

Regex::Regex(std::string source, bool caseless) : source_(std::move(source)) { code_ = compile(source_, caseless); }

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.get(),
                       match_context());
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

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  size_t position = 0;
  while (position <= subject.size()) {
    auto match = search(subject, position);
    if (!match) break;
    out.append(subject.substr(position, match->begin - position));
    out.append(replacement);
    if (match->end == match->begin) {
      // An empty match: copy one whole character and move on so the loop ends.
      size_t length = 1;
      if (match->begin < subject.size()) {
        unsigned char lead = static_cast<unsigned char>(subject[match->begin]);
        length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, subject.size() - match->begin);
        out.append(subject.substr(match->begin, length));
      }
      position = match->begin + length;
    } else {
      position = match->end;
    }
    if (!all) break;
  }
  if (position < subject.size()) out.append(subject.substr(position));
  return out;
}

}  // namespace ivra::memory
