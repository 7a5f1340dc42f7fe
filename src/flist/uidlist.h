#pragma once
// Owner and group names that travel after the file list, so that the
// receiver can replace each sender's id by the local id of the same name.
// Under --numeric-ids nothing is recorded, sent, received or translated.

#include <cstdint>

namespace kavit {

struct file_list;

// One recorded id.  Lists keep the order ids were first recorded (sender)
// or received (receiver); id 0 is never in a list.
struct id_name_node {
  id_name_node* next;
  int32_t id;        // as the sender knows it
  int32_t local_id;  // receiving side: the id chosen locally, once an entry needed it
  char* name;        // owned
};

// A new unlinked node with a copy of name; out_of_memory("add_list").
id_name_node* add_list(int32_t id, const char* name);

// Sending side: records an id about to be written in the file list, once,
// with its local name.  Ids without a name (or with one longer than 255
// bytes, which a one-byte length cannot carry) are left out.
void add_uid(uint32_t uid);
void add_gid(uint32_t gid);

// Name from the local user or group database, or null.  The text is the
// database's own, valid until the next lookup.
const char* uid_to_name(uint32_t uid);
const char* gid_to_name(uint32_t gid);

// Writes the uid list under --owner and the gid list under --group, each
// ended by a 4-byte 0.
void send_uid_list(int fd);
// Reads the lists the options call for and rewrites the non-zero ids of
// every entry of list with the local ids.
void recv_uid_list(int fd, file_list* list);

// Local id for a sender's (id, name): the local id of that name when it
// exists and is not 0, else id unchanged.
int32_t local_uid_for(int32_t id, const char* name);
int32_t local_gid_for(int32_t id, const char* name);

// Sender's id to local id through the received list, with a one-entry cache.
int32_t translate_uid(int32_t id);
int32_t translate_gid(int32_t id);

// Empties both lists and the caches (tests).
void reset_uid_lists();

}  // namespace kavit
