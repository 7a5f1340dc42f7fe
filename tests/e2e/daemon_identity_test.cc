// Whose rights a module is served with: a daemon started with root's and
// adm's groups must not pass them on to a module served as nobody, and a
// daemon that is not root cannot serve a module at all.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include "e2e/daemon_util.h"

namespace e2e {
namespace {

TEST(DaemonIdentity, ModuleServedAsNobodyKeepsNoSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon with other groups";
  KAVIT_NEED_TOOL("setpriv", "util-linux");
  temp_dir tmp;
  std::string mod = tmp / "mod";
  make_module_dir(mod);
  write_file(mod + "/open.txt", "for everyone\n", 0644);
  write_file(mod + "/adm-only.txt", "for root and adm\n", 0640);
  ASSERT_EQ(chown((mod + "/adm-only.txt").c_str(), 0, 4), 0);
  daemon_runner d(tmp.path);
  std::string why;
  // No uid or gid: the module is served as nobody with nobody's own group.
  ASSERT_TRUE(d.start(d.base_globals() + "[mod]\n  path = " + mod + "\n", &why, {},
                      {"setpriv", "--groups", "0,4", "--"}))
      << why;
  std::string status = read_file("/proc/" + std::to_string(d.pid) + "/status");
  ASSERT_TRUE(contains(status, "Groups:\t0 4")) << "the daemon was not started with groups 0,4:\n"
                                                << status;

  std::string out = tmp / "out";
  run_result r = run(d.client({"-rt", "127.0.0.1::mod/", out + "/"}));
  EXPECT_EQ(r.exit_code, 23) << "out: " << r.out << "\nerr: " << r.err;
  EXPECT_EQ(read_file(out + "/open.txt"), "for everyone\n");
  EXPECT_FALSE(exists(out + "/adm-only.txt")) << "a file readable only by root and adm was served";
  EXPECT_TRUE(contains(r.err, "adm-only.txt")) << r.err;
  EXPECT_TRUE(wait_no_descendants(d.pid, 5000));
}

TEST(DaemonIdentity, DaemonThatIsNotRootAnswersChrootFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  KAVIT_NEED_TOOL("setpriv", "util-linux");
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  temp_dir tmp;
  chmod(tmp.path.c_str(), 0755);
  // The build folder may not be open to nobody: run a copy of the binary.
  std::string binary = tmp / "kavit";
  ASSERT_EQ(run({"cp", kavit_binary(), binary}).exit_code, 0);
  chmod(binary.c_str(), 0755);
  std::string run_dir = tmp / "run";
  make_module_dir(run_dir);
  ASSERT_EQ(chown(run_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string mod = tmp / "mod";
  make_module_dir(mod);
  write_file(mod + "/a.txt", "a\n");

  daemon_runner d(run_dir);
  d.binary = binary;
  std::string why;
  ASSERT_TRUE(d.start(d.base_globals() + "[mod]\n  path = " + mod + "\n", &why, {},
                      {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                       "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"}))
      << why;
  raw_client c;
  EXPECT_EQ(first_reply(c, d.port, "mod"), "@ERROR: chroot failed");
  EXPECT_TRUE(c.wait_closed(5000));

  std::string out = tmp / "out";
  run_result r = run(d.client({"-r", "127.0.0.1::mod/", out + "/"}));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out + r.err, "@ERROR: chroot failed")) << r.out << r.err;
  EXPECT_FALSE(exists(out + "/a.txt"));
  EXPECT_TRUE(wait_no_descendants(d.pid, 5000));
}

}  // namespace
}  // namespace e2e
