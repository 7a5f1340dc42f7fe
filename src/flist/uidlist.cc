#include "flist/uidlist.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "flist/flist.h"
#include "io/channel.h"
#include "run/settings.h"
#include "support/util.h"

namespace kavit {

namespace {

// A one-byte length carries the name on the wire.
constexpr size_t MAX_NAME_LENGTH = 255;

struct translation_cache {
  int32_t last_id = 0;
  int32_t last_result = 0;
};

// Each list's ids, for lookups that do not walk the list: the sender asks
// once per entry whether an id is recorded, the receiver translates once per
// entry, and either may meet hundreds of thousands of ids.  An id maps to its
// first node (the sender records each id once; a peer that sends one twice
// gets the first).  On the receiving side a node's local id is looked up when
// an entry first needs it, and each distinct name only once: a lookup of a
// name the system does not know can take a tenth of a millisecond, and a
// peer may send names no entry uses.
struct id_slot {
  id_name_node* node;
  bool resolved;  // node->local_id holds the local id
};
struct id_index {
  std::unordered_map<int32_t, id_slot> slots;
  std::unordered_map<std::string, int32_t> local_of_name;  // 0: no local id
  int32_t (*local_for)(int32_t, const char*) = nullptr;
  id_name_node** tail = nullptr;  // where the next node goes
};

// The run's owner and group names: gathered while the list goes out and
// sent after it, or received after the list and applied to its entries.
struct id_names {
  id_name_node* uid_list = nullptr;
  id_name_node* gid_list = nullptr;
  translation_cache uid_cache;
  translation_cache gid_cache;
  id_index uid_index;
  id_index gid_index;
};
// Process-wide: one file list per run, and the lists travel with it.
id_names names;

id_index& index_of(id_name_node** list) {
  return list == &names.uid_list ? names.uid_index : names.gid_index;
}

void append_node(id_name_node** list, id_name_node* node) {
  id_index& index = index_of(list);
  if (index.tail == nullptr || *index.tail != nullptr) {
    index.tail = list;
    while (*index.tail) index.tail = &(*index.tail)->next;
  }
  *index.tail = node;
  index.tail = &node->next;
  index.slots.emplace(node->id, id_slot{node, false});
}

bool has_id(id_name_node** list, int32_t id) { return index_of(list).slots.count(id) != 0; }

void record_id(id_name_node** list, int32_t id, const char* name) {
  if (opt.numeric_ids || id == 0) return;
  if (has_id(list, id)) return;
  if (!name || std::strlen(name) > MAX_NAME_LENGTH) return;
  id_name_node* node = add_list(id, name);
  node->local_id = id;
  append_node(list, node);
}

void send_list(int fd, const id_name_node* list) {
  for (; list; list = list->next) {
    size_t len = std::strlen(list->name);
    write_int32(fd, list->id);
    write_byte(fd, static_cast<uint8_t>(len));
    write_bytes(fd, list->name, len);
  }
  write_int32(fd, 0);
}

void recv_list(int fd, id_name_node** list, int32_t (*local_for)(int32_t, const char*)) {
  index_of(list).local_for = local_for;
  char name[MAX_NAME_LENGTH + 1];
  for (int32_t id = read_int32(fd); id != 0; id = read_int32(fd)) {
    size_t len = read_byte(fd);
    read_text(fd, name, len);
    id_name_node* node = add_list(id, name);
    node->local_id = id;
    append_node(list, node);
  }
}

int32_t translate(int32_t id, id_name_node** list, translation_cache* cache) {
  if (id == cache->last_id) return cache->last_result;
  cache->last_id = id;
  cache->last_result = id;
  id_index& index = index_of(list);
  auto it = index.slots.find(id);
  if (it == index.slots.end()) return id;
  id_slot& slot = it->second;
  if (!slot.resolved && index.local_for != nullptr) {
    auto [named, fresh] = index.local_of_name.try_emplace(slot.node->name, 0);
    // local_for gives its id argument back for a name with no local id.
    if (fresh) named->second = index.local_for(0, slot.node->name);
    slot.node->local_id = named->second != 0 ? named->second : id;
    slot.resolved = true;
  }
  cache->last_result = slot.node->local_id;
  return cache->last_result;
}

}  // namespace

id_name_node* add_list(int32_t id, const char* name) {
  id_name_node* node = static_cast<id_name_node*>(std::malloc(sizeof(id_name_node)));
  if (!node) out_of_memory("add_list");
  node->name = strdup(name);
  if (!node->name) out_of_memory("add_list");
  node->next = nullptr;
  node->id = id;
  node->local_id = 0;
  return node;
}

const char* uid_to_name(uint32_t uid) {
  struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
  return pw ? pw->pw_name : nullptr;
}

const char* gid_to_name(uint32_t gid) {
  struct group* gr = getgrgid(static_cast<gid_t>(gid));
  return gr ? gr->gr_name : nullptr;
}

void add_uid(uint32_t uid) {
  int32_t id = static_cast<int32_t>(uid);
  if (opt.numeric_ids || id == 0 || has_id(&names.uid_list, id)) return;
  record_id(&names.uid_list, id, uid_to_name(uid));
}

void add_gid(uint32_t gid) {
  int32_t id = static_cast<int32_t>(gid);
  if (opt.numeric_ids || id == 0 || has_id(&names.gid_list, id)) return;
  record_id(&names.gid_list, id, gid_to_name(gid));
}

void send_uid_list(int fd) {
  if (opt.numeric_ids) return;
  if (opt.owner) send_list(fd, names.uid_list);
  if (opt.group) send_list(fd, names.gid_list);
}

int32_t local_uid_for(int32_t id, const char* name) {
  struct passwd* pw = getpwnam(name);
  if (pw && pw->pw_uid != 0) return static_cast<int32_t>(pw->pw_uid);
  return id;
}

int32_t local_gid_for(int32_t id, const char* name) {
  struct group* gr = getgrnam(name);
  if (gr && gr->gr_gid != 0) return static_cast<int32_t>(gr->gr_gid);
  return id;
}

int32_t translate_uid(int32_t id) { return translate(id, &names.uid_list, &names.uid_cache); }

int32_t translate_gid(int32_t id) { return translate(id, &names.gid_list, &names.gid_cache); }

void recv_uid_list(int fd, file_list* list) {
  if (opt.numeric_ids) return;
  if (opt.owner) recv_list(fd, &names.uid_list, local_uid_for);
  if (opt.group) recv_list(fd, &names.gid_list, local_gid_for);
  if (!names.uid_list && !names.gid_list) return;
  for (int i = 0; i < list->count; i++) {
    file_entry* entry = list->files[i];
    if (opt.owner && entry->uid != 0) {
      entry->uid = static_cast<uint32_t>(translate_uid(static_cast<int32_t>(entry->uid)));
    }
    if (opt.group && entry->gid != 0) {
      entry->gid = static_cast<uint32_t>(translate_gid(static_cast<int32_t>(entry->gid)));
    }
  }
}

void reset_uid_lists() {
  for (id_name_node** list : {&names.uid_list, &names.gid_list}) {
    while (*list) {
      id_name_node* next = (*list)->next;
      std::free((*list)->name);
      std::free(*list);
      *list = next;
    }
  }
  names.uid_cache = translation_cache{};
  names.gid_cache = translation_cache{};
  names.uid_index = id_index{};
  names.gid_index = id_index{};
}

}  // namespace kavit
