/*
 * Holds the daemon's loaded configuration in one process-wide object and answers questions about
 * it. load_config resets that object and hands pm_process two callbacks: on_section picks or
 * creates the module being filled, and on_parameter passes each value to set_parameter, which
 * finds the name in a table and writes through a member pointer. A module starts as a copy of the
 * defaults gathered so far, so the order of sections in the file matters. The cfg_ and mod_
 * readers then look at the stored object, with unset module texts falling back to the defaults.
 * resolve_module_ids turns the uid and gid texts into numbers.
 */
#include "daemon/params.h"

#include <grp.h>
#include <pwd.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "support/util.h"

namespace kavit {

namespace {

using text = std::optional<std::string>;

// The initializers are the defaults: load_config assigns a fresh object, so a setting missing from
// the file goes back to the value given here.
struct global_settings {
  // 0 or less is what claim_connection takes as no limit.
  int max_connections = 0;
  text motd_file;
  text lock_file = std::string(DEFAULT_LOCK_FILE);
  int syslog_facility = LOG_DAEMON;
  text socket_options;
  text log_file;
};

struct module_record {
  text name;
  text path;
  text comment;
  // A bool has no unset state, unlike the texts, so it cannot fall back when read. Its value is
  // the one copied from module_defaults when the module was added, unless the module's own section
  // sets it.
  bool read_only = true;
  bool list = true;
  // "nobody" when unset everywhere; gid is left unset so that an explicit
  // setting can be told from the default (see resolve_module_ids).
  text uid;
  text gid;
  text hosts_allow;
  text hosts_deny;
  text auth_users;
  text secrets_file;
  text exclude;
  text exclude_from;
};

enum param_type { P_BOOL, P_INTEGER, P_STRING, P_ENUM };
// A P_GLOBAL parameter is refused inside a module's section. A P_LOCAL one is accepted in both
// places, and in the global section it changes the defaults of modules.
enum param_class { P_GLOBAL, P_LOCAL };

struct enum_name {
  const char* name;
  int value;
};

// Constant: in relocated data only for its name pointers.
const enum_name facility_names[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"news", LOG_NEWS},
    {"security", LOG_AUTH}, {"syslog", LOG_SYSLOG},     {"user", LOG_USER},
    {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
    {nullptr, 0},
};

// One row per parameter: exactly one of the member pointers is set, by class
// and type.
struct param_row {
  const char* name;
  param_type type;
  param_class cls;
  int global_settings::*global_int;
  text global_settings::*global_text;
  bool module_record::*module_bool;
  text module_record::*module_text;
  // Needed by P_ENUM rows, where set_enum walks it up to the entry with a null name; null in the
  // other rows.
  const enum_name* enums;
};

// Serves P_INTEGER and P_ENUM, which share an int field. Both are written to config.globals, so a
// numeric module parameter would need a new member pointer and its own branch in set_parameter.
constexpr param_row global_int(const char* name, param_type type, int global_settings::*field,
                               const enum_name* enums = nullptr) {
  return {name, type, P_GLOBAL, field, nullptr, nullptr, nullptr, enums};
}
constexpr param_row global_text(const char* name, text global_settings::*field) {
  return {name, P_STRING, P_GLOBAL, nullptr, field, nullptr, nullptr, nullptr};
}
constexpr param_row module_bool(const char* name, bool module_record::*field) {
  return {name, P_BOOL, P_LOCAL, nullptr, nullptr, field, nullptr, nullptr};
}
constexpr param_row module_text(const char* name, text module_record::*field) {
  return {name, P_STRING, P_LOCAL, nullptr, nullptr, nullptr, field, nullptr};
}

// Constant: in relocated data only for its name pointers.
const param_row parameter_table[] = {
    global_int("max connections", P_INTEGER, &global_settings::max_connections),
    global_text("motd file", &global_settings::motd_file),
    global_text("lock file", &global_settings::lock_file),
    global_int("syslog facility", P_ENUM, &global_settings::syslog_facility, facility_names),
    global_text("socket options", &global_settings::socket_options),
    global_text("log file", &global_settings::log_file),
    module_text("name", &module_record::name),
    module_text("comment", &module_record::comment),
    module_text("path", &module_record::path),
    module_bool("read only", &module_record::read_only),
    module_bool("list", &module_record::list),
    module_text("uid", &module_record::uid),
    module_text("gid", &module_record::gid),
    module_text("hosts allow", &module_record::hosts_allow),
    module_text("hosts deny", &module_record::hosts_deny),
    module_text("auth users", &module_record::auth_users),
    module_text("secrets file", &module_record::secrets_file),
    module_text("exclude", &module_record::exclude),
    module_text("exclude from", &module_record::exclude_from),
};

// The loaded configuration and, while one file is read, the parser's place.
struct daemon_config {
  global_settings globals;
  module_record module_defaults;
  // Records are held by pointer so that they keep their address when the vector grows.
  std::vector<std::unique_ptr<module_record>> module_table;
  bool in_global_section = true;
  // Keeps its old value when the file returns to the global section, so test in_global_section
  // first, as on_parameter does.
  int current_module = -1;
  // Borrowed from the caller of load_config and null outside a load, when note drops its message.
  message_list* load_messages = nullptr;
};
// Process-wide: the daemon loads its configuration once; every connection
// reads it.
daemon_config config;

void note(const std::string& message) {
  if (config.load_messages != nullptr) config.load_messages->push_back(message);
}

// The format must have exactly one %s and no other conversion. The first snprintf measures, the
// second writes, and the byte added for the terminator is cut off again: the "Ignoring unknown
// parameter" format with "foo" measures 33, uses 34 bytes and ends as 33.
std::string quoted_format(const char* format, const std::string& value) {
  // Values are shown at most 200 characters long.
  std::string shown = value.substr(0, 200);
  int n = snprintf(nullptr, 0, format, shown.c_str());
  std::string out(static_cast<size_t>(n < 0 ? 0 : n) + 1, '\0');
  snprintf(out.data(), out.size(), format, shown.c_str());
  out.resize(out.size() - 1);
  return out;
}

// The cast matters for bytes above 127: where char is signed they would be negative, which isspace
// does not accept.
bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The leading decimal number of value with optional sign, clamped to int; 0
// when there is none.
int leading_number(const std::string& value) {
  errno = 0;
  // strtoll stops at the first character that is no digit and limits huge input to the range of
  // long long, so the tests below also catch those: "12abc" gives 12, "abc" gives 0 and
  // "99999999999" gives INT_MAX.
  long long n = strtoll(value.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void set_boolean(bool* field, const std::string& value) {
  const char* v = value.c_str();
  if (compare_loose(v, "yes") == 0 || compare_loose(v, "true") == 0 || compare_loose(v, "1") == 0) {
    *field = true;
  } else if (compare_loose(v, "no") == 0 || compare_loose(v, "False") == 0 ||
             compare_loose(v, "0") == 0) {
    *field = false;
  } else {
    // The field keeps its earlier value, which for a module may be the one copied from the
    // defaults.
    note(quoted_format("Badly formed boolean in configuration file: \"%s\".\n", value));
  }
}

// Names are tried before numbers. A text that matches no name and does not start with a positive
// number leaves the field unchanged.
void set_enum(int* field, const enum_name* names, const std::string& value) {
  for (const enum_name* e = names; e->name != nullptr; e++) {
    if (strcasecmp(e->name, value.c_str()) == 0) {
      *field = e->value;
      return;
    }
  }
  int n = leading_number(value);
  // 0 also means that no number was found, so it is not taken; LOG_KERN, whose code is 0, can be
  // chosen by the name "kern".
  if (n > 0) *field = n;
}

// A null module means the global section. The result is 1 on every path: unknown names, misplaced
// parameters and bad values show up as messages, not as a failure.
int set_parameter(module_record* module, const std::string& name, const std::string& value) {
  const param_row* row = nullptr;
  // A name starting with '-' skips the lookup and gets just the "Ignoring" message, while another
  // unknown name gets both messages.
  if (name.empty() || name[0] != '-') {
    for (const param_row& r : parameter_table) {
      // The loose comparison lets "MaxConnections" or "max  connections" find the row "max
      // connections".
      if (compare_loose(r.name, name.c_str()) == 0) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) note(quoted_format("Unknown parameter encountered: \"%s\"\n", name));
  }
  if (row == nullptr) {
    note(quoted_format("Ignoring unknown parameter \"%s\"\n", name));
    return 1;
  }
  if (module != nullptr && row->cls == P_GLOBAL) {
    note(quoted_format("Global parameter %s found in service section!\n", name));
    return 1;
  }
  // In the global section a module parameter goes to the defaults, which add_module copies into
  // modules added later.
  module_record* target = module != nullptr ? module : &config.module_defaults;
  switch (row->type) {
    case P_BOOL:
      set_boolean(&(target->*(row->module_bool)), value);
      break;
    case P_INTEGER:
      config.globals.*(row->global_int) = leading_number(value);
      break;
    case P_ENUM:
      set_enum(&(config.globals.*(row->global_int)), row->enums, value);
      break;
    case P_STRING:
      if (row->cls == P_GLOBAL) {
        config.globals.*(row->global_text) = value;
      } else {
        // An empty value still makes the text set, so it hides the default: an empty uid reads as
        // "", not as "nobody".
        target->*(row->module_text) = value;
      }
      break;
  }
  return 1;
}

// A section header that repeats a known name returns the existing index, so its parameters add to
// or replace those already read. Names are compared loosely: "My Files" and "myfiles" are one
// module, which keeps the spelling of the first header.
int add_module(const std::string& name) {
  for (int i = static_cast<int>(config.module_table.size()) - 1; i >= 0; i--) {
    const text& n = config.module_table[static_cast<size_t>(i)]->name;
    if (n && compare_loose(n->c_str(), name.c_str()) == 0) return i;
  }
  // The copy freezes the defaults as they are now. If the global section comes again later, a
  // changed bool no longer reaches this module, and a changed text reaches it only where the
  // module's own text is still unset, through module_value.
  auto record = std::make_unique<module_record>(config.module_defaults);
  record->name = name;
  config.module_table.push_back(std::move(record));
  return static_cast<int>(config.module_table.size()) - 1;
}

int on_section(const std::string& name) {
  if (compare_loose(name.c_str(), "global") == 0) {
    config.in_global_section = true;
    return 1;
  }
  config.in_global_section = false;
  config.current_module = add_module(name);
  if (config.current_module < 0) {
    note("Failed to add a new service\n");
    return 0;
  }
  return 1;
}

int on_parameter(const std::string& name, const std::string& value) {
  // Parameters ahead of the first section header count as global too, because load_config starts
  // with in_global_section true.
  module_record* module =
      config.in_global_section || config.current_module < 0
          ? nullptr
          : config.module_table[static_cast<size_t>(config.current_module)].get();
  return set_parameter(module, name, value);
}

const char* text_of(const text& t) { return t ? t->c_str() : ""; }

// Any index outside the table, such as the -1 from find_module, yields the defaults, so the
// readers need no range check of their own.
const module_record& record_of(int module) {
  if (module < 0 || static_cast<size_t>(module) >= config.module_table.size())
    return config.module_defaults;
  return *config.module_table[static_cast<size_t>(module)];
}

// The module's own value, else the default set in the global section.
const text& module_value(int module, text module_record::*field) {
  const text& own = record_of(module).*field;
  if (own) return own;
  return config.module_defaults.*field;
}

const char* module_text_value(int module, text module_record::*field) {
  return text_of(module_value(module, field));
}

// A whole decimal number that fits an id, never the all-ones "no id" value.
bool parse_id(const char* s, unsigned long long max, unsigned long long* out) {
  // An empty text is refused here, because the loop below would run zero times and accept it as 0.
  if (s == nullptr || *s == '\0') return false;
  unsigned long long n = 0;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit keeps n below max before the next multiplication, so a long run of
    // digits cannot overflow. With a 32-bit id, max is 4294967295: "4294967294" passes and
    // "4294967295" is refused.
    if (n >= max) return false;
  }
  *out = n;
  return true;
}

}  // namespace

// Walks both texts together, skipping white space before each comparison. For "max connections"
// and "MaxConnections" the space is skipped once "max" has matched, and "yes " equals "yes"
// because trailing space is skipped before the ends are compared.
int compare_loose(const char* a, const char* b) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (;;) {
    while (*a != '\0' && is_white(*a)) a++;
    while (*b != '\0' && is_white(*b)) b++;
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
    // Both characters are equal and not the terminator here, so neither pointer can step past its
    // end.
    a++;
    b++;
  }
}

int load_config(const char* file_name, bool globals_only, message_list* messages) {
  // The reset comes before the name check and the read, so a failed load does not keep the
  // previous configuration. It also frees the texts that earlier cfg_ and mod_ pointers refer to.
  config.globals = global_settings{};
  config.module_defaults = module_record{};
  config.module_table.clear();
  config.in_global_section = true;
  config.current_module = -1;
  config.load_messages = messages;

  // A cut name would open some other file: a name that does not fit is refused.
  if (file_name != nullptr && strlen(file_name) > MAXPATHLEN - 1) {
    note("params:OpenConfFile() - Configuration file name too long.\n");
    config.load_messages = nullptr;
    return 0;
  }
  char name[MAXPATHLEN];
  copy_limited(name, file_name != nullptr ? file_name : "", MAXPATHLEN - 1);
  section_handler sections;
  // Without on_section no module is added, and in_global_section stays true for each parameter
  // that is reported.
  if (!globals_only) sections = on_section;
  // The reader gets the same list that note appends to, so its messages and the handlers' stand
  // together in the order they arose.
  int ok = pm_process(name, sections, on_parameter, messages);
  // The list belongs to the caller and may not outlive this call, so the pointer must not stay
  // behind.
  config.load_messages = nullptr;
  return ok;
}

int cfg_max_connections() { return config.globals.max_connections; }
const char* cfg_motd_file() { return text_of(config.globals.motd_file); }
const char* cfg_lock_file() { return text_of(config.globals.lock_file); }
int cfg_syslog_facility() { return config.globals.syslog_facility; }
const char* cfg_socket_options() { return text_of(config.globals.socket_options); }
const char* cfg_log_file() { return text_of(config.globals.log_file); }

int module_count() { return static_cast<int>(config.module_table.size()); }

// Stricter than add_module, since white space counts: a module first headed "My Files" is found as
// "my files" but not as "myfiles".
int find_module(const char* name) {
  if (name == nullptr) return -1;
  for (int i = module_count() - 1; i >= 0; i--) {
    const text& n = config.module_table[static_cast<size_t>(i)]->name;
    if (n && strcasecmp(n->c_str(), name) == 0) return i;
  }
  return -1;
}

const char* mod_name(int module) { return module_text_value(module, &module_record::name); }
const char* mod_path(int module) { return module_text_value(module, &module_record::path); }
const char* mod_comment(int module) { return module_text_value(module, &module_record::comment); }
// Read straight from the record, as a bool cannot show that it is unset; the default came in with
// the copy made by add_module.
bool mod_read_only(int module) { return record_of(module).read_only; }
bool mod_list(int module) { return record_of(module).list; }
const char* mod_uid(int module) {
  const text& t = module_value(module, &module_record::uid);
  return t ? t->c_str() : "nobody";
}
// The result does not tell a configured "nobody" from the fallback, so resolve_module_ids asks
// module_value for that.
const char* mod_gid(int module) {
  const text& t = module_value(module, &module_record::gid);
  return t ? t->c_str() : "nobody";
}
const char* mod_hosts_allow(int module) {
  return module_text_value(module, &module_record::hosts_allow);
}
const char* mod_hosts_deny(int module) {
  return module_text_value(module, &module_record::hosts_deny);
}
const char* mod_auth_users(int module) {
  return module_text_value(module, &module_record::auth_users);
}
const char* mod_secrets_file(int module) {
  return module_text_value(module, &module_record::secrets_file);
}
const char* mod_exclude(int module) { return module_text_value(module, &module_record::exclude); }
const char* mod_exclude_from(int module) {
  return module_text_value(module, &module_record::exclude_from);
}

// The user is resolved first because the last fallback for the group needs the uid. When the
// result is ID_BAD_GID, *uid has therefore already been written.
id_result resolve_module_ids(int module, uid_t* uid, gid_t* gid) {
  const char* user = mod_uid(module);
  unsigned long long n = 0;
  // The name lookup goes first, so an account whose name consists of digits wins over the same
  // digits read as a number.
  if (!name_to_uid(user, uid)) {
    if (!parse_id(user, static_cast<uid_t>(-1), &n)) return ID_BAD_UID;
    *uid = static_cast<uid_t>(n);
  }
  // A gid set in the global section counts as explicit too, since module_value looks there as
  // well.
  bool explicit_gid = module_value(module, &module_record::gid).has_value();
  const char* group = mod_gid(module);
  if (name_to_gid(group, gid)) return ID_OK;
  if (parse_id(group, static_cast<gid_t>(-1), &n)) {
    *gid = static_cast<gid_t>(n);
    return ID_OK;
  }
  // A configured group that cannot be resolved must end in ID_BAD_GID; otherwise a misspelled gid
  // would quietly serve the module under another group.
  if (!explicit_gid) {
    // Systems without a group "nobody" (Debian calls it "nogroup"): the
    // module's user's own group.
    if (struct passwd* pw = getpwuid(*uid)) {
      *gid = pw->pw_gid;
      return ID_OK;
    }
  }
  // Also reached with no gid configured when a numeric uid has no passwd entry, as there is then
  // no primary group to take.
  return ID_BAD_GID;
}

}  // namespace kavit
