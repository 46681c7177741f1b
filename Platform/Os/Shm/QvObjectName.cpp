/*
 * Turns an object name into a path: a known namespace prefix is cut off and picks the folder, the
 * rest is checked, and what passes is escaped into a single file name. No object is created or
 * opened here. A refused name gives no path and leaves the reason in the last error.
 */
#include "QvObjectName.h"

#include <array>
#include <cctype>
#include <system_error>

#include "QvError.h"
#include "QvRoot.h"

namespace qv::os {
namespace {

struct Namespace {
  std::string_view prefix;  // compared without regard to case
  const char* directory;
};

constexpr std::array<Namespace, 3> kNamespaces{{
    {"Global\\", "global"},
    {"Local\\", "local"},
    {"Module\\", "module"},
}};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Because '%' is escaped too, different names cannot meet in one file: "a/" gives "a%2F", but
// "a%2F" gives "a%252F".
std::string Escape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i != 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> ObjectFilePath(std::string_view name) {
  // Checked before the prefix is cut, so "Global\" counts towards the 260.
  if (name.size() > kMaxObjectName) {
    detail::SetError(ERROR_FILENAME_EXCED_RANGE, "object name longer than 260 characters");
    return std::nullopt;
  }
  const char* directory = "local";
  for (const Namespace& ns : kNamespaces) {
    if (StartsWithNoCase(name, ns.prefix)) {
      name.remove_prefix(ns.prefix.size());
      directory = ns.directory;
      break;
    }
  }
  if (name.empty()) {
    detail::SetError(ERROR_INVALID_NAME, "empty object name");
    return std::nullopt;
  }
  // An unknown prefix was not cut, so "Other\x" is refused here instead of landing in "local".
  if (name.find('\\') != std::string_view::npos) {
    detail::SetError(ERROR_BAD_PATHNAME, "object name with a backslash after its namespace");
    return std::nullopt;
  }
  try {
    return RunDir() / directory / Escape(name);
  } catch (const std::filesystem::filesystem_error& e) {
    detail::SetErrnoError("run directory", e.code().value());
    return std::nullopt;
  }
}

}  // namespace qv::os
