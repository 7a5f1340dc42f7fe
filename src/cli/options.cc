/*
 * Translates between the command line and the process-wide opt settings, in both directions.
 * parse_command_line walks argv once and writes each option into opt or into the shared exclude
 * list; build_server_args later reads opt and writes the arguments with which the other end is
 * started, which are meant to be read by the same parser there. A flag the other end must know
 * therefore needs an entry in the option tables, a case in the switch and a line in
 * build_server_args. The parser reports a refusal by returning 0, while version, help and a
 * misplaced --sender end the process through cleanup_and_exit.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/signature.h"
#include "exclude/exclude.h"
#include "io/channel.h"
#include "run/cleanup.h"
#include "support/log.h"
#include "support/util.h"

namespace kavit {

namespace {

// A colon after a letter means that it takes a value, so only e, B and T do. The string starts
// with neither "+" nor ":", so getopt_long may move operands behind the options and writes its own
// diagnostics.
const char SHORT_OPTIONS[] = "oblLWHpguDCtcahvrRIxnSe:B:T:z";

// Values for the long options that have no short letter.
enum : int {
  // Numbering starts above any character code, so these values can share one switch with the
  // letters; the names below count up from here, to 1020 for the last.
  OPT_VERSION = 1000,
  OPT_SERVER,
  OPT_SENDER,
  OPT_DELETE,
  OPT_FORCE,
  OPT_NUMERIC_IDS,
  OPT_EXCLUDE,
  OPT_EXCLUDE_FROM,
  OPT_INCLUDE,
  OPT_INCLUDE_FROM,
  OPT_KAVIT_PATH,
  OPT_SAFE_LINKS,
  OPT_SUFFIX,
  OPT_TIMEOUT,
  OPT_DAEMON,
  OPT_STATS,
  OPT_PROGRESS,
  OPT_PARTIAL,
  OPT_CONFIG,
  OPT_PORT,
  OPT_NO_DETACH,
};

// Constant: in relocated data only for its name pointers.
const struct option LONG_OPTIONS[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"server", no_argument, nullptr, OPT_SERVER},
    {"sender", no_argument, nullptr, OPT_SENDER},
    {"delete", no_argument, nullptr, OPT_DELETE},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"numeric-ids", no_argument, nullptr, OPT_NUMERIC_IDS},
    {"exclude", required_argument, nullptr, OPT_EXCLUDE},
    {"exclude-from", required_argument, nullptr, OPT_EXCLUDE_FROM},
    {"include", required_argument, nullptr, OPT_INCLUDE},
    {"include-from", required_argument, nullptr, OPT_INCLUDE_FROM},
    {"kavit-path", required_argument, nullptr, OPT_KAVIT_PATH},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"ignore-times", no_argument, nullptr, 'I'},
    {"help", no_argument, nullptr, 'h'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"sparse", no_argument, nullptr, 'S'},
    {"cvs-exclude", no_argument, nullptr, 'C'},
    {"archive", no_argument, nullptr, 'a'},
    {"checksum", no_argument, nullptr, 'c'},
    {"backup", no_argument, nullptr, 'b'},
    {"update", no_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"recursive", no_argument, nullptr, 'r'},
    {"relative", no_argument, nullptr, 'R'},
    {"devices", no_argument, nullptr, 'D'},
    {"perms", no_argument, nullptr, 'p'},
    {"links", no_argument, nullptr, 'l'},
    {"copy-links", no_argument, nullptr, 'L'},
    {"safe-links", no_argument, nullptr, OPT_SAFE_LINKS},
    {"whole-file", no_argument, nullptr, 'W'},
    {"hard-links", no_argument, nullptr, 'H'},
    {"owner", no_argument, nullptr, 'o'},
    {"group", no_argument, nullptr, 'g'},
    {"times", no_argument, nullptr, 't'},
    {"rsh", required_argument, nullptr, 'e'},
    {"suffix", required_argument, nullptr, OPT_SUFFIX},
    {"block-size", required_argument, nullptr, 'B'},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"temp-dir", required_argument, nullptr, 'T'},
    {"compress", no_argument, nullptr, 'z'},
    {"daemon", no_argument, nullptr, OPT_DAEMON},
    {"stats", no_argument, nullptr, OPT_STATS},
    {"progress", no_argument, nullptr, OPT_PROGRESS},
    {"partial", no_argument, nullptr, OPT_PARTIAL},
    {"config", required_argument, nullptr, OPT_CONFIG},
    {"port", required_argument, nullptr, OPT_PORT},
    // Keeps a stand-alone daemon in the foreground (supervisors, tests); not
    // in the help text, whose wording is fixed.
    {"no-detach", no_argument, nullptr, OPT_NO_DETACH},
    {nullptr, 0, nullptr, 0},
};

// Decimal with strtol and no further check: "abc" gives 0, "12x" gives 12.
int to_number(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// A port is the leading number of the text, as for the other numbers; one
// too large for an int is -1, never a value wrapped into the range.
int port_number(const char* text) {
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  long n = strtol(text, nullptr, 10);
  // The range is tested before the cast: with a 64-bit long, 4294967297 is read without error, but
  // cut to 32 bits it would become port 1. Text with no leading number gives 0, which the caller's
  // check for 1 to 65535 refuses together with -1.
  if (errno != 0 || n < INT_MIN || n > INT_MAX) return -1;
  return static_cast<int>(n);
}

// Returns a copy made by strdup, which belongs to whoever holds the pointer and is released with
// free, not delete. The argument list needs such copies because the strings it is built from are
// temporaries.
char* keep(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) out_of_memory("build_server_args");
  return copy;
}

// An option and its value as two arguments; an empty value goes joined to
// its option ("--suffix="), because a daemon's option list ends at an empty
// line and a remote shell drops an empty word.
void push_option_value(std::vector<char*>* args, const char* option, const char* value) {
  // The value must not be null, as its first byte is read at once; the caller tests temp_dir for
  // null before coming here.
  if (value[0] == '\0') {
    // getopt_long reads "--suffix=" as the option with an empty value, whereas a bare "--suffix"
    // would swallow the next argument as its value.
    args->push_back(keep(std::string(option) + "="));
    return;
  }
  args->push_back(keep(option));
  args->push_back(keep(value));
}

void print_version() {
  log_message(MSG_INFO, "kavit version %s  protocol version %d\n\n", KAVIT_VERSION,
              PROTOCOL_VERSION);
  log_message(MSG_INFO, "Written by the kavit developers; free software without warranty.\n");
}

}  // namespace

// Returns 1 when all options were taken and 0 when one was refused; those before the refused one
// stay applied. Nothing in opt is reset first, so a second parse adds to the first and -v goes on
// counting. Text values such as opt.rsh, opt.suffix and opt.temp_dir are kept as pointers into
// argv, not copies, so argv must outlive their use.
int parse_command_line(int argc, char** argv) {
  optind = 0;  // a full restart of the parser, so it can run again in this process
  int c;
  // The flag pointer is null in every row of LONG_OPTIONS, so a long option returns its last
  // column and "--links" lands in the same case as "-l". Unambiguous prefixes are accepted too:
  // "--del" means --delete, but "--de" fails because --devices also fits, so a new long name can
  // break a shorter spelling.
  while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case OPT_VERSION:
        print_version();
        // There is no break here: the code relies on this call not coming back, or control would
        // run on into the next case and turn on is_server. The help case relies on the same.
        cleanup_and_exit(0);
      case OPT_SERVER:
        opt.is_server = 1;
        break;
      case OPT_SENDER:
        // Order matters: "--server --sender" is accepted and "--sender --server" is refused, which
        // is why build_server_args puts --server first.
        if (!opt.is_server) {
          print_usage(MSG_ERROR);
          cleanup_and_exit(1);
        }
        opt.is_sender = 1;
        break;
      case OPT_DELETE:
        opt.delete_mode = 1;
        break;
      case OPT_FORCE:
        opt.force = 1;
        break;
      case OPT_NUMERIC_IDS:
        opt.numeric_ids = 1;
        break;
      case OPT_EXCLUDE:
        // Excludes and includes go to the same list in the order given; the last argument tells
        // them apart, 0 for exclude and 1 for include.
        add_exclude(optarg, &exclude_list, 0);
        break;
      case OPT_EXCLUDE_FROM:
        // An empty file name is skipped without a message, so "--exclude-from=" has no effect.
        if (optarg[0] != '\0') add_exclude_file(optarg, 1, 0);
        break;
      case OPT_INCLUDE:
        add_exclude(optarg, &exclude_list, 1);
        break;
      case OPT_INCLUDE_FROM:
        if (optarg[0] != '\0') add_exclude_file(optarg, 1, 1);
        break;
      case OPT_KAVIT_PATH:
        opt.kavit_path = optarg;
        break;
      case 'x':
        opt.one_file_system = 1;
        break;
      case 'I':
        opt.ignore_times = 1;
        break;
      case 'h':
        print_usage(MSG_INFO);
        cleanup_and_exit(0);
      case 'n':
        opt.dry_run = 1;
        break;
      case 'S':
        opt.sparse = 1;
        break;
      case 'C':
        opt.cvs_exclude = 1;
        break;
      case 'a':
        // Archive mode only switches flags on, and hard links are not among them. Devices and
        // owner are added for root alone, so opt.is_root must be set before parsing starts.
        opt.recursive = 1;
        opt.links = 1;
        opt.perms = 1;
        opt.times = 1;
        opt.group = 1;
        if (opt.is_root) {
          opt.devices = 1;
          opt.owner = 1;
        }
        break;
      case 'c':
        opt.checksum = 1;
        break;
      case 'b':
        opt.backup = 1;
        break;
      case 'u':
        opt.update = 1;
        break;
      case 'v':
        // Counted rather than set: each repeat raises the level by one.
        opt.verbose++;
        break;
      case 'r':
        opt.recursive = 1;
        break;
      case 'R':
        opt.relative = 1;
        break;
      case 'D':
        opt.devices = 1;
        break;
      case 'p':
        opt.perms = 1;
        break;
      case 'l':
        opt.links = 1;
        break;
      case 'L':
        opt.copy_links = 1;
        break;
      case OPT_SAFE_LINKS:
        opt.safe_links = 1;
        break;
      case 'W':
        opt.whole_file = 1;
        break;
      case 'H':
        opt.hard_links = 1;
        break;
      case 'o':
        opt.owner = 1;
        break;
      case 'g':
        opt.group = 1;
        break;
      case 't':
        opt.times = 1;
        break;
      case 'e':
        opt.rsh = optarg;
        break;
      case OPT_SUFFIX:
        opt.suffix = optarg;
        break;
      case 'B': {
        // A block length below 1 would divide by zero when the generator
        // sizes its blocks, and one above the maximum would be refused by
        // the peer; both are refused here, on whichever end reads them.
        long long size = strtoll(optarg, nullptr, 10);
        // The check is made on the long long, before the value is narrowed. strtoll clamps a
        // number that is too large, so it still fails the upper bound; "abc" gives 0 and fails the
        // lower one, while "700x" passes as 700.
        if (size < 1 || size > MAX_BLOCK_LENGTH) {
          log_message(MSG_ERROR, "invalid block size: %s (from 1 to %d)\n", optarg,
                      MAX_BLOCK_LENGTH);
          return 0;
        }
        opt.block_size = static_cast<int>(size);
        break;
      }
      case OPT_TIMEOUT:
        opt.timeout = to_number(optarg);
        // Zero passes, and build_server_args treats it as no timeout to hand on.
        if (opt.timeout < 0) {
          log_message(MSG_ERROR, "invalid timeout: %s\n", optarg);
          return 0;
        }
        break;
      case 'T':
        opt.temp_dir = optarg;
        break;
      case 'z':
        opt.compress = 1;
        break;
      case OPT_DAEMON:
        opt.daemon = 1;
        break;
      case OPT_STATS:
        opt.stats = 1;
        break;
      case OPT_PROGRESS:
        opt.progress = 1;
        break;
      case OPT_PARTIAL:
        opt.partial = 1;
        break;
      case OPT_CONFIG:
        opt.config = optarg;
        break;
      case OPT_PORT:
        opt.port = port_number(optarg);
        if (opt.port < 1 || opt.port > 65535) {
          log_message(MSG_ERROR, "invalid port: %s\n", optarg);
          return 0;
        }
        break;
      case OPT_NO_DETACH:
        opt.no_detach = 1;
        break;
      default:  // '?': getopt_long has written its diagnostic
        return 0;
    }
  }
  // optind now indexes the first operand, so a caller finds the paths from argv[optind] on.
  return 1;
}

// The kind picks the log class: MSG_INFO when help was asked for, MSG_ERROR when the usage follows
// a mistake.
void print_usage(int kind) {
  // Kept by hand, apart from LONG_OPTIONS, so a new option has to be entered in both. --server and
  // --sender, which build_server_args writes for the other end, are not listed.
  static const char* const LINES[] = {
      "kavit is a file transfer program capable of efficient remote update\n"
      "via a fast differencing algorithm.\n\n",
      "Usage: kavit [OPTION]... SRC [USER@]HOST:DEST\n",
      "  or   kavit [OPTION]... [USER@]HOST:SRC DEST\n",
      "  or   kavit [OPTION]... SRC DEST\n",
      "  or   kavit [OPTION]... [USER@]HOST::SRC DEST\n",
      "  or   kavit [OPTION]... SRC [USER@]HOST::DEST\n",
      "\nOptions\n",
      " -v, --verbose               increase verbosity\n",
      " -c, --checksum              always checksum\n",
      " -a, --archive               archive mode\n",
      " -r, --recursive             recurse into directories\n",
      " -R, --relative              use relative path names\n",
      " -b, --backup                make backups (default ~ extension)\n",
      " -u, --update                update only (don't overwrite newer files)\n",
      " -l, --links                 preserve soft links\n",
      " -L, --copy-links            treat soft links like regular files\n",
      "     --safe-links            ignore links outside the destination tree\n",
      " -H, --hard-links            preserve hard links\n",
      " -p, --perms                 preserve permissions\n",
      " -o, --owner                 preserve owner (root only)\n",
      " -g, --group                 preserve group\n",
      " -D, --devices               preserve devices (root only)\n",
      " -t, --times                 preserve times\n",
      " -S, --sparse                handle sparse files efficiently\n",
      " -n, --dry-run               show what would have been transferred\n",
      " -W, --whole-file            copy whole files, no incremental checks\n",
      " -x, --one-file-system       don't cross filesystem boundaries\n",
      " -B, --block-size=SIZE       checksum blocking size\n",
      " -e, --rsh=COMMAND           specify rsh replacement\n",
      "     --kavit-path=PATH       specify path to kavit on the remote machine\n",
      " -C, --cvs-exclude           auto ignore files in the same way CVS does\n",
      "     --delete                delete files that don't exist on the sending side\n",
      "     --partial               keep partially transferred files\n",
      "     --force                 force deletion of directories even if not empty\n",
      "     --numeric-ids           don't map uid/gid values by user/group name\n",
      "     --timeout=TIME          set IO timeout in seconds\n",
      " -I, --ignore-times          don't exclude files that match length and time\n",
      " -T  --temp-dir=DIR          create temporary files in directory DIR\n",
      " -z, --compress              compress file data\n",
      "     --exclude=PATTERN       exclude file FILE\n",
      "     --exclude-from=FILE     exclude patterns listed in FILE\n",
      "     --include=PATTERN       don't exclude file FILE\n",
      "     --include-from=FILE     don't exclude patterns listed in FILE\n",
      "     --suffix=SUFFIX         override backup suffix\n",
      "     --version               print version number\n",
      "     --daemon                run as a kavit daemon\n",
      "     --config=FILE           specify alternate kavitd.conf file\n",
      "     --port=PORT             specify alternate kavitd port number\n",
      "     --stats                 give some file transfer stats\n",
      "     --progress              show progress during transfer\n",
      " -h, --help                  show this help screen\n",
      "\n",
  };
  log_message(kind, "kavit version %s  a file synchronisation tool\n\n", KAVIT_VERSION);
  // Each line is passed as an argument to "%s" and not as the format, so a percent sign in the
  // help text would be printed as it stands.
  for (const char* line : LINES) log_message(kind, "%s", line);
  // This and the block size below are the built-in defaults, not the current settings: after
  // "--suffix=.bak --help" the text still names "~". The same "~" is what build_server_args
  // compares against.
  log_message(kind, "the backup suffix defaults to %s\n", "~");
  log_message(kind, "the block size defaults to %d\n", DEFAULT_BLOCK_SIZE);
  log_message(kind,
              "\nPlease see the kavit(1) and kavitd.conf(5) man pages for full documentation\n");
  log_message(kind, "Updates are published with the kavit source tree\n");
}

// The strings in the result belong to the caller, to be released with free. The list holds options
// only: no program name, no paths and no closing null pointer, which an exec-style call would
// need. Exclude patterns, the rsh command, the kavit path, --stats, --progress, --config and
// --port are not passed on.
std::vector<char*> build_server_args() {
  std::vector<char*> args;
  args.push_back(keep("--server"));
  // The other end takes the opposite role: when this side receives, the server must send, and the
  // reverse.
  if (!opt.is_sender) args.push_back(keep("--sender"));

  std::string letters = "-";
  // A negative level counts as 0, since converted to size_t it would ask for an enormous string.
  // Level 2 gives "-vv".
  letters.append(static_cast<size_t>(opt.verbose > 0 ? opt.verbose : 0), 'v');
  // The table copies opt at this moment, so the settings must be final before the call. Each
  // letter must be one that SHORT_OPTIONS takes without a value, because they are all joined in
  // one word. -a is sent as the flags it stood for here: "-av" becomes "-vlogDtpr" for root and
  // "-vlgtpr" for others, so the remote user's own root status does not change the choice.
  const struct {
    int on;
    char letter;
  } FLAGS[] = {
      {opt.backup, 'b'},       {opt.update, 'u'},     {opt.dry_run, 'n'},
      {opt.links, 'l'},        {opt.copy_links, 'L'}, {opt.whole_file, 'W'},
      {opt.hard_links, 'H'},   {opt.owner, 'o'},      {opt.group, 'g'},
      {opt.devices, 'D'},      {opt.times, 't'},      {opt.perms, 'p'},
      {opt.recursive, 'r'},    {opt.checksum, 'c'},   {opt.cvs_exclude, 'C'},
      {opt.ignore_times, 'I'}, {opt.relative, 'R'},   {opt.one_file_system, 'x'},
      {opt.sparse, 'S'},       {opt.compress, 'z'},
  };
  for (const auto& flag : FLAGS) {
    if (flag.on) letters += flag.letter;
  }
  // A lone "-" is an operand to getopt_long, not an option, so the word is left out when no letter
  // was added.
  if (letters.size() > 1) args.push_back(keep(letters));

  // A default size is not sent, and the other end then uses its own default.
  if (opt.block_size != DEFAULT_BLOCK_SIZE) {
    args.push_back(keep("-B" + std::to_string(opt.block_size)));
  }
  if (opt.timeout != 0) args.push_back(keep("--timeout=" + std::to_string(opt.timeout)));
  // Compared by content, so an explicit "--suffix=~" is left out just like the default. The suffix
  // must not be null here.
  if (strcmp(opt.suffix, "~") != 0) push_option_value(&args, "--suffix", opt.suffix);
  if (opt.delete_mode) args.push_back(keep("--delete"));
  if (opt.partial) args.push_back(keep("--partial"));
  if (opt.force) args.push_back(keep("--force"));
  if (opt.safe_links) args.push_back(keep("--safe-links"));
  if (opt.numeric_ids) args.push_back(keep("--numeric-ids"));
  // Null means that the option was not given; an empty directory name is a given value and goes
  // out as "--temp-dir=".
  if (opt.temp_dir != nullptr) push_option_value(&args, "--temp-dir", opt.temp_dir);
  return args;
}

}  // namespace kavit
