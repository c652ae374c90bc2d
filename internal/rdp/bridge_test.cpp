/*
 * Checks the bridge search with real files in a temporary folder made anew for each test, and the
 * layout codes against exact matches. The search also looks outside that folder, so the refusal
 * test first makes sure no bridge is installed there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/rdp/rdp.h"

namespace kiv::rdp {
namespace {

namespace fs = std::filesystem;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-rdp-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n";
    // The mode is set after creation because the umask would otherwise take bits away.
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// The other candidates (beside the test program, /usr/local/bin) hold no
// bridge on a machine where kiv-rdp is not installed.
bool NoInstalledBridge() {
  return access("/usr/local/bin/kiv-rdp", F_OK) != 0 &&
         !fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "kiv-rdp");
}

TEST_F(BridgeTest, ConfiguredExecutableComesFirst) {
  std::string path = File("kiv-rdp", 0700);
  EXPECT_EQ(Bridge(path), path);
  // Any one execute bit will do, and a link is followed.
  std::string other = File("other", 0601);
  // The path comes back as configured, not resolved to the link's target.
  fs::create_symlink(other, dir_ + "/link");
  EXPECT_EQ(Bridge(dir_ + "/link"), dir_ + "/link");
}

TEST_F(BridgeTest, FoldersAndPlainFilesAreSkipped) {
  // With a bridge installed, the search would find it after each bad path and nothing would be
  // thrown.
  ASSERT_TRUE(NoInstalledBridge());
  for (const std::string& configured :
       {dir_, File("plain", 0644), dir_ + "/missing", std::string()}) {
    try {
      Bridge(configured);
      ADD_FAILURE() << configured << " accepté";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrBridgeNotFound)) << e.what();
      EXPECT_STREQ(e.what(), "passerelle RDP (kiv-rdp) introuvable : relancer l'installation de Kiv");
    }
  }
}

TEST(Layouts, AcceptExactlyTheThreeCodes) {
  for (std::string_view code : {"fr", "fr-linux", "us"}) EXPECT_TRUE(IsLayout(code)) << code;
  // Case and trailing spaces count.
  for (std::string_view code : {"", "de", "FR", "fr "}) EXPECT_FALSE(IsLayout(code)) << code;
}

}  // namespace
}  // namespace kiv::rdp
