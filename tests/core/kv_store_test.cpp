/*
 * Tests the key-value store: values survive reopening, multiGet keeps request order, and failed
 * writes leave earlier values. Nested Groups commit only at the outermost commit and roll back
 * otherwise, change stamps move with writes, and mergeItem deep-merges JSON. Further tests cover a
 * foreign file, a killed writer, concurrent merges, deep nesting and a read-only folder.
 * File-backed tests use a private TempDir and often open a second connection to the same file to
 * see what another reader observes. The crash and concurrency tests fork children that write
 * through their own connections.
 */
#include "frame/store/kv_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

namespace ivra {
namespace {

namespace fs = std::filesystem;

// Creates a unique folder under /tmp for one test and removes it with all its contents when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ivra-store-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable array
    // rather than a string literal.
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An overwrite, an empty value, a multiSet, a removal and removing an absent key must all persist
// through closing and reopening. The empty value stays distinct from absent, and getAllKeys lists
// keys sorted.
TEST(KvStore, ReadsBackWhatWasWrittenAcrossReopen) {
  TempDir dir;
  {
    // The enclosing scope closes this first connection before the file is opened again.
    auto store = KvStore::open(dir.file("db")).value();
    ASSERT_TRUE(store->setItem("a", "1").ok());
    ASSERT_TRUE(store->setItem("empty", "").ok());
    ASSERT_TRUE(store->setItem("a", "2").ok());
    ASSERT_TRUE(store->multiSet({{"b", "x"}, {"c", "y"}}).ok());
    ASSERT_TRUE(store->removeItem("c").ok());
    ASSERT_TRUE(store->removeItem("never-there").ok());
  }
  auto store = KvStore::open(dir.file("db")).value();
  EXPECT_EQ(store->getItem("a").value(), std::optional<std::string>("2"));
  EXPECT_EQ(store->getItem("empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(store->getItem("c").value(), std::nullopt);
  EXPECT_EQ(store->getAllKeys().value(), (std::vector<std::string>{"a", "b", "empty"}));
}

// Each requested key yields one pair in request order, duplicates included, with nullopt for a key
// that is not stored.
TEST(KvStore, MultiGetKeepsRequestOrderWithNullForAbsent) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->multiSet({{"z", "26"}, {"a", "1"}}).ok());
  auto pairs = store->multiGet({"z", "missing", "a", "z"}).value();
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (MaybeKeyValue{"z", "26"}));
  EXPECT_EQ(pairs[1], (MaybeKeyValue{"missing", std::nullopt}));
  EXPECT_EQ(pairs[2], (MaybeKeyValue{"a", "1"}));
  EXPECT_EQ(pairs[3], (MaybeKeyValue{"z", "26"}));
}

TEST(KvStore, KeepsArbitraryBytesAndUnicode) {
  auto store = KvStore::open_in_memory();
  // The explicit length 15 keeps the embedded NUL and the bytes after it in the value.
  std::string value = std::string("caf\xC3\xA9 \xF0\x9F\x92\x9C\0tail", 15);
  ASSERT_TRUE(store->setItem("k", value).ok());
  EXPECT_EQ(store->getItem("k").value(), std::optional<std::string>(value));
}

// With writes forced to fail, every write kind returns an error, setItem as kIOError. Afterwards
// kept is still old and a is absent, so the failed multiSet left no partial write.
TEST(KvStore, FailedWritesRejectAndLeaveEarlierValues) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("kept", "old").ok());
  store->fail_writes_for_testing(true);
  EXPECT_EQ(store->setItem("kept", "new").code(), StatusCode::kIOError);
  EXPECT_FALSE(store->multiSet({{"a", "1"}, {"kept", "new"}}).ok());
  EXPECT_FALSE(store->removeItem("kept").ok());
  EXPECT_FALSE(store->mergeItem("kept", "{}").ok());
  store->fail_writes_for_testing(false);
  EXPECT_EQ(store->getItem("kept").value(), std::optional<std::string>("old"));
  EXPECT_EQ(store->getItem("a").value(), std::nullopt);
}

// The inner commit succeeds but publishes nothing; a second connection sees neither a nor the
// removal of before until the outer group commits.
TEST(KvStore, AGroupCommitsOnceAtTheOutermostEnd) {
  TempDir dir;
  auto store = KvStore::open(dir.file("db")).value();
  auto other = KvStore::open(dir.file("db")).value();
  ASSERT_TRUE(store->setItem("before", "1").ok());
  {
    KvStore::Group outer(*store);
    ASSERT_TRUE(store->setItem("a", "1").ok());
    {
      KvStore::Group inner(*store);
      ASSERT_TRUE(store->multiSet({{"b", "2"}, {"c", "3"}}).ok());
      ASSERT_TRUE(inner.commit().ok());
    }
    ASSERT_TRUE(store->removeItem("before").ok());
    // The group's own reads see its writes; another connection sees nothing yet.
    EXPECT_EQ(store->getItem("b").value(), std::optional<std::string>("2"));
    EXPECT_EQ(other->getItem("a").value(), std::nullopt);
    EXPECT_EQ(other->getItem("before").value(), std::optional<std::string>("1"));
    ASSERT_TRUE(outer.commit().ok());
  }
  // After the outer commit the other connection sees all three writes and no before.
  EXPECT_EQ(other->getAllKeys().value(), (std::vector<std::string>{"a", "b", "c"}));
}

// A change written the usual way: read, then write two keys, leaving early when told to.
Status change_with_early_return(KvStore& store, bool leave_early) {
  // The early return destroys this group without commit after the first write has already been
  // made.
  KvStore::Group group(store);
  IVRA_TRY_STATUS(store.setItem("kept", "changed"));
  if (leave_early) return Status::InvalidArgument("left before the second write");
  IVRA_TRY_STATUS(store.setItem("added", "1"));
  return group.commit();
}

TEST(KvStore, OnlyCommitKeepsAGroupsWrites) {
  // How the groups are left, outermost first, and whether the writes survive it.
  struct Case {
    const char* name;
    bool inner;            // an inner group is opened
    bool commit_inner;
    bool inner_writes;     // the inner group writes, rather than only reading
    bool commit_outer;
    bool kept;
    StatusCode outer_code;
  };
  // Writes survive only if the outermost group commits. An inner group that wrote and was left
  // uncommitted makes the outer commit fail with kIOError and drops everything. One that only read
  // leaves the outer commit unaffected.
  const Case cases[] = {
      {"committed", false, false, false, true, true, StatusCode::kOk},
      {"left without commit", false, false, false, false, false, StatusCode::kOk},
      {"inner and outer committed", true, true, true, true, true, StatusCode::kOk},
      {"inner that wrote left without commit", true, false, true, true, false, StatusCode::kIOError},
      {"inner that only read left without commit", true, false, false, true, true, StatusCode::kOk},
      {"inner committed, outer not", true, true, true, false, false, StatusCode::kOk},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = KvStore::open(dir.file("db")).value();
    auto other = KvStore::open(dir.file("db")).value();
    ASSERT_TRUE(store->setItem("kept", "old").ok());
    // Stays kOk when the outer group is never committed, which is what those cases expect.
    StatusCode outer_code = StatusCode::kOk;
    {
      KvStore::Group outer(*store);
      ASSERT_TRUE(store->setItem("added", "1").ok());
      if (c.inner) {
        KvStore::Group inner(*store);
        if (c.inner_writes) ASSERT_TRUE(store->setItem("kept", "new").ok());
        else ASSERT_TRUE(store->getItem("kept").ok());
        if (c.commit_inner) {
          ASSERT_TRUE(inner.commit().ok());
        }
      }
      if (c.commit_outer) outer_code = outer.commit().code();
    }
    EXPECT_EQ(outer_code, c.outer_code) << c.name;
    // What another connection to the file sees, and what this one sees after the group.
    for (KvStore* reader : {other.get(), store.get()}) {
      EXPECT_EQ(reader->getItem("added").value(), c.kept ? std::optional<std::string>("1") : std::nullopt) << c.name;
      EXPECT_EQ(reader->getItem("kept").value(),
                std::optional<std::string>(c.kept && c.inner_writes ? "new" : "old"))
          << c.name;
    }
    // The store is out of the group: a lone write commits on its own.
    ASSERT_TRUE(store->setItem("after", "1").ok());
    EXPECT_EQ(other->getItem("after").value(), std::optional<std::string>("1")) << c.name;
  }
}

// In both passes the early return undoes its first write, and an enclosing operation group then
// fails to commit with kIOError. The full run afterwards succeeds, so the store works normally
// again after the rollback.
TEST(KvStore, AnEarlyReturnFromAGroupRollsBackItsWrites) {
  for (bool inside_operation : {false, true}) {
    auto store = KvStore::open_in_memory();
    ASSERT_TRUE(store->setItem("kept", "old").ok());
    // Alone, and inside the group that wraps a whole operation.
    std::optional<KvStore::Group> operation;
    // The optional lets the operation group exist only in the second pass, and destroys it at the
    // end of that pass.
    if (inside_operation) operation.emplace(*store);
    EXPECT_EQ(change_with_early_return(*store, true).code(), StatusCode::kInvalidArgument);
    if (operation) {
      EXPECT_EQ(operation->commit().code(), StatusCode::kIOError);
    }
    EXPECT_EQ(store->getItem("kept").value(), std::optional<std::string>("old"));
    EXPECT_EQ(store->getItem("added").value(), std::nullopt);
    ASSERT_TRUE(change_with_early_return(*store, false).ok());
    EXPECT_EQ(store->getItem("kept").value(), std::optional<std::string>("changed"));
    EXPECT_EQ(store->getItem("added").value(), std::optional<std::string>("1"));
  }
}

// The failure is switched on only after both writes succeeded, so commit itself fails with
// kIOError and must undo the overwrite and the new key.
TEST(KvStore, AGroupWhoseCommitFailsUndoesEveryWriteAndSaysSo) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("kept", "old").ok());
  KvStore::Group group(*store);
  ASSERT_TRUE(store->setItem("kept", "new").ok());
  ASSERT_TRUE(store->setItem("added", "1").ok());
  store->fail_writes_for_testing(true);
  EXPECT_EQ(group.commit().code(), StatusCode::kIOError);
  store->fail_writes_for_testing(false);
  EXPECT_EQ(store->getItem("kept").value(), std::optional<std::string>("old"));
  EXPECT_EQ(store->getItem("added").value(), std::nullopt);
  // Writes after the group commit on their own again.
  ASSERT_TRUE(store->setItem("after", "1").ok());
  EXPECT_EQ(store->getItem("after").value(), std::optional<std::string>("1"));
}

TEST(KvStore, ChangeStampMovesWithEveryWriteFromAnyConnectionAndNotWithReads) {
  TempDir dir;
  auto store = KvStore::open(dir.file("db")).value();
  auto other = KvStore::open(dir.file("db")).value();
  // Stamps are compared only with ==, so the test depends on equality and not on any ordering.
  auto start = store->change_stamp();
  (void)store->getItem("a");
  (void)store->getAllKeys();
  EXPECT_EQ(store->change_stamp(), start);
  ASSERT_TRUE(store->setItem("a", "1").ok());
  auto after_own = store->change_stamp();
  EXPECT_FALSE(after_own == start);
  ASSERT_TRUE(other->setItem("b", "2").ok());
  auto after_other = store->change_stamp();
  EXPECT_FALSE(after_other == after_own);
  ASSERT_TRUE(store->removeItem("b").ok());
  EXPECT_FALSE(store->change_stamp() == after_other);

  // A stamp for a prefix moves only with writes under it (and with any write from elsewhere).
  auto memory = store->change_stamp("memory.");
  // memoryless starts like the prefix but lacks its dot, so this write must not move the prefix
  // stamp.
  ASSERT_TRUE(store->multiSet({{"thread:1", "x"}, {"memoryless", "y"}}).ok());
  EXPECT_EQ(store->change_stamp("memory."), memory);
  ASSERT_TRUE(store->setItem("memory.meta", "{}").ok());
  auto after_meta = store->change_stamp("memory.");
  EXPECT_FALSE(after_meta == memory);
  ASSERT_TRUE(store->removeItem("memory.meta").ok());
  EXPECT_FALSE(store->change_stamp("memory.") == after_meta);
  auto before_other = store->change_stamp("memory.");
  ASSERT_TRUE(other->setItem("thread:2", "z").ok());
  EXPECT_FALSE(store->change_stamp("memory.") == before_other);
  auto before_clear = store->change_stamp("memory.");
  // clear moves the prefix stamp even though no key under the prefix remains at this point.
  ASSERT_TRUE(store->clear().ok());
  EXPECT_FALSE(store->change_stamp("memory.") == before_clear);
}

// Two JSON objects merge deeply: nested objects merge key by key, a newer scalar wins, and arrays
// are joined, so [1] and [2] give [1,2]. The result is stored compactly with sorted keys. An
// absent, non-JSON or non-object stored value, or incoming text that is not JSON, is replaced by
// the incoming text as it stands.
TEST(KvStore, MergeItemDeepMergesObjectsAndOtherwiseStoresText) {
  struct Case {
    std::optional<std::string> existing;
    std::string incoming;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"x":1,"y":2},"list":[1]})", R"({"a":{"y":3},"list":[2],"b":true})",
       R"({"a":{"x":1,"y":3},"b":true,"list":[1,2]})"},
      {"not json", R"({"a":1})", R"({"a":1})"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", "plain", "plain"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::open_in_memory();
    if (c.existing) {
      ASSERT_TRUE(store->setItem("k", *c.existing).ok());
    }
    ASSERT_TRUE(store->mergeItem("k", c.incoming).ok());
    EXPECT_EQ(store->getItem("k").value(), std::optional<std::string>(c.expected)) << c.incoming;
  }
}

// 8192 bytes of x are not a store file: open must fail with the path in its message and leave the
// file's size and contents unchanged.
TEST(KvStore, RefusesAFileThatIsNotAStoreAndLeavesItUntouched) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(8192, 'x');
  }
  auto opened = KvStore::open(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.status().message().find(path), std::string::npos);
  EXPECT_EQ(fs::file_size(path), 8192u);
  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, std::string(8192, 'x'));
}

// A process killed hard in the middle of a stream of writes: every write it had acknowledged is
// readable afterwards.
TEST(KvStore, AcknowledgedWritesSurviveAKilledProcess) {
  TempDir dir;
  std::string path = dir.file("db");
  // The pipe carries raw int indices from child to parent, so the parent learns the highest index
  // whose setItem had returned.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child loops until killed and leaves only through _exit on a failure, so it never returns
  // into the test framework.
  if (child == 0) {
    close(pipe_fds[0]);
    auto store = KvStore::open(path).value();
    for (int i = 0;; ++i) {
      if (!store->setItem("key" + std::to_string(i), std::string(200, 'v') + std::to_string(i)).ok()) _exit(3);
      // Acknowledge only after the write returned.
      if (write(pipe_fds[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  close(pipe_fds[1]);
  // The parent reads until index 60 has been acknowledged or the pipe stops, then kills the child
  // without giving it any chance to clean up.
  int last = -1;
  int value = 0;
  while (last < 60 && read(pipe_fds[0], &value, sizeof value) == sizeof value) last = value;
  kill(child, SIGKILL);
  // Drain acknowledgements that raced the kill.
  while (read(pipe_fds[0], &value, sizeof value) == sizeof value) last = value;
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  // At least 61 acknowledged writes are required; after reopening, every index up to the last must
  // read back with its exact value.
  ASSERT_GE(last, 60);

  auto store = KvStore::open(path).value();
  for (int i = 0; i <= last; ++i) {
    auto got = store->getItem("key" + std::to_string(i)).value();
    ASSERT_TRUE(got.has_value()) << "acknowledged write " << i << " of " << last << " was lost";
    EXPECT_EQ(*got, std::string(200, 'v') + std::to_string(i));
  }
}

// Two processes merging into one key: the read each merge is made from and its write are one
// transaction, so no acknowledged member is lost.
TEST(KvStore, MergesFromTwoProcessesLoseNothing) {
  TempDir dir;
  std::string path = dir.file("db");
  // The shared key starts as an empty object, so each merge adds exactly one member.
  ASSERT_TRUE(KvStore::open(path).value()->setItem("shared", "{}").ok());
  // Two writers of 150 each means 300 members must be present when no merge overwrote another.
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = KvStore::open(path).value();
      for (int i = 0; i < kEach; ++i) {
        std::string member = "w" + std::to_string(writer) + "-" + std::to_string(i);
        if (!store->mergeItem("shared", "{\"" + member + "\": true}").ok()) _exit(3);
      }
      // _exit keeps the child from running the parent's test teardown.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A child that did not exit with 0 had a merge fail.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
  auto merged = nlohmann::json::parse(KvStore::open(path).value()->getItem("shared").value().value());
  EXPECT_EQ(merged.size(), 2u * kEach);
}

// A value nested deeper than any record is refused for that key only; nothing crashes and the
// stored text stays as it was.
TEST(KvStore, MergeRefusesValuesNestedTooDeep) {
  auto store = KvStore::open_in_memory();
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // Wrapping the bracket run in an object keeps the top level an object, so mergeItem treats it as
  // mergeable JSON.
  const std::string deep_object = "{\"a\":" + deep + "}";
  ASSERT_TRUE(store->setItem("stored-deep", deep_object).ok());
  ASSERT_TRUE(store->setItem("fine", R"({"a": 1})").ok());
  struct Case {
    const char* key;
    std::string incoming;
    StatusCode code;
  };
  // A stored value that is too deep reports kCorruption, an incoming one kInvalidArgument, and
  // neither key's stored text changes.
  const Case cases[] = {
      {"stored-deep", R"({"b": 2})", StatusCode::kCorruption},
      {"fine", deep_object, StatusCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    Status merged = store->mergeItem(c.key, c.incoming);
    EXPECT_EQ(merged.code(), c.code) << c.key << ": " << merged.message();
  }
  EXPECT_EQ(store->getItem("stored-deep").value(), deep_object);
  EXPECT_EQ(store->getItem("fine").value(), R"({"a": 1})");
  // Ordinary nesting still merges, adding b beside a.
  ASSERT_TRUE(store->mergeItem("fine", R"({"b": [1, [2, [3]]]})").ok());
  EXPECT_EQ(nlohmann::json::parse(store->getItem("fine").value().value()), nlohmann::json::parse(R"({"a":1,"b":[1,[2,[3]]]})"));
}

// A data folder that cannot be written: everything stored reads back, and every kind of write
// says that changes cannot be saved.
TEST(KvStore, AReadOnlyFolderOpensForReadingAndRefusesWritesClearly) {
  TempDir dir;
  std::string folder = dir.file("data");
  fs::create_directories(folder);
  std::string path = folder + "/store.sqlite3";
  ASSERT_TRUE(KvStore::open(path).value()->setItem("kept", "value").ok());
  // With write permission removed from the folder and the file, the store is read-only for an
  // ordinary user; the folder keeps exec so the file can still be reached.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(path, fs::perms::owner_read);
  // File permissions do not bind the super-user, so there the read-only opening is asked for.
  auto opened = KvStore::open(::geteuid() == 0 ? "file:" + path + "?mode=ro" : path);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  auto& store = *opened.value();
  EXPECT_EQ(store.getItem("kept").value(), "value");
  EXPECT_EQ(store.getAllKeys().value(), std::vector<std::string>{"kept"});
  // Each write kind must return kPermissionDenied with a message saying changes cannot be saved,
  // and the stored value stays readable.
  for (Status write : {store.setItem("kept", "other"), store.removeItem("kept"), store.mergeItem("m", "{}"),
                       store.multiSet({{"a", "1"}}), store.clear()}) {
    EXPECT_EQ(write.code(), StatusCode::kPermissionDenied);
    EXPECT_NE(write.message().find("cannot be saved"), std::string::npos) << write.message();
  }
  EXPECT_EQ(store.getItem("kept").value(), "value");
  // Permissions are restored so the TempDir destructor can remove the folder.
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ivra
