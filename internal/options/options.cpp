/*
 * Parsing walks the argument list once, left to right, and writes each value into the map entry
 * made when the option was declared, so callers read results through the pointers they got then.
 * Options must be declared before the parse, or their names count as unknown. Errors end the walk
 * with status 2 and the error line above the usage text; values stored before that point stay
 * stored.
 */
#include "internal/options/options.h"

#include <string_view>

namespace options {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// `s` as a double-quoted text with backslash escapes: the quotation mark,
// the backslash and control characters escaped, bytes that are not ASCII
// passed through.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are above 0x20 and pass through; as negative chars they would
  // be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

const std::string* OptionSet::String(const std::string& name, std::string def,
                                     std::string help) {
  // A std::map keeps its nodes in place, so the pointer returned here survives later declarations.
  // Declaring a name again overwrites the same entry.
  Option& o = options_[name];
  o.value = def;
  o.def = std::move(def);
  o.help = std::move(help);
  return &o.value;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : options_) {
    out += "  -" + name + " string\n    \t" + o.help;
    if (!o.def.empty()) out += " (default " + Quote(o.def) + ")";
    out += "\n";
  }
  return out;
}

Outcome OptionSet::Failure(const std::string& line) const {
  return Outcome{2, line + "\n" + Usage(), {}};
}

Outcome OptionSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" or a plain word
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--": dropped, options end
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    ++i;

    std::optional<std::string> value;
    // Only the first equals sign splits: config=a=b gives the name config and the value a=b, and
    // config= gives a set but empty value.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the lookup fails, so a declared h or help takes precedence.
      if (name == "h" || name == "help") return Outcome{0, Usage(), {}};
      return Failure("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) return Failure("flag needs an argument: -" + name);
      value = args[i++];  // whatever it looks like
    }
    it->second.value = std::move(*value);
  }
  return Outcome{std::nullopt, {}, {args.begin() + i, args.end()}};
}

}  // namespace options
