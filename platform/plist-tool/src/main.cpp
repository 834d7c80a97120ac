// Stand-in for the system's property-list tool: reads an XML property list
// and prints entries of it.
//
//   PlistBuddy -c "Print :Key" file.plist
//   PlistBuddy -c "Print :Dict:Key" -c "Print :Array:0" file.plist
//
// A value prints as its text and a newline; dicts and arrays print as
// indented blocks. An entry that is missing prints
//   Print: Entry, ":Key", Does Not Exist
// on standard error and the tool exits with status 1. Only reading is
// offered: there is no interactive mode and nothing is ever written.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "plist_tool/plist.hpp"

namespace {

constexpr std::string_view USAGE =
    "Usage: PlistBuddy [-h] -c \"<command>\" [-c \"<command>\" ...] <file.plist>\n"
    "    -c \"<command>\"  run a command; several run in order\n"
    "    -h              show this help and the commands\n";

constexpr std::string_view COMMANDS =
    "Commands:\n"
    "    Help             show this help\n"
    "    Print [<Entry>]  print an entry (the whole file without one)\n"
    "Entries are written as :Key:SubKey:Index, ':' alone meaning the root.\n";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Strips one pair of matching quotes, so "a b" in single or double quotes gives a b. A lone quote
// character is too short to be a pair and stays, as does text whose first and last characters
// differ.
std::string unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

// Walks the tree one colon-separated part at a time. One leading colon is dropped, so an empty
// entry and ":" both give the root. For ":Nested:List:1" the steps are key Nested, key List, then
// array index 1. The result points into root and is valid while root is left unchanged; null means
// there is no such entry.
const plist_tool::Value* resolve(const plist_tool::Value& root, std::string_view entry) {
  if (!entry.empty() && entry.front() == ':') entry.remove_prefix(1);
  const plist_tool::Value* current = &root;
  if (entry.empty()) return current;
  for (;;) {
    const auto colon = entry.find(':');
    const std::string_view part = entry.substr(0, colon);
    if (current->kind == plist_tool::Value::Kind::Dict) {
      current = current->find(part);
    } else if (current->kind == plist_tool::Value::Kind::Array) {
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part has to be a decimal index below the item count. "2x" stops before the end,
      // while "-1" and "x" fail to convert to an unsigned number.
      if (part.empty() || ec != std::errc() || p != part.data() + part.size() || index >= current->items.size()) {
        return nullptr;
      }
      current = &current->items[index];
    } else {
      // Scalars have no children, so going further into a string or number is a missing entry.
      return nullptr;
    }
    if (current == nullptr) return nullptr;
    // Without a colon, substr above took the rest of the entry, so this was the last part.
    if (colon == std::string_view::npos) return current;
    entry.remove_prefix(colon + 1);
  }
}

// Runs one command; false when it failed.
bool run_command(std::string_view command, const plist_tool::Value& root) {
  // The name ends at the first blank and all that follows is one entry, inner blanks included.
  // "Print :Name & Co" therefore looks up the key "Name & Co" without needing quotes.
  command = trim(command);
  const auto space = command.find_first_of(" \t");
  const std::string_view name = command.substr(0, space);
  const std::string entry = unquote(trim(space == std::string_view::npos ? std::string_view{} : command.substr(space)));
  if (name == "Print" || name == "print") {
    const plist_tool::Value* value = resolve(root, entry);
    if (value == nullptr) {
      std::fputs(fmt::format("Print: Entry, \"{}\", Does Not Exist\n", entry).c_str(), stderr);
      return false;
    }
    // Written by length because a data value can hold zero bytes, at which fputs would stop.
    const std::string text = plist_tool::print_value(*value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  if (name == "Help" || name == "help") {
    std::fputs(std::string(COMMANDS).c_str(), stdout);
    return true;
  }
  std::fputs("Unrecognized Command\n", stderr);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h") {
      std::fputs(std::string(USAGE).c_str(), stdout);
      std::fputs(std::string(COMMANDS).c_str(), stdout);
      return 0;
    }
    if (arg == "-c") {
      if (i + 1 >= argc) {
        std::fputs(std::string(USAGE).c_str(), stderr);
        return 1;
      }
      // Taking the next argument here keeps a command that starts with '-' from being read as an
      // option.
      commands.emplace_back(argv[++i]);
      continue;
    }
    // A lone "-" is not an option and falls through to be taken as the file name.
    if (arg.size() > 1 && arg.front() == '-') {
      std::fputs(fmt::format("Invalid Arguments: {}\n", arg).c_str(), stderr);
      std::fputs(std::string(USAGE).c_str(), stderr);
      return 1;
    }
    // When several file names are given, the last one wins.
    file = std::string(arg);
  }
  if (!file || commands.empty()) {
    std::fputs(std::string(USAGE).c_str(), stderr);
    return 1;
  }

  plist_tool::Value root;  // an empty dict stands in for a missing file
  std::ifstream in(*file, std::ios::binary);
  if (in) {
    const std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      std::fputs(fmt::format("Error Reading File: {}\n", *file).c_str(), stderr);
      return 1;
    }
    auto parsed = plist_tool::parse_xml(document);
    if (!parsed) {
      std::fputs(fmt::format("Error Reading File: {} ({})\n", *file, parsed.error()).c_str(), stderr);
      return 1;
    }
    root = std::move(*parsed);
  } else if (errno == ENOENT) {
    // A missing file is not an error by itself: root stays an empty dict, so a plain Print
    // succeeds and Print with a key fails.
    std::fputs(fmt::format("File Doesn't Exist, Will Create: {}\n", *file).c_str(), stderr);
  } else {
    std::fputs(fmt::format("Error Reading File: {} ({})\n", *file, std::strerror(errno)).c_str(), stderr);
    return 1;
  }

  bool ok = true;
  // run_command stands to the left of && so that later commands still run after one has failed;
  // with the operands swapped, the first failure would skip the rest.
  for (const std::string& command : commands) ok = run_command(command, root) && ok;
  std::fflush(stdout);
  return ok ? 0 : 1;
}
