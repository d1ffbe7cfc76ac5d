// Reads the #include directives of the library's production sources and
// reports the paths that would tie the library to an application or to
// generated protocol code. Standard library only: the black-box suite and
// our own tests share it.
#ifndef TIDELOCK_IMPORT_SCAN_TEST_H_
#define TIDELOCK_IMPORT_SCAN_TEST_H_

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tidelock::import_scan {

struct Include {
  std::string path;  // without the quotes or angle brackets
  int64_t line = 0;  // 1-based, in the file as written
};

struct ParseResult {
  std::vector<Include> includes;
  std::string error;  // empty when the file parsed
};

struct FileImports {
  std::string name;
  std::vector<Include> includes;
};

struct ScanResult {
  std::vector<FileImports> files;       // production sources read, by name
  std::vector<std::string> violations;  // one report per offending path
  std::string fatal;                    // set when the scan had to stop
};

namespace detail {

// Source text after line splicing, with the original line of every byte so
// that reports name the line as the file has it.
struct Spliced {
  std::string text;
  std::vector<int64_t> lines;
};

inline Spliced Splice(std::string_view src) {
  Spliced out;
  out.text.reserve(src.size());
  out.lines.reserve(src.size());
  int64_t line = 1;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\\') {
      size_t j = i + 1;
      if (j < src.size() && src[j] == '\r') ++j;
      if (j < src.size() && src[j] == '\n') {
        i = j;
        ++line;
        continue;
      }
    }
    out.text.push_back(src[i]);
    out.lines.push_back(line);
    if (src[i] == '\n') ++line;
  }
  return out;
}

inline bool IsIdentStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
inline bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : sp_(Splice(src)), s_(sp_.text) {}

  ParseResult Run() {
    ParseResult result;
    bool line_start = true;
    while (i_ < s_.size() && error_.empty()) {
      char c = s_[i_];
      if (c == '\n') {
        line_start = true;
        ++i_;
      } else if (IsHorizontalSpace(c)) {
        ++i_;
      } else if (SkipComment()) {
        // A comment is blank space; a block comment spanning lines does not
        // start a new line for the directive that follows it.
      } else if (c == '#' && line_start) {
        ++i_;
        Directive(result.includes);
        line_start = false;
      } else if (IsIdentStart(c)) {
        Identifier();
        line_start = false;
      } else if (IsDigit(c) || (c == '.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]))) {
        Number();
        line_start = false;
      } else if (c == '"' || c == '\'') {
        Quoted(c);
        line_start = false;
      } else {
        ++i_;
        line_start = false;
      }
    }
    if (!error_.empty()) result.includes.clear();
    result.error = error_;
    return result;
  }

 private:
  int64_t LineAt(size_t pos) const {
    if (sp_.lines.empty()) return 1;
    return sp_.lines[std::min(pos, sp_.lines.size() - 1)];
  }

  void Fail(size_t pos, std::string_view what) {
    error_ = "line " + std::to_string(LineAt(pos)) + ": " + std::string(what);
  }

  // Skips one comment at i_; false when there is none.
  bool SkipComment() {
    if (s_.compare(i_, 2, "//") == 0) {
      size_t end = s_.find('\n', i_);
      i_ = end == std::string_view::npos ? s_.size() : end;
      return true;
    }
    if (s_.compare(i_, 2, "/*") == 0) {
      size_t end = s_.find("*/", i_ + 2);
      if (end == std::string_view::npos) {
        Fail(i_, "unterminated comment");
        i_ = s_.size();
      } else {
        i_ = end + 2;
      }
      return true;
    }
    return false;
  }

  // Skips blanks and comments without leaving the line; a block comment
  // counts as one blank even when it spans lines, as the compiler sees it.
  void SkipLineSpace() {
    while (i_ < s_.size() && error_.empty()) {
      if (IsHorizontalSpace(s_[i_])) {
        ++i_;
      } else if (!SkipComment()) {
        return;
      }
    }
  }

  void Directive(std::vector<Include>& out) {
    size_t hash = i_ - 1;
    SkipLineSpace();
    size_t name_start = i_;
    while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
    std::string_view name = s_.substr(name_start, i_ - name_start);
    if (name != "include" && name != "include_next") return;  // the rest lexes as code

    SkipLineSpace();
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '<')) {
      Fail(hash, "malformed #include directive: expected \"path\" or <path>");
      return;
    }
    char close = s_[i_] == '"' ? '"' : '>';
    size_t path_start = i_ + 1;
    size_t end = path_start;
    while (end < s_.size() && s_[end] != close && s_[end] != '\n') ++end;
    if (end >= s_.size() || s_[end] != close) {
      Fail(hash, "malformed #include directive: unterminated path");
      return;
    }
    if (end == path_start) {
      Fail(hash, "malformed #include directive: empty path");
      return;
    }
    out.push_back({std::string(s_.substr(path_start, end - path_start)), LineAt(hash)});
    i_ = end + 1;
    SkipLineSpace();
    if (error_.empty() && i_ < s_.size() && s_[i_] != '\n') {
      Fail(hash, "malformed #include directive: unexpected text after the path");
    }
  }

  void Identifier() {
    size_t start = i_;
    while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
    if (i_ >= s_.size()) return;
    std::string_view id = s_.substr(start, i_ - start);
    char next = s_[i_];
    if (next == '"' && (id == "R" || id == "u8R" || id == "uR" || id == "UR" || id == "LR")) {
      RawString(start);
    } else if ((next == '"' || next == '\'') && (id == "u8" || id == "u" || id == "U" || id == "L")) {
      Quoted(next);
    }
  }

  // A preprocessing number, so that digit separators (1'000) are not taken
  // for character literals.
  void Number() {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if ((c == '+' || c == '-') &&
          (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' || s_[i_ - 1] == 'P')) {
        ++i_;
      } else if (c == '\'' && i_ + 1 < s_.size() && IsIdentChar(s_[i_ + 1])) {
        i_ += 2;
      } else if (IsIdentChar(c) || c == '.') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // A string or character literal; one left open ends at the line's end,
  // as the compiler would have complained about it anyway.
  void Quoted(char quote) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') {
        i_ += 2;
      } else if (c == quote) {
        ++i_;
        return;
      } else if (c == '\n') {
        return;
      } else {
        ++i_;
      }
    }
  }

  void RawString(size_t start) {
    ++i_;  // the opening quote
    size_t delim_start = i_;
    while (i_ < s_.size() && s_[i_] != '(') {
      char c = s_[i_];
      if (c == ' ' || c == ')' || c == '\\' || c == '\n' || c == '\t' || i_ - delim_start >= 16) {
        Fail(start, "malformed raw string literal");
        return;
      }
      ++i_;
    }
    if (i_ >= s_.size()) {
      Fail(start, "malformed raw string literal");
      return;
    }
    std::string closing = ")" + std::string(s_.substr(delim_start, i_ - delim_start)) + "\"";
    size_t end = s_.find(closing, i_ + 1);
    if (end == std::string_view::npos) {
      Fail(start, "unterminated raw string literal");
      i_ = s_.size();
      return;
    }
    i_ = end + closing.size();
  }

  Spliced sp_;
  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

inline bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace detail

// The #include directives of one source text, in order, both the "..." and
// the <...> form; directives inside comments and literals are not seen.
inline ParseResult ParseIncludes(std::string_view source) { return detail::Lexer(source).Run(); }

inline bool IsSourceFileName(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".h", ".hh", ".hpp", ".hxx", ".cc", ".cpp", ".cxx"};
  for (std::string_view ext : kExtensions) {
    if (name.size() > ext.size() && detail::EndsWith(name, ext)) return true;
  }
  return false;
}

// A source file of the library itself: not one of the suites' _test files.
inline bool IsProductionSourceName(std::string_view name) {
  if (!IsSourceFileName(name)) return false;
  std::string_view stem = name.substr(0, name.rfind('.'));
  return !detail::EndsWith(stem, "_test");
}

// The reports for one included path; both checks apply independently.
inline std::vector<std::string> PathViolations(std::string_view file, std::string_view path) {
  std::vector<std::string> out;
  if (path.find("/apps/") != std::string_view::npos && path.find("/internal") != std::string_view::npos) {
    out.push_back(std::string(file) + " imports app-internal path: " + std::string(path));
  }
  if (path.find("proto/gen/qel") != std::string_view::npos) {
    out.push_back(std::string(file) + " imports proto gen path: " + std::string(path));
  }
  return out;
}

// Reads every production source directly in dir, in name order, and checks
// each of its includes. Stops at the first directory or file it cannot read.
inline ScanResult ScanProductionImports(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  ScanResult result;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Symlinks count by what they point to; a dangling one is not a source.
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (IsProductionSourceName(name)) names.push_back(std::move(name));
  }
  if (ec) {
    result.fatal = "failed to read directory: " + dir.string() + ": " + ec.message();
    return result;
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) {
      int saved = errno;
      std::string why = saved != 0 ? std::error_code(saved, std::generic_category()).message() : "cannot open file";
      result.fatal = "failed to parse " + name + ": " + why;
      return result;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      result.fatal = "failed to parse " + name + ": read error";
      return result;
    }
    ParseResult parsed = ParseIncludes(text);
    if (!parsed.error.empty()) {
      result.fatal = "failed to parse " + name + ": " + parsed.error;
      return result;
    }
    for (const Include& inc : parsed.includes) {
      for (std::string& v : PathViolations(name, inc.path)) result.violations.push_back(std::move(v));
    }
    result.files.push_back({name, std::move(parsed.includes)});
  }
  return result;
}

}  // namespace tidelock::import_scan

#endif  // TIDELOCK_IMPORT_SCAN_TEST_H_
