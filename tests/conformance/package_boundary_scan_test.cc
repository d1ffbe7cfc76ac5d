// The include scan behind the import-boundary case: what it parses, what it
// reports, and that over the real source directory it reads every
// production file (so that the case cannot pass by reading nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"
#include "tidelock/import_scan_test.h"

namespace tidelock {
namespace {

namespace fs = std::filesystem;
using import_scan::FileImports;
using import_scan::ParseIncludes;
using import_scan::ScanProductionImports;
using import_scan::ScanResult;

// Reduces parsed includes to their paths, in the order the parser found them, so rows can compare
// against plain string vectors; the line numbers are dropped.
std::vector<std::string> paths(const std::vector<import_scan::Include>& includes) {
  std::vector<std::string> out;
  for (const auto& inc : includes) out.push_back(inc.path);
  return out;
}

// Each row is parsed on its own and passes only with an empty error and exactly the listed paths
// in order. In the "string literal" row, the backslash-newline splices the literal onto the next
// line, so the #include there sits inside the string and is not read.
TEST(IncludeScan, ReadsDirectivesOutsideCommentsAndLiterals) {
  struct Row {
    const char* name;
    std::string source;
    std::vector<std::string> want;
  } rows[] = {
      {"both forms", "#include \"tidelock/a.h\"\n#include <vector>\n", {"tidelock/a.h", "vector"}},
      {"spaced and indented", "  #  include   \"x.h\"  \n\t#include\t<y>\n", {"x.h", "y"}},
      {"comment between hash and name", "# /* c */ include \"x.h\" // trailing\n", {"x.h"}},
      {"block comment spanning lines after the path", "#include \"x.h\" /* one\ntwo */\n", {"x.h"}},
      {"line comment", "// #include \"apps/a/internal/x.h\"\n", {}},
      {"block comment", "/*\n#include \"apps/a/internal/x.h\"\n*/\n#include \"y.h\"\n", {"y.h"}},
      {"string literal", "const char* s = \"\\\n#include \\\"x.h\\\"\";\n", {}},
      {"raw string", "auto s = R\"d(\n#include \"x.h\"\n)d\";\n#include \"y.h\"\n", {"y.h"}},
      {"prefixed raw string", "auto s = u8R\"(\n#include \"x.h\"\n)\";\n", {}},
      {"comment opener in a string", "#define A \"/*\"\n#include \"y.h\"\n", {"y.h"}},
      {"quote in a character literal", "char q = '\"';\n#include \"y.h\"\n", {"y.h"}},
      {"digit separators", "int n = 1'000'000;\n#include \"y.h\"\n", {"y.h"}},
      {"spliced directive", "#inc\\\nlude \"x.h\"\n", {"x.h"}},
      {"spliced line comment hides the next line", "// note \\\n#include \"x.h\"\n", {}},
      {"not at line start", "int a; #include \"x.h\"\n", {}},
      {"other directives", "#pragma once\n#define X 1\n#if defined(X)\n#endif\n", {}},
      {"slashes inside angle brackets", "#include <a//b.h>\n", {"a//b.h"}},
      {"no newline at end", "#include \"x.h\"", {"x.h"}},
  };
  // The row name is streamed into each failure so a broken case can be found in the table.
  for (const Row& row : rows) {
    import_scan::ParseResult got = ParseIncludes(row.source);
    EXPECT_EQ(got.error, "") << row.name;
    EXPECT_EQ(paths(got.includes), row.want) << row.name;
  }
}

// Lines are counted as physical lines, splices included: "// one" is 1, "int a = \" is 2, " 1;" is
// 3, the blank is 4, and the directive is 5. A parser that joined the spliced lines first would
// report 4.
TEST(IncludeScan, NamesTheLineAsWritten) {
  import_scan::ParseResult got = ParseIncludes("// one\nint a = \\\n 1;\n\n#include \"x.h\"\n");
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.includes.size(), 1u);
  EXPECT_EQ(got.includes[0].line, 5);
}

// Each error carries the 1-based line where the directive or construct starts. A directive spread
// over two lines, or a macro name instead of a path, is refused rather than skipped.
TEST(IncludeScan, RefusesMalformedDirectives) {
  struct Row {
    std::string source;
    std::string want;
  } rows[] = {
      {"#include x.h\n", "line 1: malformed #include directive: expected \"path\" or <path>"},
      {"#include\n\"x.h\"\n", "line 1: malformed #include directive: expected \"path\" or <path>"},
      {"\n#include \"x.h\n", "line 2: malformed #include directive: unterminated path"},
      {"#include <vector\n", "line 1: malformed #include directive: unterminated path"},
      {"#include \"\"\n", "line 1: malformed #include directive: empty path"},
      {"#include \"x.h\" y\n", "line 1: malformed #include directive: unexpected text after the path"},
      {"#include HEADER\n", "line 1: malformed #include directive: expected \"path\" or <path>"},
      {"int a;\n/* open\n", "line 2: unterminated comment"},
      {"auto s = R\"(never closed\n", "line 1: unterminated raw string literal"},
  };
  // A failed parse must hand back no includes at all, not the ones found before the error.
  for (const Row& row : rows) {
    import_scan::ParseResult got = ParseIncludes(row.source);
    EXPECT_EQ(got.error, row.want) << row.source;
    EXPECT_TRUE(got.includes.empty()) << row.source;
  }
}

// An app-internal report needs both an /apps/ segment and a later /internal one, and tidelock's
// own internal headers are not flagged. A path matching both rules yields two messages, the
// app-internal one first, each prefixed with the importing file name given.
TEST(IncludeScan, PathChecks) {
  struct Row {
    const char* path;
    std::vector<std::string> want;
  } rows[] = {
      {"github.com/acme/apps/gateway/internal/auth.h",
       {"f.h imports app-internal path: github.com/acme/apps/gateway/internal/auth.h"}},
      {"acme/internal/x.h", {}},    // /internal without /apps/
      {"acme/apps/gateway.h", {}},  // /apps/ without /internal
      {"tidelock/internal/strings.h", {}},
      {"acme/proto/gen/qel/v1/api.pb.h", {"f.h imports proto gen path: acme/proto/gen/qel/v1/api.pb.h"}},
      {"x/apps/y/internal/proto/gen/qel/z.h",
       {"f.h imports app-internal path: x/apps/y/internal/proto/gen/qel/z.h",
        "f.h imports proto gen path: x/apps/y/internal/proto/gen/qel/z.h"}},
  };
  for (const Row& row : rows) EXPECT_EQ(import_scan::PathViolations("f.h", row.path), row.want) << row.path;
}

// The suffix must be .h, .cc, .cpp or .hpp with a non-empty stem. Only "_test" directly before the
// extension marks a suite file, so "latest.cc" and "x_test_util.cc" still count as production.
TEST(IncludeScan, ProductionSourceNames) {
  struct Row {
    const char* name;
    bool want;
  } rows[] = {
      {"event.h", true},       {"event.cc", true},        {"x.cpp", true},
      {"x.hpp", true},         {"event_test.cc", false},  {"harness_test.h", false},
      {"README.md", false},    {"CMakeLists.txt", false}, {".h", false},
      {"event.h.orig", false}, {"latest.cc", true},       {"x_test_util.cc", true},
  };
  for (const Row& row : rows) EXPECT_EQ(import_scan::IsProductionSourceName(row.name), row.want) << row.name;
}

// Each test gets its own temporary directory, named from the run's random seed and the test name,
// so different tests or seeds never share files. SetUp clears any leftover from an earlier run
// first.
class ScanDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tidelock_scan_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Binary mode writes the text byte for byte, with no newline translation.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(ScanDir, ReadsOnlyProductionFilesInNameOrderAndReportsEveryOffence) {
  Write("b.cc", "#include \"b.h\"\n#include \"acme/apps/gw/internal/x.h\"\n");
  Write("a.h", "#include <proto/gen/qel/a.pb.h>\n#include \"acme/apps/gw/internal/y.h\"\n");
  Write("a_test.cc", "#include \"acme/apps/gw/internal/z.h\"\n");  // suites may import anything
  Write("notes.txt", "#include \"acme/apps/gw/internal/z.h\"\n");
  // A directory whose name passes IsProductionSourceName, to prove that entries are filtered by
  // kind as well as by name.
  fs::create_directory(dir_ / "sub.h");
  Write("sub.h/inner.h", "#include \"acme/apps/gw/internal/z.h\"\n");

  ScanResult got = ScanProductionImports(dir_);
  EXPECT_EQ(got.fatal, "");
  std::vector<std::string> names;
  for (const FileImports& f : got.files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.h", "b.cc"}));
  EXPECT_EQ(got.violations, (std::vector<std::string>{
                                "a.h imports proto gen path: proto/gen/qel/a.pb.h",
                                "a.h imports app-internal path: acme/apps/gw/internal/y.h",
                                "b.cc imports app-internal path: acme/apps/gw/internal/x.h",
                            }));
}

// A directory with only suite files is an empty, non-fatal result, not an error.
TEST_F(ScanDir, NoProductionSourcesPasses) {
  Write("only_test.cc", "#include \"acme/apps/gw/internal/x.h\"\n");
  ScanResult got = ScanProductionImports(dir_);
  EXPECT_EQ(got.fatal, "");
  EXPECT_TRUE(got.files.empty());
  EXPECT_TRUE(got.violations.empty());
}

// The fatal message names the file and carries the parser's own error. Reports from a.h, read
// earlier, are kept, while c.h, which sorts after b.h, is never reached.
TEST_F(ScanDir, MalformedFileStopsTheScanAfterEarlierReports) {
  Write("a.h", "#include \"acme/apps/gw/internal/y.h\"\n");
  Write("b.h", "#pragma once\n#include <unclosed\n");
  Write("c.h", "#include \"acme/apps/gw/internal/z.h\"\n");
  ScanResult got = ScanProductionImports(dir_);
  EXPECT_EQ(got.fatal, "failed to parse b.h: line 2: malformed #include directive: unterminated path");
  EXPECT_EQ(got.violations, (std::vector<std::string>{"a.h imports app-internal path: acme/apps/gw/internal/y.h"}));
}

TEST_F(ScanDir, MissingDirectoryIsFatal) {
  ScanResult got = ScanProductionImports(dir_ / "absent");
  // rfind with a start of 0 is a prefix test: the message must begin with this text, whatever
  // follows.
  EXPECT_EQ(got.fatal.rfind("failed to read directory: ", 0), 0u) << got.fatal;
  EXPECT_TRUE(got.files.empty());
}

// The black-box suite sees the library as a host does: the public header and
// its exported operations, never the private state the in-library suites use.
TEST(BlackBoxSuite, ReachesOnlyThePublicHeader) {
  // Own headers must appear by exact path in this list; any other header must either be in the
  // next list or look like a standard library name.
  const std::vector<std::string> allowed_own = {"tidelock/tidelock.h", "tidelock/harness_test.h",
                                                "tidelock/import_scan_test.h", "tidelock/client_error_body_test.h"};
  const std::vector<std::string> allowed_other = {"gtest/gtest.h", "nlohmann/json.hpp"};
  // Matches internal:: or TestPeer only when the character before is not part of an identifier, so
  // a longer name such as "MyTestPeer" does not match. Group 2 is the name reported.
  const std::regex private_name(R"((^|[^A-Za-z0-9_])(internal::|TestPeer))");
  for (const char* file :
       {"consumer_contract_test.cc", "package_boundary_test.cc", "import_scan_test.h", "client_error_body_test.h"}) {
    std::ifstream in(testsupport::LibrarySourceDir() / file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << file << " in " << testsupport::LibrarySourceDir();
    std::stringstream text;
    text << in.rdbuf();
    import_scan::ParseResult parsed = ParseIncludes(text.str());
    ASSERT_EQ(parsed.error, "") << file;
    for (const import_scan::Include& inc : parsed.includes) {
      const std::string& p = inc.path;
      // Example: "tidelock/context.h" fails because it is not in allowed_own; "chrono" passes,
      // having neither a slash nor a dot; "foo.h" fails; "nlohmann/json.hpp" passes by the list.
      bool ok = p.rfind("tidelock/", 0) == 0
                    ? std::find(allowed_own.begin(), allowed_own.end(), p) != allowed_own.end()
                    : (p.find('/') == std::string::npos && p.find('.') == std::string::npos) ||
                          std::find(allowed_other.begin(), allowed_other.end(), p) != allowed_other.end();
      EXPECT_TRUE(ok) << file << ":" << inc.line << " includes " << p;
    }
    std::smatch m;
    std::string body = text.str();
    // The search runs over the whole text, comments and strings included, not only over code.
    EXPECT_FALSE(std::regex_search(body, m, private_name)) << file << " names " << m.str(2);
  }
}

TEST(IncludeScan, ReadsEveryProductionSourceOfTheLibrary) {
  const fs::path dir = testsupport::LibrarySourceDir();
  // Checked first so that a wrong source directory fails here instead of scanning some other
  // directory and passing with nothing read.
  ASSERT_TRUE(fs::exists(dir / "tidelock.h")) << "no tidelock.h in " << dir;
  ScanResult got = ScanProductionImports(dir);
  ASSERT_EQ(got.fatal, "");
  EXPECT_TRUE(got.violations.empty());

  // Keyed by file name so each component's files can be looked up below; std::map keeps them in
  // sorted order for the loop on the next line.
  std::map<std::string, std::vector<std::string>> read;
  for (const FileImports& f : got.files) read[f.name] = paths(f.includes);
  // No suite file may appear among the files the scan read.
  for (const auto& [name, includes] : read) EXPECT_EQ(name.find("_test."), std::string::npos) << name;

  // Each stem must have both its header and its source among the files read.
  const char* kComponents[] = {"commit_boundary",     "evaluation_contract", "event",
                               "evidence_tail",       "filter_contract",     "filter_registry",
                               "parallel_evaluation", "stream_release",      "terminal"};
  for (const char* stem : kComponents) {
    const std::string header = std::string(stem) + ".h";
    const std::string source = std::string(stem) + ".cc";
    EXPECT_TRUE(read.count(header)) << header << " was not read";
    // Skips the include check when the source is missing, because read[source] would otherwise
    // insert an empty entry and fail a second time for the same cause.
    if (!read.count(source)) {
      ADD_FAILURE() << source << " was not read";
      continue;
    }
    // Each component's source includes its own header: the scan really
    // parsed the file rather than seeing it empty.
    const std::vector<std::string>& includes = read[source];
    EXPECT_NE(std::find(includes.begin(), includes.end(), "tidelock/" + header), includes.end())
        << source << " includes, as read: " << ::testing::PrintToString(includes);
  }
  // The umbrella header must have been read and must list tidelock/event.h, which shows that it
  // too was really parsed.
  ASSERT_TRUE(read.count("tidelock.h"));
  EXPECT_NE(std::find(read["tidelock.h"].begin(), read["tidelock.h"].end(), "tidelock/event.h"),
            read["tidelock.h"].end());
}

}  // namespace
}  // namespace tidelock
