/*
 * Checks how user and group names travel with their ids and how the receiver turns the sender's
 * ids into local ones. The sending tests record ids with add_uid and add_gid, then compare the
 * bytes that send_uid_list writes. The receiving tests feed such bytes and fill a list with the
 * sender's ids, which recv_uid_list rewrites in place. The owner, group and numeric_ids options
 * decide which lists are on the wire, so both ends must agree on them or the reader loses its
 * place in the stream.
 */
#include "flist/uidlist.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>

#include "flist/flist.h"
#include "flist/flist_fixture.h"
#include "io/channel.h"

namespace kavit {
namespace {

// A user and a group that exist here with a non-zero id, and ids that have
// no name here.
struct known_names {
  uint32_t uid = 0, gid = 0;
  std::string user, group;
  bool found = false;
};

// Id 0 is rejected because it is never sent with a name: on the wire it ends a list. The names are
// copied into strings, since getpwnam and getgrnam return storage that later lookups may
// overwrite.
known_names find_names() {
  known_names k;
  struct passwd* pw = getpwnam("daemon");
  struct group* gr = getgrnam("daemon");
  if (pw && gr && pw->pw_uid != 0 && gr->gr_gid != 0) {
    k.uid = pw->pw_uid;
    k.gid = gr->gr_gid;
    k.user = pw->pw_name;
    k.group = gr->gr_name;
    k.found = true;
  }
  return k;
}

constexpr uint32_t NAMELESS_ID = 3987654;

class NameLists : public FlistFixture {
 protected:
  // One entry is the id in four little-endian bytes, a length byte, and the name without a NUL. Id
  // 5001 with "abc" gives 89 13 00 00 03 61 62 63.
  std::string wire_name(int32_t id, const std::string& name) {
    return le32(static_cast<uint32_t>(id)) + byte(static_cast<int>(name.size())) + name;
  }
};

TEST_F(NameLists, SenderRecordsEachNamedIdOnceAndSendsBothLists) {
  known_names k = find_names();
  if (!k.found) GTEST_SKIP() << "no user and group named daemon";
  ASSERT_EQ(getpwuid(NAMELESS_ID), nullptr);
  opt.owner = opt.group = 1;
  // Of these four calls one entry remains: 0 is left out, the nameless id has nothing to send, and
  // the repeat is already recorded.
  for (uint32_t id : {0u, k.uid, NAMELESS_ID, k.uid}) add_uid(id);
  add_gid(k.gid);
  add_gid(0);
  send_uid_list(fd);
  EXPECT_EQ(wire(), wire_name(static_cast<int32_t>(k.uid), k.user) + le32(0) +
                        wire_name(static_cast<int32_t>(k.gid), k.group) + le32(0));
}

TEST_F(NameLists, OnlyTheListsOfTheOptionsTravel) {
  known_names k = find_names();
  if (!k.found) GTEST_SKIP() << "no user and group named daemon";
  struct {
    int owner, group, numeric;
    std::string expect;
  } cases[] = {
      {1, 0, 0, wire_name(static_cast<int32_t>(k.uid), k.user) + le32(0)},
      {0, 1, 0, wire_name(static_cast<int32_t>(k.gid), k.group) + le32(0)},
      {1, 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner * 100 + c.group * 10 + c.numeric);
    renew_channel();
    // Recorded ids outlive a single send, so each case has to start from empty lists. With numeric
    // ids not even the terminating zeros are sent.
    reset_uid_lists();
    opt.owner = c.owner;
    opt.group = c.group;
    opt.numeric_ids = c.numeric;
    add_uid(k.uid);
    add_gid(k.gid);
    send_uid_list(fd);
    EXPECT_EQ(wire(), c.expect);
  }
}

// The sender's ids are replaced by the local ids of the same names: a name
// unknown here, and a name that is root here, keep the sender's number;
// owner 0 stays 0.
TEST_F(NameLists, ReceiverMapsNamesToLocalIds) {
  known_names k = find_names();
  if (!k.found) GTEST_SKIP() << "no user and group named daemon";
  opt.owner = opt.group = 1;
  const int32_t s_user = 5001, s_root = 5002, s_stranger = 5003;
  const int32_t s_group = 6001;
  std::string bytes = wire_name(s_user, k.user) + wire_name(s_root, "root") +
                      wire_name(s_stranger, "kavit-no-such-user") + le32(0) +
                      wire_name(s_group, k.group) + le32(0) + "REST";
  feed(bytes);
  file_list* list = own(new_file_list("test"));
  struct {
    // Ids 7777 and 4242 appear in no list and so keep their numbers. The first and fifth rows are
    // equal, to show that a repeated id maps the same way again.
    uint32_t uid, gid, want_uid, want_gid;
  } rows[] = {
      {5001, 6001, k.uid, k.gid}, {5002, 0, 5002, 0},         {5003, 6001, 5003, k.gid},
      {0, 7777, 0, 7777},         {5001, 6001, k.uid, k.gid}, {4242, 6001, 4242, k.gid},
  };
  for (const auto& r : rows) {
    // The list is not sorted afterwards, so files[i] stays in step with rows[i].
    add_to_file_list(list, make_entry("f", S_IFREG | 0644, 0, 0, r.uid, r.gid), "test");
  }
  recv_uid_list(fd, list);
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->files[i]->uid, rows[i].want_uid);
    EXPECT_EQ(list->files[i]->gid, rows[i].want_gid);
  }
  // Finding "REST" intact proves that the receiver stopped right after the second terminator.
  char rest[4];
  read_bytes(fd, rest, 4);
  EXPECT_EQ(std::string(rest, 4), "REST");
  // The cache answers a repeat, and id 0 always translates to 0.
  EXPECT_EQ(translate_uid(s_user), static_cast<int32_t>(k.uid));
  EXPECT_EQ(translate_uid(s_user), static_cast<int32_t>(k.uid));
  EXPECT_EQ(translate_uid(0), 0);
}

// An id the peer sends twice maps by its first name; a name that several
// ids carry maps each of them to the same local id.
TEST_F(NameLists, RepeatedIdsAndNames) {
  known_names k = find_names();
  if (!k.found) GTEST_SKIP() << "no user named daemon";
  opt.owner = 1;
  // Only owner is set, so a single list with one terminator is expected. 5004 is not in it and
  // passes through unchanged.
  feed(wire_name(5001, k.user) + wire_name(5001, "kavit-no-such-user") +
       wire_name(5002, "kavit-no-such-user") + wire_name(5003, k.user) + le32(0));
  file_list* list = own(new_file_list("test"));
  for (uint32_t uid : {5001u, 5002u, 5003u, 5004u})
    add_to_file_list(list, make_entry("f", S_IFREG | 0644, 0, 0, uid, 0), "test");
  recv_uid_list(fd, list);
  EXPECT_EQ(list->files[0]->uid, k.uid);
  EXPECT_EQ(list->files[1]->uid, 5002u);
  EXPECT_EQ(list->files[2]->uid, k.uid);
  EXPECT_EQ(list->files[3]->uid, 5004u);
}

TEST_F(NameLists, NumericIdsReadNothingAndChangeNothing) {
  // Numeric ids win over owner and group. If a list were read anyway, "REST" would be taken for an
  // id.
  opt.owner = opt.group = opt.numeric_ids = 1;
  feed("REST");
  file_list* list = own(new_file_list("test"));
  add_to_file_list(list, make_entry("f", S_IFREG, 0, 0, 5001, 6001), "test");
  recv_uid_list(fd, list);
  EXPECT_EQ(list->files[0]->uid, 5001u);
  char rest[4];
  read_bytes(fd, rest, 4);
  EXPECT_EQ(std::string(rest, 4), "REST");
}

TEST_F(NameLists, TruncatedListEndsTheRun) {
  opt.owner = 1;
  for (const std::string& bytes :
       {le32(5001) + byte(10) + "abc", le32(5001), le32(5001) + byte(1) + "a" + "\x01\x00"}) {
    SCOPED_TRACE(bytes.size());
    feed(bytes);
    file_list* list = own(new_file_list("test"));
    // The exit happens in a child process, so the loop goes on with the next truncated input.
    EXPECT_EXIT(recv_uid_list(fd, list), testing::ExitedWithCode(1), "unexpected EOF");
  }
}

}  // namespace
}  // namespace kavit
