#pragma once

#include <memory>
#include <string>
#include <utility>

#include "frame/store/kv_store.h"
#include "runtime/status.h"

namespace ivra {

// What was last made from one stored text (a parsed and normalised record), reused while the text
// read from the store is the same text. Comparing the text itself, not a change counter, keeps it
// right whoever wrote the key (another window, another process, a rolled-back group): the reader
// still reads the key each time and is spared only the parse. Holds one key at a time.
template <typename T>
class ParsedText {
 public:
  // The value made from `text` under `key`, when that is what is kept; none otherwise.
  std::shared_ptr<const T> find(const std::string& key, const std::string& text) const {
    if (!value_ || key != key_ || text != text_) return nullptr;
    return value_;
  }
  // Keeps `value` as what `text` under `key` reads as. A writer calls it right after storing
  // `text`, so that the next read is spared parsing back what it wrote.
  std::shared_ptr<const T> keep(std::string key, std::string text, T value) {
    key_ = std::move(key);
    text_ = std::move(text);
    value_ = std::make_shared<const T>(std::move(value));
    return value_;
  }
  void forget() { value_.reset(); }

  // What `key` holds now, made into a value: the kept one while the stored text is the same,
  // otherwise `make(text)` (a Result<T>; a failure keeps nothing and is answered as it is). An
  // absent key answers `absent()` and keeps nothing.
  template <typename Make, typename Absent>
  Result<std::shared_ptr<const T>> read(KvStore& store, const std::string& key, Make make, Absent absent) {
    auto text = store.getItem(key);
    if (!text.ok()) return text.status();
    if (!text.value()) return std::make_shared<const T>(absent());
    if (auto kept = find(key, *text.value())) return kept;
    Result<T> made = make(*text.value());
    if (!made.ok()) return made.status();
    return keep(key, std::move(*text.value()), std::move(made).value());
  }

 private:
  std::string key_;
  std::string text_;
  std::shared_ptr<const T> value_;
};

}  // namespace ivra
