// The records of the memory profile with the lookups the person's memory actions need (by key, by
// line key, by canonical key, by words, the visible approved lines in bank order, the counts), kept
// up to date one record at a time, so that an action costs what it changes and not what is stored.
//
// The order is the one the store keeps: newest `updatedAt` first, ties in the order a stable sort
// of the previous order would leave them (a changed record keeps its place among equals, a new
// one comes after them). Not thread-safe; owned by the kept snapshot of the continuity store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "memory/memory_extraction.h"

namespace ivra::memory {

class LiveRecords {
 public:
  // `newest_first`: normalised records in the store's order, one per key.
  explicit LiveRecords(const std::vector<ContinuityRecord>& newest_first);
  LiveRecords(const LiveRecords&) = delete;
  LiveRecords& operator=(const LiveRecords&) = delete;

  const ContinuityRecord* find(const std::string& key) const;
  // The first record (in order) whose text has this line key.
  const ContinuityRecord* find_by_line_key(const std::string& line_key) const;
  // The first record whose own (normalised) or derived canonical key is this one.
  const ContinuityRecord* find_by_canonical_key(const std::string& canonical_key) const;
  // Whether some record's text has this line key.
  bool has_line_key(const std::string& line_key) const { return by_line_.count(line_key) > 0; }
  // Whether some visible approved record's text has this line key.
  bool has_visible_line_key(const std::string& line_key) const { return visible_lines_.count(line_key) > 0; }
  size_t size() const { return items_.size(); }
  size_t visible_approved_count() const { return visible_.size(); }

  // Replaces or adds these records and removes `erased` keys, as one change: several changed
  // records keep among themselves the order they had.
  void apply(std::vector<ContinuityRecord> puts, const std::vector<std::string>& erased);

  // The key that follows `key` in order; null when it is the last or not there.
  const std::string* next_key(const std::string& key) const;
  // Whether `a` comes before `b` in order (both there).
  bool comes_before(const std::string& a, const std::string& b) const;

  // Newest first.
  std::vector<ContinuityRecord> newest_first() const;
  void for_each_key_newest_first(const std::function<void(const std::string&)>& visit) const;
  // Visible approved records, pinned first, then newest; `visit` returns false to stop.
  void for_each_visible(const std::function<bool(const ContinuityRecord&, const std::string& line_key, size_t units)>& visit) const;

  struct Counts {
    int64_t approved = 0, candidate = 0, pending = 0, rejected = 0;
  };
  Counts counts() const { return counts_; }

  // Records not hidden whose words may quote one of `lines` (each a line's match words): every
  // record that does is among them; the caller checks each.
  std::vector<const ContinuityRecord*> quoting_candidates(const std::vector<std::vector<std::string>>& lines) const;
  const std::vector<std::string>* words_of(const std::string& key) const;

 private:
  struct Slot {
    int64_t updatedAt;
    int64_t seq;
    bool operator<(const Slot& other) const {
      if (updatedAt != other.updatedAt) return updatedAt > other.updatedAt;
      return seq < other.seq;
    }
  };
  struct VisibleSlot {
    bool unpinned;
    Slot slot;
    bool operator<(const VisibleSlot& other) const {
      if (unpinned != other.unpinned) return !unpinned;
      return slot < other.slot;
    }
  };
  struct Item {
    ContinuityRecord record;
    Slot slot;
    std::string line_key;
    size_t units = 0;
    uint32_t id = 0;
    std::vector<std::string> words;  // match words, in order
    std::vector<std::string> distinct_words;
    std::string pick;  // the distinct word it is listed under in by_pick_
  };

  void insert(const std::string& key, ContinuityRecord record, Slot slot, bool pick = true);
  void pick_word(Item& item);
  void remove(const std::string& key);
  void count(const ContinuityRecord& record, int sign);
  void ensure_canonical() const;

  std::unordered_map<std::string, Item> items_;
  std::map<Slot, std::string> order_;
  std::map<VisibleSlot, std::string> visible_;
  std::unordered_map<std::string, std::map<Slot, std::string>> by_line_;
  std::unordered_map<std::string, int> visible_lines_;
  std::unordered_map<std::string, std::unordered_set<uint32_t>> by_word_;  // word -> item ids
  // Each item under one of its words, the one fewest items held when it came: a text whose words
  // all belong to a line is found under one of the line's words, without going through the
  // common words' long lists.
  std::unordered_map<std::string, std::unordered_set<uint32_t>> by_pick_;
  std::unordered_map<uint32_t, std::string> id_keys_;
  uint32_t next_id_ = 0;
  mutable std::optional<std::unordered_map<std::string, std::map<Slot, std::string>>> by_canonical_;
  Counts counts_;
  int64_t next_seq_ = 0;
  int64_t first_seq_ = -1;
};

}  // namespace ivra::memory
