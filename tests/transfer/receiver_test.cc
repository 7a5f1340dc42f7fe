/*
 * Plays the sender to recv_files from a scripted byte stream, then checks the destination tree,
 * the exit code and the bytes written to the redo pipe. A script holds replies for two phases,
 * with le32(-1) closing each phase. Replies name files by their position in the list, so the order
 * of the add() calls fixes the numbers used in the scripts. An index on the redo pipe asks for
 * that file again in the second phase, and a -1 there ends the requests. feed() must come before
 * recv_files, which reads the script from its start.
 */
#include "transfer/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"
#include "transfer/transfer_fixture.h"

namespace kavit {
namespace {

using kavit_test::path_exists;
using kavit_test::read_file;
using kavit_test::write_file;

class ReceiverTest : public TransferFixture {};

TEST_F(ReceiverTest, VerifiedFileReplacesTheOldOne) {
  write_file(at("f"), "old contents");
  add("f", S_IFREG | 0640, 5, 123456);
  feed(literal_reply(0, "hello", file_sum("hello")) + le32(-1) + le32(-1));
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), 0);
  EXPECT_EQ(read_file(at("f")), "hello");
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  // Mode and time come from the list entry, not from the file that was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 123456);
  // A lone -1 means that no file was asked for again.
  EXPECT_EQ(redo_bytes(), le32(-1));
  EXPECT_EQ(temp_files(), 0);
}

// A rebuilt file that fails its checksum never replaces the good one: in the
// first phase it is asked for again, in the second it is reported.
TEST_F(ReceiverTest, FailedChecksumKeepsOldFileAndRedoesThenReports) {
  write_file(at("f"), "old contents");
  add("f", S_IFREG | 0644, 5);
  std::string bad(SUM_LENGTH, '\0');
  // Both replies carry a checksum that does not match their data, one in each phase.
  feed(literal_reply(0, "hello", bad) + le32(-1) + literal_reply(0, "hellx", bad) + le32(-1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), EXIT_PARTIAL_TRANSFER);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: file corruption in f. File changed during transfer?\n"),
            std::string::npos);
  EXPECT_EQ(read_file(at("f")), "old contents");
  // The 0 is the index of "f" after the first mismatch. The second mismatch adds nothing, since no
  // further phase could answer it.
  EXPECT_EQ(redo_bytes(), le32(0) + le32(-1));
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(ReceiverTest, SecondPhaseRepairsAFirstPhaseMismatch) {
  add("f", S_IFREG | 0644, 5);
  std::string bad(SUM_LENGTH, '\0');
  feed(literal_reply(0, "hello", bad) + le32(-1) + literal_reply(0, "hello", file_sum("hello")) +
       le32(-1));
  // The result is 0 because a mismatch that the second phase repairs does not count as a failure.
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), 0);
  EXPECT_EQ(read_file(at("f")), "hello");
  EXPECT_EQ(redo_bytes(), le32(0) + le32(-1));
}

// A reply for a file that cannot be created is read in full and dropped: the
// next file still arrives and the run ends with the partial-transfer code.
TEST_F(ReceiverTest, UncreatableFileIsSkippedAndTheNextArrives) {
  // "ro/x" lies below a symlink that leaves the tree.
  ASSERT_EQ(symlink("/", at("ro").c_str()), 0);
  // The indices are a=0, ro=1, ro/x=2 and z=3. The script has no reply for 1, since a symlink has
  // no data to send.
  add("a", S_IFREG | 0644, 3);
  add("ro", S_IFLNK | 0777);
  add("ro/x", S_IFREG | 0644, 3);
  add("z", S_IFREG | 0644, 3);
  // The bytes of "xxx" and its checksum must be consumed although they are unwanted; otherwise the
  // index of "z" would be read from the middle of them.
  feed(literal_reply(0, "aaa", file_sum("aaa")) + literal_reply(2, "xxx", file_sum("xxx")) +
       literal_reply(3, "zzz", file_sum("zzz")) + le32(-1) + le32(-1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), EXIT_PARTIAL_TRANSFER);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("outside the destination"), std::string::npos) << err;
  EXPECT_EQ(read_file(at("a")), "aaa");
  EXPECT_EQ(read_file(at("z")), "zzz");
  // "ro" points to "/", so this is where ro/x would have landed had the link been followed.
  EXPECT_FALSE(path_exists("/x"));
}

TEST_F(ReceiverTest, TempDirHoldsTheTemporaryFile) {
  // This folder lies beside the destination root, not below it. temp_files() looks only in the
  // root, so it would catch a temporary file left there instead.
  kavit_test::make_dirs(dir / "tmp");
  std::string temp = dir / "tmp";
  opt.temp_dir = temp.c_str();
  add("f", S_IFREG | 0644, 2);
  feed(literal_reply(0, "hi", file_sum("hi")) + le32(-1) + le32(-1));
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), 0);
  EXPECT_EQ(read_file(at("f")), "hi");
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(ReceiverTest, MakeTempNameLimits) {
  char buf[1024];
  ASSERT_EQ(make_temp_name(buf, "dir/file"), 1);
  EXPECT_STREQ(buf, "dir/.file.XXXXXX");
  ASSERT_EQ(make_temp_name(buf, "file"), 1);
  EXPECT_STREQ(buf, ".file.XXXXXX");
  // The 9 are the leading dot, the seven characters of ".XXXXXX" and the ending null: 1015 + 9 =
  // 1024, giving a string length of 1023. One more "a" would need 1025 and is refused with 0.
  std::string longest(1015, 'a');  // + 9 is exactly 1024
  ASSERT_EQ(make_temp_name(buf, longest.c_str()), 1);
  EXPECT_EQ(strlen(buf), 1023u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(make_temp_name(buf, (longest + "a").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "filename too long\n");
  // With temp_dir set, the "dir/" part of the name is dropped and the temporary file goes straight
  // into that folder.
  opt.temp_dir = "/tmp";
  ASSERT_EQ(make_temp_name(buf, "dir/file"), 1);
  EXPECT_STREQ(buf, "/tmp/.file.XXXXXX");
}

TEST_F(ReceiverTest, DeletePassRemovesWhatTheSenderLacks) {
  opt.delete_mode = 1;
  opt.verbose = 1;
  write_file(at("keep"), "k");
  write_file(at("gone"), "g");
  write_file(at("sub/old"), "o");
  file_entry* top = add(".", S_IFDIR | 0755);
  // This flag marks the directory whose contents are compared with the list.
  top->flags = FL_TOP_LEVEL;
  add("keep", S_IFREG | 0644, 1);
  // Both phases are empty, so the deletions do not depend on any file being transferred.
  feed(le32(-1) + le32(-1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(recv_files(in, list, nullptr, redo_write), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(path_exists(at("keep")));
  EXPECT_FALSE(path_exists(at("gone")));
  // Neither "sub" nor "sub/old" is in the list, so the directory goes along with its contents.
  EXPECT_FALSE(path_exists(at("sub")));
  EXPECT_NE(out.find("deleting gone\n"), std::string::npos) << out;
}

TEST_F(ReceiverTest, DeletePassSkippedAfterSenderIOError) {
  opt.delete_mode = 1;
  write_file(at("gone"), "g");
  file_entry* top = add(".", S_IFDIR | 0755);
  top->flags = FL_TOP_LEVEL;
  // After a read error at the sender the list may be incomplete, so a name missing from it does
  // not prove that the file is gone there.
  proto.io_error = 1;
  feed(le32(-1) + le32(-1));
  testing::internal::CaptureStdout();
  recv_files(in, list, nullptr, redo_write);
  // The exact match also rules out any line about a deletion.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IO error encountered - skipping file deletion\n");
  proto.io_error = 0;
  EXPECT_TRUE(path_exists(at("gone")));
}

// A top-level directory reached through a link that leaves the tree is not
// scanned: nothing outside is deleted.
TEST_F(ReceiverTest, DeletePassNeverLeavesTheTree) {
  opt.delete_mode = 1;
  write_file(dir / "outside/victim", "v");
  // The link resolves from the root, so "d" leads to the "outside" folder beside it, where the
  // victim lies.
  ASSERT_EQ(symlink("../outside", at("d").c_str()), 0);
  opt.relative = 1;
  file_entry* top = add("d", S_IFDIR | 0755);
  top->flags = FL_TOP_LEVEL;
  opt.copy_links = 1;  // would make the listing follow the link
  feed(le32(-1) + le32(-1));
  // The messages are captured and dropped; only the survival of the outside file is checked.
  testing::internal::CaptureStderr();
  recv_files(in, list, nullptr, redo_write);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(path_exists(dir / "outside/victim"));
}

using ReceiverDeathTest = ReceiverTest;

TEST_F(ReceiverDeathTest, BadPeerInputIsFatalAndLeavesTheDestination) {
  write_file(at("f"), "old");
  add("d", S_IFDIR | 0755);
  add("f", S_IFREG | 0644, 5);
  // The messages are regular expressions, hence the escaped parentheses; an empty one matches any
  // output and leaves only the exit code to check. With "d" at 0 and "f" at 1, index 7 is out of
  // range and 0 names a directory. The truncated case announces 5 bytes and supplies 2.
  struct {
    const char* name;
    std::string script;
    const char* message;
  } cases[] = {
      {"index out of range", le32(7), "Invalid file index 7 in recv_files \\(count=2\\)"},
      {"negative index", le32(-5), "Invalid file index -5"},
      {"index of a directory", le32(0), "Invalid file index 0"},
      {"truncated literal", le32(1) + le32(0) + le32(700) + le32(0) + le32(5) + "he",
       "unexpected EOF"},
      {"literal run too long", le32(1) + le32(0) + le32(700) + le32(0) + le32(1 << 30), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own script, read from the first byte, whatever the case before it
    // consumed.
    feed(c.script);
    // recv_files ends its process here, so EXPECT_EXIT runs it in a child and the test goes on to
    // inspect the tree.
    EXPECT_EXIT(recv_files(in, list, nullptr, redo_write), testing::ExitedWithCode(1), c.message);
    EXPECT_EQ(read_file(at("f")), "old");
    // The fatal exit must also remove a partly written temporary file, as in the truncated case.
    EXPECT_EQ(temp_files(), 0);
  }
}

}  // namespace
}  // namespace kavit
