// Directory reading, the sorted name list, the string set and the hard-link records.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "zadozirad/src/DirectoryEnumerator.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using driver_test::TempDir;
using driver_test::writeFile;

TEST(DirectoryEnumerator, ListsNamesOnceAndRestartsAfterTheEnd) {
    TempDir dir;
    writeFile(dir / "a", "");
    boost::filesystem::create_directory(dir / "b");
    DirectoryEnumerator e(dir.path());
    for (int pass = 0; pass < 2; ++pass) {
        std::set<std::string> names;
        DirectoryEnumerator::Entry entry;
        while (e.next(entry, IOTimer())) names.insert(entry.filename);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    }
    DirectoryEnumerator missing(dir / "none");
    EXPECT_FALSE(missing.next(IOTimer()));
    EXPECT_EQ(errno, ENOENT);
}

TEST(DirectoryEnumerator, ListsAFolderOfManyReadsWholeAndOnce) {
    // Names at the length limit: the records of one folder fill many reads.
    TempDir dir;
    std::set<std::string> made;
    for (int i = 0; i < 1500; ++i) {
        std::string name = std::to_string(i) + "_";
        name.resize(255, 'n');
        writeFile(dir / name, "");
        made.insert(name);
    }
    DirectoryEnumerator e(dir.path());
    std::multiset<std::string> listed;
    DirectoryEnumerator::Entry entry;
    while (e.next(entry, IOTimer())) listed.insert(entry.filename);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(listed.size(), made.size());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
}

// A folder judged, then another one renamed into its place before it is listed: read by its
// name the listing refuses the stranger; read through a descriptor taken before the swap it
// lists the folder judged.
TEST(DirectoryEnumerator, ListsOnlyTheFolderJudged) {
    for (bool throughDescriptor : {false, true}) {
        SCOPED_TRACE(throughDescriptor ? "through a descriptor" : "by name");
        TempDir dir;
        boost::filesystem::create_directories(dir / "judged");
        boost::filesystem::create_directories(dir / "other");
        writeFile(dir / "judged/mine", "");
        writeFile(dir / "other/theirs", "");
        FileMetadata judged;
        ASSERT_TRUE(judged.loadBasic(dir / "judged", FileMetadata::DefaultLoadFlags, IOTimer()));
        const int fd = ::open((dir / "judged").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        boost::filesystem::rename(dir / "judged", dir / "away");
        boost::filesystem::rename(dir / "other", dir / "judged");
        DirectoryEnumerator e(dir / "judged", &judged, throughDescriptor ? fd : -1);
        std::set<std::string> names;
        DirectoryEnumerator::Entry entry;
        while (e.next(entry, IOTimer())) names.insert(entry.filename);
        if (throughDescriptor) {
            EXPECT_EQ(errno, 0);
            EXPECT_EQ(names, std::set<std::string>{"mine"});
        } else {
            EXPECT_EQ(errno, ESTALE);
            EXPECT_TRUE(names.empty());
        }
        ::close(fd);
    }
}

TEST(DirectoryLoader, SortsFindsAndMarksNames) {
    DirectoryLoader empty;
    EXPECT_EQ(empty.find("x"), nullptr);  // an empty loader may be searched unsorted

    DirectoryLoader l;
    l.addEntry("zeta");
    l.addEntry("alpha");
    l.addEntry("dir/");
    l.addEntry("alpha");
    l.addEntry(std::string(70000, 'l'));  // larger than a pool page
    l.addEntry("beta");
    try {
        l.find("alpha");
        ADD_FAILURE() << "unsorted search accepted";
    } catch (const SC_Exc& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot find() on an unsorted DirectoryLoader failed"), std::string::npos);
    }
    l.doneAdding();
    void* a = l.find("alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(l.find("dir"), nullptr);   // a loaded trailing separator is ignored
    EXPECT_EQ(l.find("dir//"), nullptr);  // only the entry at the lower bound is compared
    EXPECT_EQ(l.find("gamma"), nullptr);
    EXPECT_NE(l.find(std::string(70000, 'l')), nullptr);

    l.removeEntry(a);
    l.removeEntry(nullptr);
    EXPECT_EQ(l.find("alpha"), a);  // still found
    std::vector<std::string> left;
    for (auto it = l.begin(); it != l.end(); ++it) left.push_back(*it);
    EXPECT_EQ(left, (std::vector<std::string>{"alpha", "beta", "dir/", std::string(70000, 'l'), "zeta"}));
}

TEST(UniqueStringSet, ReportsRepeats) {
    UniqueStringSet<char> s;
    EXPECT_TRUE(s.insert(""));
    EXPECT_FALSE(s.insert(""));
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(s.insert("name" + std::to_string(i)));
    for (int i = 0; i < 5000; i += 7) EXPECT_FALSE(s.insert("name" + std::to_string(i)));
    EXPECT_EQ(UniqueStringSet<char>::hash(""), 0u);
    // Two names of one hash are both new: a name taken as seen would be skipped, and its
    // copy on the target deleted as if the source had lost it.
    ASSERT_EQ(UniqueStringSet<char>::hash("n41134"), 3238788331u);
    ASSERT_EQ(UniqueStringSet<char>::hash("n45670"), 3238788331u);
    EXPECT_TRUE(s.insert("n45670"));
    EXPECT_TRUE(s.insert("n41134"));
    EXPECT_FALSE(s.insert("n41134"));
}

// Any local user can name the files of a folder so that a listing returns them in the order
// of their hashes (a file system that lists in creation order). Checking them for repeats
// must not cost more for that: a folder of a few million such names stalled the backup.
TEST(UniqueStringSet, NamesListedInTheOrderOfTheirHashes) {
    std::vector<std::pair<uint32_t, std::string>> names;
    for (int i = 0; i < 100000; ++i) {
        std::string n = "f" + std::to_string(i);
        names.emplace_back(UniqueStringSet<char>::hash(n), n);
    }
    std::sort(names.begin(), names.end());
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        if (descending)
            std::reverse(names.begin(), names.end());
        UniqueStringSet<char> s;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& n : names)
            ASSERT_TRUE(s.insert(n.second));
        for (size_t i = 0; i < names.size(); i += 97)
            ASSERT_FALSE(s.insert(names[i].second));
        // In order of the hash, an unbalanced tree took 16 s here; a balanced one takes a
        // small fraction of a second.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(ms.count(), 3000);
    }
}

TEST(HardlinkMap, OneLockedRecordPerDeviceAndFileId) {
    HardlinkMap map;
    {
        HardlinkMap::Entry e = map.get(7, 42);
        EXPECT_EQ(e->linkCount, 0u);
        EXPECT_TRUE(e->targetFileName.empty());
        e->linkCount = 2;
        e->workItemIds.push_back(7);
    }
    bool seen = false;
    std::thread other([&] {
        HardlinkMap::Entry e = map.get(7, 42);
        seen = e->linkCount == 2 && e->workItemIds.size() == 1;
    });
    other.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(map.get(7, 43)->linkCount, 0u);
    // The same inode number on another file system is another file.
    EXPECT_EQ(map.get(8, 42)->linkCount, 0u);
}
