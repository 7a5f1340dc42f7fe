/*
 * Checks how configuration text becomes settings, by writing it to a temporary file, loading it
 * and asking the accessor functions for the result. The accessors take no handle, so they answer
 * from state left by the latest load_config call, and a load has to come before the reads. Modules
 * are numbered from 0 in order of first appearance, and that index selects the module in the mod_
 * accessors and resolve_module_ids. Messages arrive in a separate list and do not by themselves
 * mean failure: 1 is returned for a load that worked, 0 for a refused one.
 */
#include "daemon/params.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <syslog.h>

#include <string>

#include "support/temp_dir.h"

namespace kavit {
namespace {

class ParamsTest : public testing::Test {
 protected:
  // Writes text as the configuration and loads it; the messages are kept.
  int load(const std::string& text, bool globals_only = false) {
    kavit_test::write_file(file_, text);
    // Without this, a test that loads twice would see the first load's messages mixed with the
    // second's.
    messages_.clear();
    return load_config(file_.c_str(), globals_only, &messages_);
  }
  std::string messages() const {
    std::string all;
    for (const std::string& m : messages_) all += m;
    return all;
  }

  kavit_test::temp_dir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string file_ = tmp_ / "kavitd.conf";
  message_list messages_;
};

TEST_F(ParamsTest, DefaultsWithEmptyFile) {
  ASSERT_EQ(load(""), 1);
  EXPECT_EQ(cfg_max_connections(), 0);
  EXPECT_STREQ(cfg_lock_file(), "/var/run/kavitd.lock");
  EXPECT_EQ(cfg_syslog_facility(), LOG_DAEMON);
  EXPECT_STREQ(cfg_motd_file(), "");
  EXPECT_STREQ(cfg_log_file(), "");
  EXPECT_STREQ(cfg_socket_options(), "");
  EXPECT_EQ(module_count(), 0);
  EXPECT_EQ(find_module("x"), -1);
  // Out-of-range indexes give the defaults.
  EXPECT_TRUE(mod_read_only(7));
  EXPECT_TRUE(mod_list(-1));
  EXPECT_STREQ(mod_uid(3), "nobody");
  EXPECT_STREQ(mod_gid(3), "nobody");
  EXPECT_STREQ(mod_path(3), "");
  EXPECT_EQ(messages(), "");
}

TEST_F(ParamsTest, GlobalsModulesAndDefaults) {
  // Lines before the first section set globals, or defaults for the modules: "read only" and
  // "comment" here reach any module that does not set its own. MAXCONNECTIONS matches "max
  // connections" because case and white space in parameter names are ignored.
  ASSERT_EQ(load("MAXCONNECTIONS = 4\n"
                 "motd file = /etc/motd\n"
                 "read only = no\n"
                 "comment = default comment\n"
                 "[pub]\n"
                 "path = /srv/pub\n"
                 "[priv]\n"
                 "path =\n"
                 "read only = yes\n"
                 "list = False\n"
                 "auth users = alice, bob\n"
                 "[ P U B ]\n"
                 "comment = public  files\n"),
            1);
  EXPECT_EQ(cfg_max_connections(), 4);
  EXPECT_STREQ(cfg_motd_file(), "/etc/motd");
  // Three section headers give two modules, since "[ P U B ]" reopens pub instead of adding a
  // third.
  ASSERT_EQ(module_count(), 2);
  int pub = find_module("pub");
  int priv = find_module("PRIV");
  ASSERT_EQ(pub, 0);
  ASSERT_EQ(priv, 1);
  EXPECT_STREQ(mod_name(priv), "priv");  // the name as configured
  EXPECT_EQ(find_module("p ub"), -1);    // white space counts in a request
  EXPECT_STREQ(mod_path(pub), "/srv/pub");
  EXPECT_STREQ(mod_path(priv), "");  // empty counts as set
  EXPECT_FALSE(mod_read_only(pub));  // default from the global section
  EXPECT_TRUE(mod_read_only(priv));
  EXPECT_TRUE(mod_list(pub));
  EXPECT_FALSE(mod_list(priv));
  EXPECT_STREQ(mod_comment(pub), "public  files");  // "[ P U B ]" added to pub
  EXPECT_STREQ(mod_comment(priv), "default comment");
  EXPECT_STREQ(mod_auth_users(priv), "alice, bob");
  EXPECT_STREQ(mod_auth_users(pub), "");
}

TEST_F(ParamsTest, ReportedAndSkippedParameters) {
  ASSERT_EQ(load("bogus = 1\n"
                 "-x = 1\n"
                 "read only = maybe\n"
                 "[m]\n"
                 "log file = /tmp/l\n"
                 "path = /m\n"),
            1);
  // The list is compared whole, so order and count matter: "bogus" yields two messages but "-x"
  // only one.
  EXPECT_EQ(messages(),
            "Unknown parameter encountered: \"bogus\"\n"
            "Ignoring unknown parameter \"bogus\"\n"
            "Ignoring unknown parameter \"-x\"\n"
            "Badly formed boolean in configuration file: \"maybe\".\n"
            "Global parameter log file found in service section!\n");
  // The misplaced global is reported and dropped, while the path line after it still takes effect.
  EXPECT_STREQ(cfg_log_file(), "");
  // "maybe" leaves the built-in default, yes, in place.
  EXPECT_TRUE(mod_read_only(0));
  EXPECT_STREQ(mod_path(0), "/m");
}

TEST_F(ParamsTest, IntegersAndFacilities) {
  struct row {
    const char* text;
    int max_connections;
    int facility;
  } rows[] = {
      {"max connections = many\nsyslog facility = LOCAL3\n", 0, LOG_LOCAL3},
      {"max connections = -3\nsyslog facility = 17\n", -3, 17},
      {"max connections = 12abc\nsyslog facility = nosuch\n", 12, LOG_DAEMON},
      {"syslog facility = security\n", 0, LOG_AUTH},
      {"max connections = 99999999999\n", 2147483647, LOG_DAEMON},
  };
  // Bad numbers do not fail the load: "many" gives 0, "12abc" keeps its leading 12, and
  // 99999999999 stops at the largest int. A numeric facility such as 17 passes through unchanged,
  // and an unknown name leaves LOG_DAEMON.
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    ASSERT_EQ(load(r.text), 1);
    EXPECT_EQ(cfg_max_connections(), r.max_connections);
    EXPECT_EQ(cfg_syslog_facility(), r.facility);
  }
}

TEST_F(ParamsTest, EveryLoadStartsFromTheDefaults) {
  ASSERT_EQ(load("max connections = 3\nlog file = /tmp/x\nread only = no\n[a]\npath = /a\n"), 1);
  EXPECT_EQ(cfg_max_connections(), 3);
  ASSERT_EQ(load("[b]\npath = /b\n"), 1);
  EXPECT_EQ(cfg_max_connections(), 0);
  EXPECT_STREQ(cfg_log_file(), "");
  EXPECT_EQ(module_count(), 1);
  EXPECT_EQ(find_module("a"), -1);
  EXPECT_TRUE(mod_read_only(find_module("b")));
}

TEST_F(ParamsTest, GlobalsOnlyAndFailedLoads) {
  ASSERT_EQ(load("lock file = /tmp/l\n[m]\npath = /m\n", true), 1);
  EXPECT_STREQ(cfg_lock_file(), "/tmp/l");
  EXPECT_EQ(module_count(), 0);
  // One bad header fails the whole load, even after a valid module.
  EXPECT_EQ(load("[m]\npath = /m\n[]\n"), 0);
  EXPECT_NE(messages().find("Empty section name"), std::string::npos);
  // The explicit length carries the text past the embedded null; built from the bare literal, the
  // string would end at "/m".
  EXPECT_EQ(load(std::string("[m]\npath = /m\0\nhosts deny = *\n", 31)), 0);
  std::string missing = tmp_ / "missing.conf";
  message_list m;
  // Called directly because load() would first create the file it names.
  EXPECT_EQ(load_config(missing.c_str(), false, &m), 0);
  ASSERT_FALSE(m.empty());
  EXPECT_NE(m[0].find("Unable to open configuration file"), std::string::npos);
  // A name longer than a path may be is refused, not cut to another file's.
  std::string long_name = file_ + std::string(1100, 'x');
  m.clear();
  EXPECT_EQ(load_config(long_name.c_str(), false, &m), 0);
  // Stops the test before m[0] is read from an empty list, and shows that no open error follows
  // the refusal.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "params:OpenConfFile() - Configuration file name too long.\n");
}

TEST(CompareLoose, IgnoresCaseAndWhiteSpace) {
  EXPECT_EQ(compare_loose("max connections", "MaxConnections"), 0);
  EXPECT_EQ(compare_loose(" a b\t", "ab"), 0);
  EXPECT_EQ(compare_loose(nullptr, nullptr), 0);
  // Null sorts before the empty string, so the two are not interchangeable.
  EXPECT_LT(compare_loose(nullptr, ""), 0);
  EXPECT_GT(compare_loose("", nullptr), 0);
  EXPECT_LT(compare_loose("a", "b"), 0);
  EXPECT_LT(compare_loose("ab", "abc"), 0);
}

// Adds nothing to the fixture; it only groups the id tests under their own suite name.
class ModuleIds : public ParamsTest {};

TEST_F(ModuleIds, NamesNumbersAndRefusals) {
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  struct group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  // Copied because later lookups may overwrite the static storage that getpwuid and getgrgid
  // return.
  std::string root_name = root->pw_name;
  std::string root_group_name = root_group->gr_name;
  struct row {
    std::string uid, gid;
    id_result result;
    uid_t want_uid;
    gid_t want_gid;
  } rows[] = {
      {root_name, root_group_name, ID_OK, 0, 0},
      {"4242", "4343", ID_OK, 4242, 4343},  // numbers need no database entry
      {"0ops", "0", ID_BAD_UID, 0, 0},
      {"0", "0ops", ID_BAD_GID, 0, 0},
      {"", "0", ID_BAD_UID, 0, 0},
      {"4294967295", "0", ID_BAD_UID, 0, 0},  // the "no id" value
      {"4294967296", "0", ID_BAD_UID, 0, 0},
      {"0", "99999999999999999999", ID_BAD_GID, 0, 0},
      {"-1", "0", ID_BAD_UID, 0, 0},
      {"no-such-user-here", "0", ID_BAD_UID, 0, 0},
      {"0", "no-such-group-here", ID_BAD_GID, 0, 0},
  };
  // Unlike max connections, an id must be numeric to its end, so "0ops" is refused rather than
  // read as 0. 4294967296 is one past 32 bits and would wrap to 0, root's id, if it were merely
  // cut down.
  for (const row& r : rows) {
    SCOPED_TRACE(r.uid + " / " + r.gid);
    ASSERT_EQ(load("[m]\nuid = " + r.uid + "\ngid = " + r.gid + "\n"), 1);
    // Starts at 1 so that a row wanting 0 passes only if the call really stored it.
    uid_t uid = 1;
    gid_t gid = 1;
    EXPECT_EQ(resolve_module_ids(0, &uid, &gid), r.result);
    if (r.result == ID_OK) {
      EXPECT_EQ(uid, r.want_uid);
      EXPECT_EQ(gid, r.want_gid);
    }
  }
}

TEST_F(ModuleIds, MissingGidUsesNobodyOrTheUsersGroup) {
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(load("[m]\nuid = 0\n"), 1);
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(resolve_module_ids(0, &uid, &gid), ID_OK);
  // The expected group depends on the host: the group "nobody" where it exists, otherwise the
  // primary group of the module's user, here root.
  if (struct group* nobody = getgrnam("nobody")) {
    EXPECT_EQ(gid, nobody->gr_gid);
  } else {
    EXPECT_EQ(gid, root->pw_gid);
  }
  // An explicit "nobody" stays what it says.
  ASSERT_EQ(load("[m]\nuid = 0\ngid = nobody\n"), 1);
  id_result r = resolve_module_ids(0, &uid, &gid);
  // With gid written out there is no fallback to the user's group, so a host without "nobody" must
  // refuse.
  EXPECT_EQ(r, getgrnam("nobody") != nullptr ? ID_OK : ID_BAD_GID);
  // A set default in the global section counts as explicit too.
  ASSERT_EQ(load("gid = no-such-group-here\n[m]\nuid = 0\n"), 1);
  EXPECT_EQ(resolve_module_ids(0, &uid, &gid), ID_BAD_GID);
}

}  // namespace
}  // namespace kavit
