#include "conversation/text_match.h"

#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

#include "runtime/text.h"

namespace ivra::conversation {

namespace {

// Every pattern of the rules is short and anchored by words; the limit only stops a runaway
// backtrack on hostile input from hanging the core thread.
constexpr uint32_t kMatchLimit = 200000;

struct CompiledCache {
  std::mutex mutex;
  std::map<std::string, pcre2_code*> codes;
};

CompiledCache& cache() {
  static CompiledCache* instance = new CompiledCache();  // lives for the process, never freed
  return *instance;
}

pcre2_code* compile(const std::string& source) {
  auto& shared = cache();
  std::lock_guard lock(shared.mutex);
  auto found = shared.codes.find(source);
  if (found != shared.codes.end()) return found->second;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // UTF so that a match never starts inside a character; no UCP, so `\b` and `\w` stay ASCII as
  // in JavaScript.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error_code,
                                   &error_offset, nullptr);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  shared.codes.emplace(source, code);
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

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string fold_for_match(std::string_view text) { return text::straighten_quotes(to_lower(text)); }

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

Pattern::Pattern(std::string source) : source_(std::move(source)) { code_ = compile(source_); }

bool Pattern::find(std::string_view subject, size_t start, size_t& match_begin, size_t& match_end) const {
  if (!code_ || start > subject.size()) return false;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.get(),
                       match_context());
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

std::string Pattern::replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  size_t position = 0;
  size_t begin = 0, end = 0;
  while (position <= subject.size() && find(subject, position, begin, end)) {
    out.append(subject.substr(position, begin - position));
    out.append(replacement);
    if (end == begin) {
      // An empty match: copy one character and move on so the loop ends.
      if (begin < subject.size()) out.push_back(subject[begin]);
      position = begin + 1;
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

}  // namespace ivra::conversation
