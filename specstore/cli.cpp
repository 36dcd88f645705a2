// specstore: the command table and the dispatch (the commands are cmd_*.cpp, their
// shared helpers command.h).
#include "specstore/cli.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "specstore/command.h"
#include "specstore/open.h"

namespace specstore {

namespace {

// Printed to standard error with status 2 when no command is given, and to standard output with
// status 0 for --help, -h or help.
const char* const kToolHelp =
    "usage: specstore COMMAND [ARGUMENTS]\n"
    "Creates the experiment store and moves spectra in and out of it. The store is named by\n"
    "the environment variable SPECSTORE: an SQLite file (default: experiment.db in the\n"
    "working directory) or a PostgreSQL server (postgresql://host/db, or host=... dbname=...;\n"
    "the password from libpq's password file or PGPASSWORD, never the command line).\n"
    "\n"
    "commands:\n"
    "  create       make a new, empty store\n"
    "  import       read spectra from files into the store\n"
    "  export       write a spectrum to a file or standard output\n"
    "  list         one line a spectrum\n"
    "  show         everything the store holds about one spectrum\n"
    "  acquisition  set a spectrum's live and real time, start, detector, geometry\n"
    "  calibrate    set or clear a spectrum's energy calibration\n"
    "  title        set a spectrum's title\n"
    "  remove       remove a spectrum\n"
    "  synth        make a synthetic spectrum\n"
    "  upgrade      bring a store made by an earlier version to the current layout\n"
    "  copy         copy a whole experiment from one store to another\n"
    "  check        check every spectrum against its checksums\n"
    "  archive      prepare the store to be read from a read-only place\n"
    "\n"
    "specstore COMMAND --help describes a command. Exit status: 0 done, 1 failed (the store\n"
    "is unchanged), 2 wrong command line.\n";

// One row of the dispatch table: the word the first argument must equal, the function that runs on
// the remaining arguments and returns the exit status, and the text printed when help is asked
// for.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* help;
};

// Lookup goes by exact name, so the order of rows here need not follow the order in kToolHelp; a
// new command needs its row here and its line there.
const Command kCommands[] = {
    {"create", cmd_create, kCreateHelp}, {"import", cmd_import, kImportHelp},
    {"export", cmd_export, kExportHelp}, {"list", cmd_list, kListHelp},
    {"show", cmd_show, kShowHelp},       {"calibrate", cmd_calibrate, kCalibrateHelp},
    {"title", cmd_title, kTitleHelp},    {"remove", cmd_remove, kRemoveHelp},
    {"synth", cmd_synth, kSynthHelp},    {"upgrade", cmd_upgrade, kUpgradeHelp},
    {"copy", cmd_copy, kCopyHelp},       {"acquisition", cmd_acquisition, kAcquisitionHelp},
    {"check", cmd_check, kCheckHelp},    {"archive", cmd_archive, kArchiveHelp},
};

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kToolHelp, stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kToolHelp, stdout);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    // The command gets only the arguments after its own name.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // A help request that wants_help finds in the arguments prints the command's help with status
    // 0 before the command is called, so the store is never opened.
    if (wants_help(rest)) {
      std::fputs(c.help, stdout);
      return kExitOk;
    }
    try {
      const int status = c.run(rest);
      // Every command's report goes to standard output: a report that could not be
      // written (a full disk, a file size limit) is a failure, never a success.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // errno is taken at once, before fprintf can change it.
        const int err = errno;
        // For import, synth and upgrade, recognised by their function pointers, the message adds
        // that the store was changed even though the status is a failure.
        std::fprintf(stderr, "specstore %s: cannot write standard output: %s%s\n", c.name,
                     write_error(err).c_str(),
                     c.run == cmd_import || c.run == cmd_synth || c.run == cmd_upgrade
                         ? " (the change itself was made)"
                         : "");
        return kExitFailure;
      }
      // The command's own status passes through only when standard output took everything.
      return status;
    } catch (const HelpWanted&) {
      std::fputs(c.help, stdout);
      return kExitOk;
    } catch (const Usage& e) {
      // Usage maps to status 2; the catches below map to status 1. one_line keeps each error on
      // one line of standard error. Exceptions of any other type leave run() uncaught.
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitUsage;
    } catch (const Failure& e) {
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitFailure;
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "specstore %s: out of memory\n", c.name);
      return kExitFailure;
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "specstore %s: %s\n", c.name, one_line(e.what()).c_str());
      return kExitFailure;
    }
  }
  // No row matched the first argument.
  std::fprintf(stderr, "specstore: unknown command '%s' (specstore --help lists them)\n",
               one_line(args[0]).c_str());
  return kExitUsage;
}

}  // namespace specstore
