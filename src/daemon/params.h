#pragma once
// The daemon's parameters: the table of every name it knows with its type,
// class and default, the global settings, the defaults of modules and the
// table of modules, loaded from the configuration file by load_config.
// Process-wide; loading replaces everything loaded before.

#include <sys/types.h>

#include <string>

#include "daemon/config.h"

namespace kavit {

constexpr const char* DEFAULT_LOCK_FILE = "/var/run/kavitd.lock";

// Reads the file afresh: every load starts again from the defaults (global
// settings, module defaults, no modules), so a parameter removed from the file
// stops applying.  With globals_only set only the global section is read.
// 1 when the file was read, 0 otherwise; the reader's and the handlers'
// messages (unknown parameters, malformed booleans...) are appended to
// messages either way, for the caller to route.  Never ends the process.
int load_config(const char* file_name, bool globals_only, message_list* messages);

// Global settings.  Texts give "" when unset; pointers stay valid until the
// next load_config.
int cfg_max_connections();
const char* cfg_motd_file();
const char* cfg_lock_file();
int cfg_syslog_facility();  // a LOG_* facility code
const char* cfg_socket_options();
const char* cfg_log_file();

int module_count();
// Index of the module whose configured name equals name ignoring case (white
// space counts), searching from the last module; -1 when there is none.
int find_module(const char* name);

// Module settings.  Texts give the module's value when set, else the value set
// in the global section, else "" (uid and gid: "nobody").  An index outside
// the table gives the module defaults.  Pointers stay valid until the next
// load_config.
const char* mod_name(int module);  // the name as configured (its section header)
const char* mod_path(int module);
const char* mod_comment(int module);
bool mod_read_only(int module);
bool mod_list(int module);
const char* mod_uid(int module);
const char* mod_gid(int module);
const char* mod_hosts_allow(int module);
const char* mod_hosts_deny(int module);
const char* mod_auth_users(int module);
const char* mod_secrets_file(int module);
const char* mod_exclude(int module);
const char* mod_exclude_from(int module);

// How resolve_module_ids ended.
enum id_result {
  ID_OK = 0,
  ID_BAD_UID,  // the caller logs "Invalid uid %s\n" with mod_uid and sends "@ERROR: invalid uid\n"
  ID_BAD_GID,  // likewise "Invalid gid %s\n" with mod_gid, "@ERROR: invalid gid\n"
};

// The user and group ids the module is served as.  A text is a user or group
// name, else a plain decimal number when the whole text is one that fits (not
// the all-ones id).  When the module has no "gid" anywhere and the group
// "nobody" does not exist, the gid is the primary group of the resolved uid.
id_result resolve_module_ids(int module, uid_t* uid, gid_t* gid);

// 0 when a and b are equal ignoring case and every white-space character;
// otherwise the difference of the first characters that differ.  Null is
// equal to null and less than any text.
int compare_loose(const char* a, const char* b);

}  // namespace kavit
