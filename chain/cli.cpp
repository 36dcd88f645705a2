/*
 * Implements the chain programs' shared command-line handling: parse() matches each argument
 * against the option table and passes values and plain arguments to the caller's handlers,
 * stopping at the first error; help_text() lays out the same table; finish() and store_error()
 * turn outcomes into the store's completion code and message text.
 */
#include "chain/cli.h"

#include <set>

#include "store/client.h"

namespace chain {

namespace {

// Column where an option's help begins in --help.
constexpr size_t kHelpColumn = 28;

}  // namespace

int finish(Exit status) {
  const int code = static_cast<int>(status);
  // kDone sets nothing, so the code left by connecting stays.
  if (status != Exit::kDone) store::setcc(code);
  return code;
}

ParseResult parse(std::span<const Option> table, const std::vector<std::string>& args,
                  const OptionHandler& on_option, const ArgumentHandler& on_argument) {
  ParseResult r;
  std::set<std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      r.help = true;
      return r;
    }
    const Option* o = nullptr;
    // No break: when two rows share a name, the last one is used.
    for (const Option& t : table)
      if (a == t.name) o = &t;
    if (!o) {
      r.error = !a.empty() && a[0] == '-' ? "unknown option \"" + a + "\"" : on_argument(a);
      if (!r.error.empty()) return r;
      continue;
    }
    // Names are recorded only for non-repeatable options, so the second use fails before its value
    // is read.
    if (!o->repeatable && !given.insert(o->name).second) {
      r.error = a + " given twice";
      return r;
    }
    std::string value;
    if (o->value) {
      if (i + 1 >= args.size()) {
        r.error = a + " needs " + o->needs;
        return r;
      }
      // Taken as is, even when it starts with '-'.
      value = args[++i];
    }
    r.error = on_option(*o, value);
    if (!r.error.empty()) return r;
  }
  return r;
}

std::string help_text(const char* usage, const char* summary, std::span<const Option> table) {
  std::string out = std::string(usage) + "\n" + summary;
  for (const Option& o : table) {
    std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    // Example: "  --from CH" is 11 characters, padded with 17 blanks to column 28; a head of 28 or
    // more ends its line and the help starts below at column 28.
    head += head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ')
                                      : "\n" + std::string(kHelpColumn, ' ');
    std::string text = o.help;
    for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1))
      text.insert(p + 1, kHelpColumn, ' ');
    out += head + text + "\n";
  }
  return out + "Exit status: 0 success, 1 finished with warnings, 2 failure.\n";
}

std::string store_error(int32_t status) {
  const std::string s = store::error_text();
  return s.empty() ? "status " + std::to_string(status)
                   : s + " (status " + std::to_string(status) + ")";
}

}  // namespace chain
