// The README runs as shown: every example block marked with the line "<!-- example -->"
// is run on a fresh copy of the demo experiment (scripts/demo-experiment) and each
// command's output must be the text under it. The rules of a block (README, "Examples
// that run"):
//   - an indented block right after the marker; "$ " starts a command, a trailing "\"
//     continues it on the next line, and the lines up to the next command are its output
//     (standard output, then standard error);
//   - a line "..." stands for any number of output lines; trailing blanks do not count;
//   - commands run without a shell, in the block's own folder, with SPECSTORE naming the
//     demo store there and the built programs first on the search path; words are split
//     at blanks, with '...' and "..." quoting; pipes, redirections and substitutions are
//     refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

namespace fs = std::filesystem;

const std::string kMarker = "<!-- example -->";

struct Command {
  int line = 0;                   // README line of the "$ "
  std::string text;               // as written, continuations joined
  std::vector<std::string> want;  // expected output lines
};

struct Block {
  int line = 0;  // README line of the marker
  std::vector<Command> commands;
};

struct Parsed {
  std::vector<Block> blocks;
  std::string error;  // first problem, with its line
};

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

Parsed parse_readme(const std::string& text) {
  Parsed p;
  const std::vector<std::string> lines = testsupport::lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (rstrip(lines[i]) != kMarker) continue;
    Block b;
    b.line = static_cast<int>(i) + 1;
    size_t j = i + 1;
    while (j < lines.size() && rstrip(lines[j]).empty()) ++j;
    std::vector<std::pair<int, std::string>> body;
    for (; j < lines.size(); ++j) {
      const std::string l = rstrip(lines[j]);
      if (!l.empty() && l.rfind("    ", 0) != 0) break;
      body.emplace_back(static_cast<int>(j) + 1, l.empty() ? l : l.substr(4));
    }
    while (!body.empty() && body.back().second.empty()) body.pop_back();
    for (size_t k = 0; k < body.size(); ++k) {
      const auto& [n, l] = body[k];
      if (l.rfind("$ ", 0) == 0) {
        Command c;
        c.line = n;
        c.text = l.substr(2);
        while (!c.text.empty() && c.text.back() == '\\' && k + 1 < body.size()) {
          c.text.pop_back();
          c.text += " " + body[++k].second;
        }
        b.commands.push_back(c);
      } else if (b.commands.empty()) {
        p.error = "README line " + std::to_string(n) + ": output before the first \"$ \" command";
        return p;
      } else {
        b.commands.back().want.push_back(l);
      }
    }
    if (b.commands.empty()) {
      p.error = "README line " + std::to_string(b.line) +
                ": an example marker without a command under it";
      return p;
    }
    p.blocks.push_back(b);
    i = j - 1;
  }
  return p;
}

// Splits a command line into words; nullopt with a message for what a shell would be
// needed for.
std::optional<std::vector<std::string>> split(const std::string& text, std::string& error) {
  std::vector<std::string> words;
  std::string w;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(w);
      w.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      const size_t end = text.find(c, i + 1);
      if (end == std::string::npos) {
        error = "unclosed quote";
        return std::nullopt;
      }
      w += text.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (std::string("|<>;&`$*?").find(c) != std::string::npos) {
      error = std::string("'") + c + "' needs a shell, and examples run without one";
      return std::nullopt;
    } else {
      w += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(w);
  if (words.empty()) error = "no command";
  return words.empty() ? std::nullopt : std::optional(words);
}

// Whether the output lines match the expected ones, "..." matching any run of lines.
bool matches(const std::vector<std::string>& got, size_t g, const std::vector<std::string>& want,
             size_t w) {
  if (w == want.size()) return g == got.size();
  if (want[w] == "...") {
    for (size_t k = g; k <= got.size(); ++k)
      if (matches(got, k, want, w + 1)) return true;
    return false;
  }
  return g < got.size() && got[g] == want[w] && matches(got, g + 1, want, w + 1);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(ReadmeParse, BlocksCommandsContinuationsAndOutput) {
  const std::string text =
      "intro\n"
      "<!-- example -->\n"
      "\n"
      "    $ chansum -spectrum ge1 \\\n"
      "          ge2\n"
      "    ge1  1.00   \n"
      "    ...\n"
      "    $ specint 'a b' \"c\"\n"
      "\n"
      "text after\n"
      "    not an example\n";
  const Parsed p = parse_readme(text);
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.blocks.size(), 1u);
  ASSERT_EQ(p.blocks[0].commands.size(), 2u);
  EXPECT_EQ(p.blocks[0].line, 2);
  EXPECT_EQ(p.blocks[0].commands[0].line, 4);
  EXPECT_EQ(p.blocks[0].commands[0].text, "chansum -spectrum ge1        ge2");
  EXPECT_EQ(p.blocks[0].commands[0].want, (std::vector<std::string>{"ge1  1.00", "..."}));
  EXPECT_TRUE(p.blocks[0].commands[1].want.empty());
  std::string error;
  EXPECT_EQ(*split(p.blocks[0].commands[1].text, error),
            (std::vector<std::string>{"specint", "a b", "c"}));

  EXPECT_EQ(parse_readme("<!-- example -->\n    output\n").error,
            "README line 2: output before the first \"$ \" command");
  EXPECT_EQ(parse_readme("<!-- example -->\ntext\n").error,
            "README line 1: an example marker without a command under it");
  for (const char* shell :
       {"specfit -json - | specplot", "cat fort.8 > x", "echo $HOME", "ls *.png"}) {
    error.clear();
    EXPECT_FALSE(split(shell, error)) << shell;
    EXPECT_NE(error.find("needs a shell"), std::string::npos) << shell;
  }
}

TEST(ReadmeParse, AnEllipsisStandsForAnyRunOfLines) {
  struct Case {
    std::vector<std::string> got, want;
    bool match;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "...", "c"}, true},
      {{"a", "c"}, {"a", "...", "c"}, true},
      {{"a", "b"}, {"a", "...", "c"}, false},
      {{"a", "b", "c"}, {"a", "b"}, false},
      {{}, {"..."}, true},
      {{"x"}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.got, 0, c.want, 0), c.match) << joined(c.want);
}

TEST(ManPages, EachNamesEveryOptionOfItsProgramAndTheReadmeLinksThem) {
  const fs::path source = SPECTOOLS_SOURCE_DIR;
  const std::string readme = testsupport::read_file(source / "README.md");
  struct Page {
    const char* program;
    std::vector<std::string> options;  // as the page writes them (a minus is "\\-")
  };
  const Page pages[] = {
      {"specfit",
       {"spectrum", "bgtype", "order", "weighting", "peaktype", "peaks", "centroid", "guess",
        "shape", "shapesfile", "engine", "json", "limit", "TRAPS",
        "COMPLETION CODE AND EXIT STATUS"}},
      {"specint", {"EXIT STATUS"}},
      {"chansum", {"limit", "spectrum", "EXIT STATUS"}},
      {"specstore",
       {"create", "import", "export", "list", "show", "calibrate", "title", "remove", "synth",
        "upgrade", "copy", "EXIT STATUS"}},
      {"specplot", {"spectrum", "limit", "overlay", "json", "log", "o", "EXIT STATUS"}},
      {"srvrestart", {"EXIT STATUS"}},
      {"specsearch",
       {"from", "to", "from\\-energy", "to\\-energy", "significance", "fwhm", "json", "csv",
        "EXIT STATUS"}},
      {"specbatch", {"\\-out", "\\-shard", "j", "EXIT STATUS"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.program);
    const std::string file = std::string(p.program) + ".1";
    ASSERT_TRUE(fs::exists(source / "docs" / file));
    const std::string page = testsupport::read_file(source / "docs" / file);
    EXPECT_NE(readme.find("(docs/" + file + ")"), std::string::npos)
        << "the README does not link " << file;
    for (const std::string& o : p.options) {
      const bool section = o.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == 0;
      const bool command = std::string(p.program) == "specstore";
      const std::string want =
          section   ? ".SH " + (o.find(' ') != std::string::npos ? "\"" + o + "\"" : o)
          : command ? "\n.B " + o + "\n"
                    : "\\-" + o + " ";
      const std::string also = command ? "\n.BI " + o + " " : want;
      EXPECT_TRUE(page.find(want) != std::string::npos || page.find(also) != std::string::npos)
          << o;
    }
  }
}

TEST(Readme, EveryExampleRunsAsShownOnTheDemoExperiment) {
  const fs::path source = SPECTOOLS_SOURCE_DIR;
  const fs::path bin = SPECTOOLS_BIN_DIR;
  const Parsed p = parse_readme(testsupport::read_file(source / "README.md"));
  ASSERT_EQ(p.error, "");
  // The examples of chansum, specint, specfit, specstore and specplot at least.
  ASSERT_GE(p.blocks.size(), 6u) << "the README lost its example markers";

  // The demo experiment, made once and copied for each block.
  testsupport::TempDir demo;
  testsupport::RunOptions env = testsupport::store_env(demo);
  const std::string path = bin.string() + ":/usr/bin:/bin";
  env.env["PATH"] = path;
  const auto made = testsupport::run(
      {"/bin/bash", (source / "scripts" / "demo-experiment").string(), bin.string()}, env);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  for (const Block& b : p.blocks) {
    SCOPED_TRACE("README example at line " + std::to_string(b.line));
    testsupport::TempDir dir;
    for (const auto& e : fs::directory_iterator(demo.path()))
      fs::copy(e.path(), dir / e.path().filename().string());
    testsupport::RunOptions o = testsupport::store_env(dir);
    o.env["PATH"] = path;
    for (const Command& c : b.commands) {
      std::string error;
      auto argv = split(c.text, error);
      ASSERT_TRUE(argv) << "README line " << c.line << ": " << error;
      // The program: a built one by its name, else one of the system's.
      std::string& prog = (*argv)[0];
      if (prog.find('/') == std::string::npos) {
        for (const fs::path& d : {bin, fs::path("/usr/bin"), fs::path("/bin")})
          if (fs::exists(d / prog)) {
            prog = (d / prog).string();
            break;
          }
      }
      ASSERT_TRUE(fs::exists(prog)) << "README line " << c.line << ": no program " << prog;
      const testsupport::RunResult r = testsupport::run(*argv, o);
      std::vector<std::string> got;
      for (const std::string& l : testsupport::lines(r.out + r.err)) got.push_back(rstrip(l));
      EXPECT_TRUE(matches(got, 0, c.want, 0))
          << "README line " << c.line << ": $ " << c.text << "\n--- README shows:\n"
          << joined(c.want) << "--- the program wrote:\n"
          << joined(got);
    }
  }
}

}  // namespace
