/*
 * Exercises uploads, listing and reading on real folders, with the desktop's own writes imitated
 * by files written straight into the session folder. Start sets the cap and opens the session, so
 * a test calls it before it touches m_ or s_. After a refusal the tests look at the names left
 * behind: the session folder shows what was stored, and base_ holding just session folders shows
 * that no temporary file remained. The tests with threads use latches, a lock or a watcher to make
 * uploads overlap and to observe them while they do.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/harness.h"
#include "internal/transfer/fixture_test.h"

namespace kiv::transfer {
namespace {

namespace fs = std::filesystem;

class FilesTest : public TransferTest {
 protected:
  void Start(int64_t cap) {
    m_ = NewManager(base_, cap);
    s_ = m_->Open(ID('f'), 1, "srv");
  }

  // True when the upload is refused with ErrFull.
  bool SaveFull(const std::string& name, const std::string& data, int64_t expected = 0) {
    try {
      Store(*m_, *s_, name, data, 7, expected);
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrFull)) << e.what();
      return true;
    }
    return false;
  }

  void SetTime(const std::string& path, time_t sec) {
    // Both times get whole seconds, and a link would be changed itself, not its target.
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::unique_ptr<Manager> m_;
  std::shared_ptr<Session> s_;
};

TEST_F(FilesTest, CapReachedExactly) {
  Start(10);
  Write(s_->Dir + "/drive.txt", "abcd");  // written by the target through the drive
  // 4 bytes from the drive and 6 uploaded make 10, exactly the cap, which is accepted.
  File f = Store(*m_, *s_, "a.bin", "123456");
  EXPECT_EQ(f.Path, "a.bin");
  EXPECT_EQ(f.Size, 6);
  EXPECT_LE(std::chrono::system_clock::now() - f.Modified, std::chrono::minutes(1));
  EXPECT_EQ(m_->List(*s_).Used, 10);

  // The folder holds 10 bytes, 6 of them stored, so base is 4 and the 6 claimed fill the cap: Save
  // refuses before any byte is sent.
  try {
    m_->Save(*s_, "b.bin");
    FAIL() << "full folder accepted an upload";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrFull));
    EXPECT_STREQ(e.what(), "espace de transfert plein");
  }
  EXPECT_EQ(Names(s_->Dir), (std::vector<std::string>{"a.bin", "drive.txt"}));
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});
}

TEST_F(FilesTest, CapPassedByOneByteLeavesNothing) {
  Start(10);
  // Without an announced size the refusal comes from Write; the 11 bytes announced next are
  // refused by Save itself.
  EXPECT_TRUE(SaveFull("gros.bin", std::string(11, 'x')));
  EXPECT_TRUE(SaveFull("annonce.bin", "", 11));  // refused before any byte
  EXPECT_TRUE(Names(s_->Dir).empty());
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});  // no temporary file left

  // The refused uploads gave their room back.
  EXPECT_FALSE(SaveFull("juste.bin", std::string(10, 'x'), 10));
  EXPECT_EQ(m_->List(*s_).Used, 10);
}

// Whether some thread waits for an flock on the file that fd opens.
bool LockAwaited(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // A waiting lock is a line with an arrow, and the file stands there as major:minor:inode. The
  // colon and the space keep inode 12 from matching 112 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// The remote desktop writes into the folder through the bridge while an
// upload is received: the upload goes in only if there is still room for it
// once it is whole, checked under the folder's lock that the bridge takes to
// grow files.
TEST_F(FilesTest, WhatTheDesktopWroteMeanwhileCountsWhenTheUploadLands) {
  Start(10);
  {
    Upload up = m_->Save(*s_, "a.bin");
    // The claim of 6 fits the cap of 10 while the folder is empty; the 5 bytes written next make
    // it 11 when Finish counts again.
    up.Write(std::string_view("123456"));
    Write(s_->Dir + "/drive.txt", "abcde");
    try {
      up.Finish();
      ADD_FAILURE() << "the upload passed the cap";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrFull)) << e.what();
    }
  }
  EXPECT_EQ(Names(s_->Dir), std::vector<std::string>{"drive.txt"});
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});

  // The bridge holds the folder while it grows a file.
  Upload waits = m_->Save(*s_, "b.bin");
  // 5 bytes in drive.txt and 5 here just fill the cap, so a count taken before the lock would let
  // the file in.
  waits.Write(std::string_view("12345"));
  int bridge = open(s_->Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An flock belongs to the open file, not to the process, so this one also blocks Finish in the
  // thread below.
  ASSERT_EQ(flock(bridge, LOCK_EX), 0);
  std::optional<Error> failure;
  std::thread finish([&] {
    try {
      waits.Finish();
    } catch (const Error& e) {
      failure = e;
    }
  });
  // The desktop's write must come after Finish has begun to wait; otherwise the test would not
  // show that the count is taken under the lock. The deadline ends the loop if Finish never waits.
  bool waited = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !waited && std::chrono::steady_clock::now() < end;) {
    waited = LockAwaited(bridge);
  }
  // drive.txt grows to 6, and 6 + 5 passes 10. Closing the descriptor then frees the lock.
  Write(s_->Dir + "/drive.txt", "abcdef");
  close(bridge);
  finish.join();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(Is(*failure, ErrFull)) << failure->what();
  EXPECT_EQ(Names(s_->Dir), std::vector<std::string>{"drive.txt"});
}

// However large the cap, uploads into any folder leave a tenth of the disk
// free for the recordings written beside them.
TEST_F(FilesTest, UploadsLeaveTheDiskItsReserve) {
  harness::SmallDisk disk(8 << 20);
  ASSERT_EQ(disk.failure, "");
  base_ = disk.path + "/transfers";
  // A cap of 64 MiB on a disk of 8 MiB leaves the disk's reserve as the only limit.
  Start(64 << 20);
  std::shared_ptr<Session> other = m_->Open(ID('e'), 2, "srv");
  auto full = [&](Session& s, const std::string& name, size_t size, int64_t expected = 0) {
    try {
      Store(*m_, s, name, std::string(size, 'x'), 64 << 10, expected);
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrFull)) << e.what();
      return true;
    }
    return false;
  };
  // An announced size beyond the disk's room is refused before any byte.
  EXPECT_TRUE(full(*s_, "annoncé.bin", 0, 8 << 20));
  // Uploads alternate between two sessions because the reserve holds for the disk, not for one
  // folder. Seven of 1 MiB leave at most 1 MiB, of which about 0.8 is reserve, so the eighth is
  // refused; 16 only bounds the loop.
  int stored = 0;
  while (stored < 16 && !full(stored % 2 ? *other : *s_, std::to_string(stored), 1 << 20)) ++stored;
  EXPECT_EQ(stored, 7);
  // At most about 0.2 MiB is left above the reserve, less than these 256 KiB.
  EXPECT_TRUE(full(*s_, "reste.bin", 256 << 10));
  struct statvfs fs;
  ASSERT_EQ(statvfs(disk.path.c_str(), &fs), 0);
  // Both counts are in units of f_frsize, so they compare directly.
  EXPECT_GE(fs.f_bavail, fs.f_blocks / 10);
  EXPECT_EQ(Names(base_), (std::vector<std::string>{ID('e'), ID('f')}));
}

TEST_F(FilesTest, BrokenUploadLeavesNothing) {
  Start(1000);
  {
    // 600 bytes are claimed but only 3 written; the last upload of 1000 fits only if the whole 600
    // come back.
    Upload up = m_->Save(*s_, "coupe.bin", 600);
    up.Write(std::string_view("xyz"));
  }  // the sender broke off: dropped unfinished
  EXPECT_TRUE(Names(s_->Dir).empty());
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});
  EXPECT_FALSE(SaveFull("plein.bin", std::string(1000, 'x')));
}

TEST_F(FilesTest, SavedNamesStayInTheFolderAndAreNumbered) {
  Start(1 << 20);
  // An empty stored name means that the name is refused. The cases share one folder, so their
  // order decides the numbers: the third rapport.pdf gets (3).
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"rapport.pdf", "rapport.pdf"},
      {"rapport.pdf", "rapport (2).pdf"},
      {"../rapport.pdf", "rapport (3).pdf"},
      {"archive", "archive"},
      {"archive", "archive (2)"},
      {"..\\..\\etc\\passwd", "passwd"},
      {"../../" + ID('f') + "/x", "x"},
      {"..", ""},
      {"/", ""},
      {"sub/../..", ""},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(Store(*m_, *s_, c.name, "contenu").Path, c.stored) << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(c.stored.empty()) << c.name << ": " << e.what();
      EXPECT_TRUE(Is(e, ErrBadName)) << c.name;
    }
  }
  EXPECT_EQ(Names(s_->Dir), (std::vector<std::string>{"archive", "archive (2)", "passwd", "rapport (2).pdf",
                                                      "rapport (3).pdf", "rapport.pdf", "x"}));
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});
  EXPECT_EQ(Names(root_ + "/data"), std::vector<std::string>{"transfers"});
}

TEST_F(FilesTest, NameTakenByALinkIsNotWrittenThrough) {
  Start(1 << 20);
  std::string outside = root_ + "/outside.txt";
  Write(outside, "garder");
  ASSERT_EQ(symlink(outside.c_str(), (s_->Dir + "/note.txt").c_str()), 0);
  // The link takes the name although it points elsewhere, so the upload gets (2) and outside.txt
  // keeps its text.
  EXPECT_EQ(Store(*m_, *s_, "note.txt", "nouveau").Path, "note (2).txt");
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "garder");
}

TEST_F(FilesTest, ThousandSameNamesAreRefused) {
  Start(1 << 20);
  Write(s_->Dir + "/n.txt", "");
  // With n.txt itself, 999 names are taken, as many as Publish tries.
  for (int i = 2; i <= 999; ++i) Write(s_->Dir + "/n (" + std::to_string(i) + ").txt", "");
  try {
    Store(*m_, *s_, "n.txt", "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "trop de fichiers portant ce nom");
  }
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});
}

TEST_F(FilesTest, ListGivesRegularFilesNewestFirstWithSizes) {
  Start(1 << 20);
  std::string outside = root_ + "/outside.txt";
  Write(outside, "0123456789");
  MakeDirs(s_->Dir + "/sub/deeper", 0700);
  Write(s_->Dir + "/old.txt", "abc");
  Write(s_->Dir + "/sub/new.txt", "abcde");
  Write(s_->Dir + "/sub/deeper/mid.bin", std::string(100, 'm'));
  SetTime(s_->Dir + "/old.txt", 1000000000);
  SetTime(s_->Dir + "/sub/new.txt", 1700000000);
  SetTime(s_->Dir + "/sub/deeper/mid.bin", 1500000000);
  ASSERT_EQ(symlink(outside.c_str(), (s_->Dir + "/lien.txt").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), (s_->Dir + "/sub/racine").c_str()), 0);
  ASSERT_EQ(mkfifo((s_->Dir + "/tube").c_str(), 0600), 0);

  Listing l = m_->List(*s_);
  // 3 + 5 + 100; the 10 bytes behind lien.txt and the pipe add nothing.
  EXPECT_EQ(l.Used, 108);
  ASSERT_EQ(l.Files.size(), 3u);
  EXPECT_EQ(l.Files[0].Path, "sub/new.txt");
  EXPECT_EQ(l.Files[0].Size, 5);
  EXPECT_EQ(l.Files[0].Modified, std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(l.Files[1].Path, "sub/deeper/mid.bin");
  EXPECT_EQ(l.Files[1].Size, 100);
  EXPECT_EQ(l.Files[2].Path, "old.txt");
  EXPECT_EQ(l.Files[2].Size, 3);

  auto empty = m_->Open(ID('0'), 1, "srv");
  EXPECT_TRUE(m_->List(*empty).Files.empty());
  EXPECT_EQ(m_->List(*empty).Used, 0);
}

TEST_F(FilesTest, UsedCountsFilesBeyondTheListed) {
  Start(1 << 20);
  // Two bytes each and five files past the limit: those five are missing from Files but add 10
  // bytes to Used.
  for (size_t i = 0; i < kMaxListed + 5; ++i) Write(s_->Dir + "/f" + std::to_string(i), "ab");
  Listing l = m_->List(*s_);
  EXPECT_EQ(l.Files.size(), kMaxListed);
  EXPECT_EQ(l.Used, static_cast<int64_t>(2 * (kMaxListed + 5)));
}

TEST_F(FilesTest, DeepFoldersAreCountedAndRemoved) {
  // Deeper than a path can be written, and than the open-file limit of many
  // systems: the walk must not hold one folder open per level.
  Start(1 << 20);
  int dir = open(s_->Dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string path;
  // 1500 levels of "dir/" make a path of 6000 characters, over Linux's limit of 4096, so each
  // folder is made and opened relative to its parent.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(mkdirat(dir, "dir", 0700), 0);
    int next = openat(dir, "dir", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
    path += "dir/";
  }
  int f = openat(dir, "fond.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(f, "1234", 4), 4);
  close(f);
  close(dir);

  Listing l = m_->List(*s_);
  EXPECT_EQ(l.Used, 4);
  ASSERT_EQ(l.Files.size(), 1u);
  EXPECT_EQ(l.Files[0].Path, path + "fond.txt");

  m_->Close(s_);
  EXPECT_FALSE(fs::exists(s_->Dir));
}

TEST_F(FilesTest, OpenFileStaysInTheFolder) {
  Start(1 << 20);
  std::string outside = root_ + "/outside.txt";
  Write(outside, "secret");
  MakeDirs(s_->Dir + "/sub", 0700);
  Write(s_->Dir + "/a.txt", "racine");
  Write(s_->Dir + "/sub/a.txt", "contenu");
  SetTime(s_->Dir + "/sub/a.txt", 1600000000);
  ASSERT_EQ(symlink(outside.c_str(), (s_->Dir + "/lien.txt").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), (s_->Dir + "/racine").c_str()), 0);
  // This link stays inside the folder and is refused all the same: links are refused as such, not
  // for where they lead.
  ASSERT_EQ(symlink((s_->Dir + "/sub").c_str(), (s_->Dir + "/sublien").c_str()), 0);
  ASSERT_EQ(mkfifo((s_->Dir + "/tube").c_str(), 0600), 0);

  OpenedFile f = m_->OpenFile(*s_, "sub/a.txt");
  EXPECT_EQ(Read(f), "contenu");
  EXPECT_EQ(f.Size(), 7);
  EXPECT_EQ(f.Modified(), std::chrono::system_clock::from_time_t(1600000000));
  char part[3];
  // Bytes 2 to 4 of "contenu", counted from 0.
  ASSERT_EQ(f.ReadAt(2, part), 3u);
  EXPECT_EQ(std::string(part, 3), "nte");

  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "d/";
  // The length 10 keeps the NUL and ".jpg", which a conversion from the bare literal would drop.
  // The path built on deep has 32 slashes, one more than allowed.
  for (std::string path : std::initializer_list<std::string>{"", "../outside.txt", "../../outside.txt", "sub/../a.txt", "./a.txt", "sub//a.txt", "/a.txt",
        "sub/a.txt/", "lien.txt", "racine/outside.txt", "sublien/a.txt", "sub", "tube", "absent.txt",
        "sub/absent.txt", "..", std::string("a.txt\0.jpg", 10), deep + "a.txt", "\\a.txt"}) {
    try {
      m_->OpenFile(*s_, path);
      ADD_FAILURE() << "opened: " << path;
    } catch (const Error& e) {
      // A folder, a pipe, a link and a missing file give the same answer, so the caller cannot
      // tell them apart.
      EXPECT_TRUE(Is(e, ErrFileNotFound)) << path << ": " << e.what();
      EXPECT_STREQ(e.what(), "fichier introuvable");
    }
  }
}

TEST_F(FilesTest, ConcurrentUploadsShareTheCap) {
  // Eight uploads of 300 KiB announced together into a folder of 1 MiB: the
  // first three to claim their size are stored, the others refused at once.
  constexpr int kUploads = 8;
  constexpr int64_t kSize = 300 * 1024;
  Start(1 << 20);
  std::latch started(kUploads);
  std::atomic<int> stored{0}, full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      started.arrive_and_wait();
      try {
        Store(*m_, *s_, "f" + std::to_string(i), std::string(kSize, static_cast<char>('a' + i)), 4096, kSize);
        ++stored;
      } catch (const Error& e) {
        if (Is(e, ErrFull)) ++full;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Three claims take 921600 of the 1048576 bytes; a fourth would need 1228800.
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(full, kUploads - 3);
  Listing l = m_->List(*s_);
  EXPECT_EQ(l.Used, stored * kSize);
  for (const auto& f : l.Files) EXPECT_EQ(f.Size, kSize) << f.Path;
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});

  // Once the stored files are gone (removed on the remote desktop), the room is back.
  for (const auto& f : l.Files) ASSERT_EQ(unlink((s_->Dir + "/" + f.Path).c_str()), 0);
  // The 921600 bytes remain in claimed_ and stored_; with the folder empty, base is -921600, so
  // the full cap is open again.
  EXPECT_FALSE(SaveFull("tout.bin", std::string(1 << 20, 'z')));
}

// Uploads of unknown size racing into one folder claim each piece before
// writing it: what they hold on disk, temporary files included, never passes
// the cap, whichever of them end up stored.
TEST_F(FilesTest, RacingUploadsNeverHoldMoreThanTheCapOnDisk) {
  constexpr int kUploads = 16;
  constexpr int64_t kCap = 2 << 20;
  Start(kCap);
  std::atomic<bool> done{false};
  int64_t peak = 0;
  std::thread watcher([&] {
    while (!done) {
      // A stored file is a second link to its upload's bytes: count each once.
      int64_t held = 0;
      std::set<ino_t> seen;
      std::error_code ec;
      // Files vanish during the walk; an error ends this pass and the next one starts afresh.
      for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::end(it); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && seen.insert(st.st_ino).second) {
          held += st.st_size;
        }
      }
      peak = std::max(peak, held);
    }
  });
  std::latch started(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      started.arrive_and_wait();
      try {
        // Each upload alone would fill the cap, so at most one can be stored, and perhaps none.
        Store(*m_, *s_, "r" + std::to_string(i), std::string(kCap, 'r'), 64 << 10);
      } catch (const Error& e) {
        EXPECT_TRUE(Is(e, ErrFull)) << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The watcher is stopped after the last upload has ended. peak is an ordinary variable, so it is
  // read only once the watcher is joined.
  done = true;
  watcher.join();
  EXPECT_LE(peak, kCap);
  EXPECT_LE(m_->List(*s_).Used, kCap);
  EXPECT_EQ(Names(base_), std::vector<std::string>{ID('f')});
}

}  // namespace
}  // namespace kiv::transfer
