/*
 * Keeps the continuity records in memory under several indexes that must stay in step: by key, by
 * a time-and-sequence slot, by line key, by visible approved order, and by word posting lists in
 * which each record also has one "pick" word. A canonical-key index is built only on first use.
 * insert and remove are the only places that touch every index and the approval counts, so apply
 * erases records and re-seats changed ones through them. Lookups by line key or canonical key
 * return the record with the lowest slot under that key. quoting_candidates narrows the records to
 * those whose text could be a run of, or a piece of, the given lines.
 */
#include "memory/continuity_live_records.h"

#include <algorithm>
#include <limits>

#include "memory/forgotten_lines.h"
#include "runtime/text.h"

namespace ivra::memory {

namespace {

// An explicit canonical key is normalised; without one, the key is derived from the text and
// record type. insert and remove both call this, so they compute the same key for the same stored
// record.
std::string canonical_of(const ContinuityRecord& record) {
  return record.canonicalKey ? normalizeContinuityCanonicalKey(*record.canonicalKey)
                             : deriveContinuityCanonicalKey(record.text, record.recordType);
}

constexpr size_t kRunWords = 5;  // as the quoting test of forgotten lines

}  // namespace

// Only the first record seen under a key is kept. Because the input is newest first, later
// duplicates are older and are skipped.
LiveRecords::LiveRecords(const std::vector<ContinuityRecord>& newest_first) {
  items_.reserve(newest_first.size());
  for (const auto& record : newest_first) {
    if (items_.count(record.key)) continue;
    insert(record.key, record, Slot{record.updatedAt, next_seq_++}, false);
  }
  // Picked once every word is counted, so the first records do not all land on common words.
  for (auto& [key, item] : items_) pick_word(item);
}

// Chooses the distinct word with the smallest posting list, keeping the earlier word on a tie. An
// item whose words are all unindexed gets no pick and is never listed in by_pick_.
void LiveRecords::pick_word(Item& item) {
  const std::unordered_set<uint32_t>* fewest = nullptr;
  for (const auto& word : item.distinct_words) {
    auto found = by_word_.find(word);
    if (found == by_word_.end()) continue;
    if (!fewest || found->second.size() < fewest->size()) {
      fewest = &found->second;
      item.pick = word;
    }
  }
  if (!item.pick.empty()) by_pick_[item.pick].insert(item.id);
}

// The record is taken by value and moved into the item last, because every index and the counts
// read it first. Each posting list stores the numeric id, and id_keys_ maps it back to the key.
void LiveRecords::insert(const std::string& key, ContinuityRecord record, Slot slot, bool pick) {
  Item item;
  item.slot = slot;
  item.line_key = ivraContinuityMemoryLineKey(record.text);
  item.units = text::utf16_length(record.text);
  item.words = forgetMatchWords(record.text);
  for (const auto& word : item.words) {
    if (std::find(item.distinct_words.begin(), item.distinct_words.end(), word) == item.distinct_words.end()) {
      item.distinct_words.push_back(word);
    }
  }
  item.id = next_id_++;
  id_keys_.emplace(item.id, key);
  for (const auto& word : item.distinct_words) by_word_[word].insert(item.id);
  // The constructor passes false and picks later, once every record's words are in by_word_.
  if (pick) pick_word(item);
  order_.emplace(slot, key);
  by_line_[item.line_key].emplace(slot, key);
  if (record.visible_approved()) {
    // Visible approved records are keyed first by whether they are unpinned, then by slot.
    visible_.emplace(VisibleSlot{record.priority != "pinned", slot}, key);
    ++visible_lines_[item.line_key];
  }
  // The canonical index is kept up to date only after ensure_canonical has built it.
  if (by_canonical_) {
    std::string canonical = canonical_of(record);
    if (!canonical.empty()) (*by_canonical_)[canonical].emplace(slot, key);
  }
  count(record, +1);
  item.record = std::move(record);
  items_.emplace(key, std::move(item));
}

// Undoes every step of insert, using the stored item so the same slot, words, pick and visibility
// are found. An empty posting list or line bucket is erased so that lookups treat the key as
// absent.
void LiveRecords::remove(const std::string& key) {
  auto found = items_.find(key);
  if (found == items_.end()) return;
  const Item& item = found->second;
  const ContinuityRecord& record = item.record;
  for (const auto& word : item.distinct_words) {
    auto posting = by_word_.find(word);
    if (posting == by_word_.end()) continue;
    posting->second.erase(item.id);
    if (posting->second.empty()) by_word_.erase(posting);
  }
  if (!item.pick.empty()) {
    auto picked = by_pick_.find(item.pick);
    if (picked != by_pick_.end()) {
      picked->second.erase(item.id);
      if (picked->second.empty()) by_pick_.erase(picked);
    }
  }
  id_keys_.erase(item.id);
  order_.erase(item.slot);
  if (auto line = by_line_.find(item.line_key); line != by_line_.end()) {
    line->second.erase(item.slot);
    if (line->second.empty()) by_line_.erase(line);
  }
  if (record.visible_approved()) {
    visible_.erase(VisibleSlot{record.priority != "pinned", item.slot});
    // visible_lines_ counts visible approved records per line key, and the entry goes once its
    // count reaches zero.
    if (auto line = visible_lines_.find(item.line_key); line != visible_lines_.end() && --line->second <= 0) {
      visible_lines_.erase(line);
    }
  }
  if (by_canonical_) {
    std::string canonical = canonical_of(record);
    if (auto entry = by_canonical_->find(canonical); entry != by_canonical_->end()) {
      entry->second.erase(item.slot);
      if (entry->second.empty()) by_canonical_->erase(entry);
    }
  }
  count(record, -1);
  items_.erase(found);
}

// A hidden record counts only as rejected, whatever its status. For example, a hidden approved
// record adds 1 to rejected and 0 to approved.
void LiveRecords::count(const ContinuityRecord& record, int sign) {
  if (record.hidden || record.approvalStatus == "rejected") counts_.rejected += sign;
  if (record.hidden) return;
  if (record.approvalStatus == "approved") counts_.approved += sign;
  if (record.approvalStatus == "candidate") counts_.candidate += sign;
  if (record.approvalStatus == "pending_approval") counts_.pending += sign;
}

// Erased keys are removed before puts, so a key that is both erased and put ends up present.
void LiveRecords::apply(std::vector<ContinuityRecord> puts, const std::vector<std::string>& erased) {
  for (const auto& key : erased) remove(key);
  // A stable sort by time over the previous order: a record whose time went up comes after the
  // records that already had that time, one whose time went down before them, one whose time
  // stayed keeps its place. Several changed records keep their previous order among themselves.
  struct Change {
    ContinuityRecord record;
    std::optional<Slot> previous;
  };
  std::vector<Change> changes;
  changes.reserve(puts.size());
  for (auto& record : puts) {
    auto found = items_.find(record.key);
    std::optional<Slot> previous;
    // previous is the slot the record holds now; a key that is not live yet has none.
    if (found != items_.end()) previous = found->second.slot;
    // A key given twice: the later record wins, in the earlier one's place.
    auto same = std::find_if(changes.begin(), changes.end(), [&](const Change& c) { return c.record.key == record.key; });
    if (same != changes.end()) {
      same->record = std::move(record);
      continue;
    }
    changes.push_back(Change{std::move(record), previous});
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    if (a.previous && b.previous) return *a.previous < *b.previous;
    // Existing records are ordered by their previous slot, and new ones follow in input order.
    return a.previous.has_value() && !b.previous.has_value();  // existing records before new ones
  });
  std::vector<std::pair<Change*, Slot>> slots;
  // Times that went down take seats before the ties, in reverse so the first stays first.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // Walking backwards while first_seq_ counts down gives the first such change the lowest
    // sequence number. For example, changes A then B get first_seq_-1 and first_seq_ when
    // first_seq_ starts at first_seq_.
    if (it->previous && it->record.updatedAt < it->previous->updatedAt) slots.push_back({&*it, Slot{it->record.updatedAt, first_seq_--}});
  }
  for (auto& change : changes) {
    // An unchanged time keeps the old slot, so the record keeps its exact place.
    if (change.previous && change.record.updatedAt == change.previous->updatedAt) {
      slots.push_back({&change, *change.previous});
    } else if (!change.previous || change.record.updatedAt > change.previous->updatedAt) {
      slots.push_back({&change, Slot{change.record.updatedAt, next_seq_++}});
    }
  }
  // Each record is removed and reinserted in full, because its words, line key, visibility or
  // canonical key may have changed along with its slot. For a new key, remove does nothing.
  for (auto& [change, slot] : slots) {
    std::string key = change->record.key;
    remove(key);
    insert(key, std::move(change->record), slot);
  }
}

const ContinuityRecord* LiveRecords::find(const std::string& key) const {
  auto found = items_.find(key);
  return found == items_.end() ? nullptr : &found->second.record;
}

// Returns the record with the lowest slot among those sharing the line key. An empty key never
// matches.
const ContinuityRecord* LiveRecords::find_by_line_key(const std::string& line_key) const {
  if (line_key.empty()) return nullptr;
  auto found = by_line_.find(line_key);
  if (found == by_line_.end() || found->second.empty()) return nullptr;
  return find(found->second.begin()->second);
}

// Const because it builds a cache on first call; later inserts and removes keep by_canonical_
// current.
void LiveRecords::ensure_canonical() const {
  if (by_canonical_) return;
  by_canonical_.emplace();
  for (const auto& [key, item] : items_) {
    std::string canonical = canonical_of(item.record);
    if (!canonical.empty()) (*by_canonical_)[canonical].emplace(item.slot, key);
  }
}

const ContinuityRecord* LiveRecords::find_by_canonical_key(const std::string& canonical_key) const {
  if (canonical_key.empty()) return nullptr;
  ensure_canonical();
  auto found = by_canonical_->find(canonical_key);
  if (found == by_canonical_->end() || found->second.empty()) return nullptr;
  return find(found->second.begin()->second);
}

// Returns the key in the next slot after this record in order_, or null for the last or an unknown
// key.
const std::string* LiveRecords::next_key(const std::string& key) const {
  auto found = items_.find(key);
  if (found == items_.end()) return nullptr;
  auto next = order_.upper_bound(found->second.slot);
  return next == order_.end() ? nullptr : &next->second;
}

// at throws std::out_of_range when either key is not live.
bool LiveRecords::comes_before(const std::string& a, const std::string& b) const {
  return items_.at(a).slot < items_.at(b).slot;
}

std::vector<ContinuityRecord> LiveRecords::newest_first() const {
  std::vector<ContinuityRecord> out;
  out.reserve(order_.size());
  for (const auto& [slot, key] : order_) out.push_back(items_.at(key).record);
  return out;
}

void LiveRecords::for_each_key_newest_first(const std::function<void(const std::string&)>& visit) const {
  for (const auto& [slot, key] : order_) visit(key);
}

// Visits records in visible_ order and stops as soon as visit returns false.
void LiveRecords::for_each_visible(
    const std::function<bool(const ContinuityRecord&, const std::string& line_key, size_t units)>& visit) const {
  for (const auto& [slot, key] : visible_) {
    const Item& item = items_.at(key);
    if (!visit(item.record, item.line_key, item.units)) return;
  }
}

const std::vector<std::string>* LiveRecords::words_of(const std::string& key) const {
  auto found = items_.find(key);
  return found == items_.end() ? nullptr : &found->second.words;
}

// Returns the non-hidden records in slot order whose text may quote one of the lines, each line
// given as a list of words.
std::vector<const ContinuityRecord*> LiveRecords::quoting_candidates(const std::vector<std::vector<std::string>>& lines) const {
  std::unordered_set<uint32_t> ids;
  auto posting = [&](const std::string& word) -> const std::unordered_set<uint32_t>* {
    auto found = by_word_.find(word);
    return found == by_word_.end() ? nullptr : &found->second;
  };
  for (const auto& line : lines) {
    if (line.empty()) continue;
    // A text that holds a run of the line's words holds the rarest word of that run.
    size_t run = std::min(line.size(), kRunWords);
    for (size_t start = 0; start + run <= line.size(); ++start) {
      const std::unordered_set<uint32_t>* rarest = nullptr;
      bool absent = false;
      for (size_t i = start; i < start + run; ++i) {
        const auto* found = posting(line[i]);
        if (!found) {
          absent = true;
          break;
        }
        if (!rarest || found->size() < rarest->size()) rarest = found;
      }
      // A window with any word missing from the index cannot appear whole in any record, so it
      // adds nothing.
      if (!absent && rarest) ids.insert(rarest->begin(), rarest->end());
    }
    // A text that is a piece of the line has no word the line lacks, so the word it is listed
    // under is one of the line's.
    std::unordered_set<std::string> distinct(line.begin(), line.end());
    // This catches short records that the windows miss: a record is added when its pick is in the
    // line and all its distinct words are too.
    for (const auto& word : distinct) {
      auto picked = by_pick_.find(word);
      if (picked == by_pick_.end()) continue;
      for (uint32_t id : picked->second) {
        if (ids.count(id)) continue;
        const Item& item = items_.at(id_keys_.at(id));
        bool inside = std::all_of(item.distinct_words.begin(), item.distinct_words.end(),
                                  [&](const std::string& own) { return distinct.count(own) > 0; });
        if (inside) ids.insert(id);
      }
    }
  }
  std::vector<const Item*> found;
  for (uint32_t id : ids) {
    const Item& item = items_.at(id_keys_.at(id));
    if (!item.record.hidden) found.push_back(&item);
  }
  // Ids come out of an unordered set, so they are sorted by slot to give the same order as order_.
  std::sort(found.begin(), found.end(), [](const Item* a, const Item* b) { return a->slot < b->slot; });
  std::vector<const ContinuityRecord*> out;
  for (const Item* item : found) out.push_back(&item->record);
  return out;
}

}  // namespace ivra::memory
