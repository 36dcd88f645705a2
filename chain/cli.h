// The command-line kit of the chain programs (specsearch, speccal, specactivity,
// specanalyze, specbatch): an option table that reads the command line strictly and
// writes the --help text, one exit-status enumeration that also leaves the run's completion
// code, and the store's failure text for messages.
//
// A program lists its options once, in a table of Option; parse() walks the arguments in
// order and hands each option's value to the program's handler, which checks it and says
// what is wrong; help_text() prints the same table. A new option is one row and one branch
// of the handler; the manual page's OPTIONS section lists the same names (a test checks).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace chain {

// Exit statuses of every chain program, and the completion code each leaves.
enum class Exit : int {
  kDone = 0,      // finished, nothing to say
  kWarnings = 1,  // finished, with warnings on standard error
  kFailed = 2,    // failed: a wrong command line, an unreadable input, a failed write
};

// Leaves the completion code of the run for status (the store client sets 0 when it
// connects; a warning or a failure is set here) and returns the exit status.
int finish(Exit status);

struct Option {
  const char* name;    // "--from"
  const char* value;   // the value's name in the help ("CH"); nullptr for a flag
  const char* help;    // what it does; '\n' starts a continuation line
  const char* needs;   // a value option given last: "--from needs " + needs
  bool repeatable;     // may be given more than once (the last counts); else twice is wrong
};

// What a handler says of a value: "" when it took it, else the whole error message.
using OptionHandler = std::function<std::string(const Option& option, const std::string& value)>;
using ArgumentHandler = std::function<std::string(const std::string& argument)>;

struct ParseResult {
  bool help = false;  // --help or -h was given (the rest is not read)
  std::string error;  // the first thing wrong, "" when none
};

// Reads args in order: --help or -h ends the reading; an option of the table is handed with
// its value (the next argument, whatever it is) to on_option; any other argument that
// begins with '-' is an unknown option; the rest go to on_argument. The first error ends
// the reading.
ParseResult parse(std::span<const Option> table, const std::vector<std::string>& args,
                  const OptionHandler& on_option, const ArgumentHandler& on_argument);

// The --help text: usage, summary, one entry per option (the name and value, then the help
// from column 29, continuation lines indented to it), then the exit statuses.
std::string help_text(const char* usage, const char* summary, std::span<const Option> table);

// The store client's text for its latest failure, with the status:
// "no such spectrum: 'x' (status 2004)", or "status N" when the client has no text.
std::string store_error(int32_t status);

}  // namespace chain
