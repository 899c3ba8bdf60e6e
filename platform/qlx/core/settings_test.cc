// The broker's settings: QLX_SYNC values taken and refused, and the action named for a
// home that cannot be used.
#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qlx {
namespace {

// The start-up log names the database in use, never who logs in or with what password.
TEST(SettingsTest, ShownAddressDropsUserPasswordAndParameters) {
  const struct {
    const char* address;
    const char* shown;
  } rows[] = {
      {"postgresql://broker:s3cret@db.example:5433/zvr", "postgresql://db.example:5433/zvr"},
      {"postgres://broker@127.0.0.1/zvr?password=s3cret", "postgres://127.0.0.1/zvr"},
      {"postgresql://u:p%40ss@host/db?sslmode=require", "postgresql://host/db"},
      {"postgresql://host/db", "postgresql://host/db"},
      {"postgresql:///zvr?host=/tmp/pg&user=broker", "postgresql:///zvr"},
      // Passwords written without percent-escapes: no part of one shows.
      {"postgresql://zvr:s3/cret@db.example/zvr", "postgresql://db.example/zvr"},
      {"postgresql://zvr:s3@cret@db.example/zvr", "postgresql://db.example/zvr"},
      {"postgresql://zvr:s3?cret@db.example/zvr", "postgresql://..."},
      {"postgresql://zvr:s3?cret@db.example", "postgresql://..."},
      {"postgresql://db.example?password=s3@cret", "postgresql://..."},
      {"postgresql://db.example/zvr?password=s3@cret", "postgresql://..."},
      {"/var/lib/zvr/broker", "/var/lib/zvr/broker"},
  };
  for (const auto& row : rows) EXPECT_EQ(shownAddress(row.address), row.shown) << row.address;
}

// Sets (null: unsets) an environment variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* const name_;
  bool had_ = false;
  std::string old_;
};

// An error names the broker it looked in: the home made absolute (the default ./.qlx
// included, which is where a forgotten QLX_HOME leads), or the database without secrets.
TEST(SettingsTest, BrokerInUseNamesTheHomeOrTheDatabaseWithoutSecrets) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* home;    // QLX_HOME; null: unset
    const char* broker;  // QLX_BROKER; null: unset
    std::string named;
  } rows[] = {
      {nullptr, nullptr, "broker home " + cwd + "/.qlx"},
      {"", nullptr, "broker home " + cwd + "/.qlx"},
      {"", "", "broker home " + cwd + "/.qlx"},
      {"no-such-folder/home", nullptr, "broker home " + cwd + "/no-such-folder/home"},
      {"/no-such-folder/home", nullptr, "broker home /no-such-folder/home"},
      {"/", nullptr, "broker home /"},
      {"/no-such-folder/home", "postgresql://zvr:s3cret@db.example:5433/zvr?sslmode=require",
       "broker database postgresql://db.example:5433/zvr"},
      {nullptr, "postgres://zvr@db/zvr?password=s3cret", "broker database postgres://db/zvr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.home ? row.home : "(unset)") + " " +
                 (row.broker ? row.broker : "(unset)"));
    ScopedEnv home("QLX_HOME", row.home), broker("QLX_BROKER", row.broker);
    EXPECT_EQ(brokerInUse(), row.named);
    EXPECT_EQ(brokerInUse().find("s3cret"), std::string::npos);
  }
}

// A capped text takes the broker's name only whole: at its exact length, not one byte
// under; and an empty text (or a limit of nothing) stays as it is.
TEST(SettingsTest, WithBrokerInUseAppendsOnlyWhatFits) {
  ScopedEnv home("QLX_HOME", "/h"), broker("QLX_BROKER", nullptr);
  const std::string named = "refused (broker home /h)";
  const struct {
    std::string text;
    size_t limit;
    std::string out;
  } rows[] = {
      {"refused", named.size(), named},
      {"refused", named.size() + 1, named},
      {"refused", named.size() - 1, "refused"},
      {"refused", 0, "refused"},
      {"", 100, " (broker home /h)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(withBrokerInUse(row.text, row.limit), row.out) << row.limit;
}

TEST(SettingsTest, SyncModeAcceptsFullAndNormalInAnyCaseOnly) {
  const struct {
    const char* value;  // null: unset
    bool accepted;
    SyncMode mode;
  } rows[] = {
      {nullptr, true, SyncMode::kNormal}, {"", true, SyncMode::kNormal},
      {"NORMAL", true, SyncMode::kNormal}, {"normal", true, SyncMode::kNormal},
      {"FULL", true, SyncMode::kFull},     {"full", true, SyncMode::kFull},
      {"Full", true, SyncMode::kFull},     {"fulll", false, SyncMode::kNormal},
      {"FULL ", false, SyncMode::kNormal}, {"OFF", false, SyncMode::kNormal},
      {"1", false, SyncMode::kNormal},     {"EXTRA", false, SyncMode::kNormal},
  };
  const char* saved = getenv("QLX_SYNC");
  const std::string before = saved ? saved : "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      setenv("QLX_SYNC", row.value, 1);
    else
      unsetenv("QLX_SYNC");
    SyncMode mode = SyncMode::kFull;
    std::string error;
    EXPECT_EQ(syncModeSetting(mode, error), row.accepted);
    EXPECT_EQ(mode, row.mode);
    EXPECT_EQ(fullSyncSetting(), row.accepted && row.mode == SyncMode::kFull);
    if (row.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_NE(settingsSummary("/").find(std::string("QLX_SYNC ") + syncModeName(mode)),
                std::string::npos);
    } else {
      EXPECT_EQ(error.rfind(std::string("QLX_SYNC=") + row.value + " is not a sync mode: set "
                            "it to FULL or NORMAL", 0), 0u) << error;
    }
  }
  if (saved)
    setenv("QLX_SYNC", before.c_str(), 1);
  else
    unsetenv("QLX_SYNC");
}

class HomeActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qlx-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    chmod((dir_ + "/closed").c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(HomeActionTest, SaysWhatIsWrongWithTheHome) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(homeAction(dir_), "");
  EXPECT_EQ(homeAction(dir_ + "/missing"), "");  // created when missing: nothing to say
  EXPECT_NE(homeAction(dir_ + "/file").find(" is not a folder: set QLX_HOME to a folder"),
            std::string::npos);
  EXPECT_NE(settingsSummary(dir_ + "/.").find("broker home " + dir_ + ","), std::string::npos);
}

// A home of another user: judged by an unprivileged process (root may open anything).
TEST_F(HomeActionTest, NamesTheOwnerOfAClosedHome) {
  const std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    EXPECT_NE(homeAction(closed).find("is closed to this user"), std::string::npos);
    return;
  }
  chmod(dir_.c_str(), 0755);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string action = homeAction(closed);
    _exit(action.find("belongs to uid 0 and is closed to this user (uid 65534): run as the "
                      "user who created and loaded it") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qlx
