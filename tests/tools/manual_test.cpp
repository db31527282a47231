// manual_test.cpp: the manual pages vorlix(1) and vorlix(3): they render without a warning,
// vorlix(1) names every command and option the tool's help shows, and vorlix(3) every
// function the shared library exports.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spawn.h"

namespace {

using vt::contents;
using vt::Outcome;
using vt::spawn;
using vt::tool_path;

std::string page(int section) {
  return std::string(VORLIX_MAN_DIR) + "/vorlix." + std::to_string(section);
}

// The page's source with the escapes a name can contain undone: "\-\-level" is "--level".
std::string page_text(int section) {
  std::string src = contents(page(section)), text;
  for (size_t i = 0; i < src.size(); i++) {
    if (src[i] == '\\' && i + 1 < src.size() && (src[i + 1] == '-' || src[i + 1] == '%')) {
      if (src[++i] == '-') text += '-';
    } else if (src.compare(i, 3, "\\fB") == 0 || src.compare(i, 3, "\\fI") == 0 ||
               src.compare(i, 3, "\\fR") == 0) {
      i += 2;
    } else if (src.compare(i, 2, "\\c") == 0) {
      i += 1;
    } else {
      text += src[i];
    }
  }
  return text;
}

bool have(const char *program) {
  return spawn({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

TEST(Manual, PagesRenderWithoutWarnings) {
  bool groff = have("groff"), man = have("man");
  if (!groff && !man) GTEST_SKIP() << "neither groff nor man is installed";
  for (int section : {1, 3}) {
    SCOPED_TRACE(page(section));
    if (groff) {
      Outcome r = spawn({"groff", "-ww", "-z", "-man", "-Tutf8", page(section)});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
    if (man) {
      // man runs the page through its own set-up as well, at the usual terminal width
      Outcome r = spawn({"man", "--warnings=all", "-l", page(section)}, {"MANWIDTH=80"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("vorlix"), std::string::npos);
    }
  }
}

// The options of one help text: "-x" and "--name" in the option column of its lines that
// start with an option.
std::set<std::string> help_options(const std::string &help) {
  std::set<std::string> found;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string::npos || line[start] != '-') continue;
    std::string column = line.substr(start, line.find("  ", start) - start);
    for (size_t at = 0; (at = column.find('-', at)) != std::string::npos;) {
      size_t end = column.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789", at);
      std::string word = column.substr(at, end - at);
      bool starts = at == 0 || column[at - 1] == ' ' || column[at - 1] == '[';
      if (starts && word.size() > 1 && word.back() != '-') found.insert(word);
      at = end == std::string::npos ? column.size() : end;
    }
  }
  return found;
}

TEST(Manual, ToolPageNamesEveryCommandAndOption) {
  if (*tool_path() == '\0') GTEST_SKIP() << "the tool is not built (VORLIX_TOOLS=OFF)";
  const std::string text = page_text(1);
  Outcome top = spawn({tool_path(), "--help"});
  ASSERT_EQ(top.status, 0);
  std::vector<std::string> commands;
  std::istringstream in(top.out.substr(top.out.find("Commands:")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty())
    if (line.size() > 2 && line[2] != ' ')
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  ASSERT_FALSE(commands.empty()) << top.out;
  // the options every command has are described once, for all of them
  const std::set<std::string> common = help_options(top.out);
  for (const auto &option : common)
    EXPECT_NE(text.find(option), std::string::npos) << "vorlix " << option;
  for (const auto &command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(text.find(".SS \"vorlix " + command + "\""), std::string::npos) << "no section";
    Outcome help = spawn({tool_path(), command, "--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> options = help_options(help.out);
    EXPECT_GT(options.size(), 2u) << help.out;
    // each option in the command's own section
    size_t from = text.find(".SS \"vorlix " + command + "\"");
    size_t to = text.find("\n.S", from + 1);  // the next section, .SS or .SH
    std::string section = text.substr(from, to == std::string::npos ? to : to - from);
    for (const auto &option : options) {
      if (common.contains(option)) continue;
      EXPECT_NE(section.find(option), std::string::npos) << "vorlix " << command << " " << option;
    }
  }
}

TEST(Manual, LibraryPageNamesEveryExportedFunction) {
  const std::string text = page_text(3), map = contents(VORLIX_VERSION_SCRIPT);
  int names = 0;
  for (size_t at = 0; (at = map.find("png_", at)) != std::string::npos; names++) {
    std::string name = map.substr(at, map.find(';', at) - at);
    EXPECT_NE(text.find(name), std::string::npos) << name;
    at += name.size();
  }
  EXPECT_GT(names, 0) << "no names read from " << VORLIX_VERSION_SCRIPT;
}

}  // namespace
