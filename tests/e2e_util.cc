/*
 * Starts the tool on a test repository and collects what the tests compare around a run: block
 * files, the pin value in LevelDB and the printed report. RunInspect goes through RunTool, which
 * also accepts a command that GiveToNobody has filled in to drop privileges. SnapshotTree reads
 * its files with ReadFile, and ParseReport cuts the output with Lines before matching it line by
 * line. Failures these helpers expect come back as nullopt or as an explaining string, so the
 * calling test decides what to assert.
 */
#include "tests/e2e_util.h"

#include <leveldb/db.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "blocks/ds-help/dshelp.h"

namespace vune::e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once, the counter separates objects within
  // one process. A directory left by an earlier process with the same id is cleared below.
  path_ = fs::temp_directory_path() /
          ("vune-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

RunResult RunTool(const ToolCommand& command, const fs::path& repo,
                  const std::vector<std::string>& args, std::chrono::milliseconds time_limit) {
  RunOptions opt;
  opt.argv = command.argv;
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.env["VUNE_PATH"] = repo.string();
  opt.env["TZ"] = "UTC";
  opt.env["VUNE_LOGGING"] = std::nullopt;
  opt.env["VUNE_LOGGING_FMT"] = std::nullopt;
  opt.time_limit = time_limit;
  return RunProgram(command.program, opt);
}

RunResult RunInspect(const fs::path& repo, const std::vector<std::string>& args) {
  return RunTool({ToolPath(), {"vune-inspect"}}, repo, args);
}

std::string GiveToNobody(const fs::path& repo, const fs::path& tool, ToolCommand* command) {
  // Entries a root test cannot open are skipped rather than thrown over.
  for (const auto& e :
       fs::recursive_directory_iterator(repo, fs::directory_options::skip_permission_denied)) {
    if (::lchown(e.path().c_str(), 65534, 65534) != 0) {
      return "lchown " + e.path().string() + ": " + std::strerror(errno);
    }
  }
  // The recursive iterator yields only what lies below repo, so repo itself needs its own change
  // of owner.
  if (::chown(repo.c_str(), 65534, 65534) != 0) {
    return "chown " + repo.string() + ": " + std::strerror(errno);
  }
  command->program = "/usr/bin/setpriv";
  // The tool comes last, so the arguments RunTool appends go to the tool and not to setpriv.
  command->argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool.string()};
  return "";
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> SnapshotTree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Iterating over a missing directory would throw; it counts as an empty tree instead.
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files[fs::relative(e.path(), dir).string()] = ReadFile(e.path()).value_or("<unreadable>");
  }
  return files;
}

std::optional<std::string> PinRootValue(const fs::path& repo) {
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  options.create_if_missing = false;
  if (!leveldb::DB::Open(options, (repo / "datastore").string(), &raw).ok()) return std::nullopt;
  // Closes the database on each return below, which releases LevelDB's lock so that the tool can
  // open the store next.
  std::unique_ptr<leveldb::DB> db(raw);
  std::string value;
  if (!db->Get(leveldb::ReadOptions(), "/local/pins", &value).ok()) return std::nullopt;
  return value;
}

fs::path BlockFile(const fs::path& repo, const cid::Cid& c) {
  // substr(1) drops the key's leading slash, which would otherwise count among the five characters
  // of the prefix directory.
  const std::string name = dshelp::NewKeyFromBinary(c.Bytes()).String().substr(1);
  return repo / "blocks" / name.substr(0, 5) / (name + ".data");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb" and "a\nb\n" both give {"a", "b"}, "\n" gives one empty line and "" gives none.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool IsUtcTimeStamp(const std::string& text) {
  static const std::regex re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? \+0000 UTC)");
  return std::regex_match(text, re);
}

namespace {

// Splits "<time>: <message>" and checks the time stamp; "" on a mismatch.
std::string ProgressMessage(const std::string& line) {
  const size_t colon = line.find(" UTC: ");
  if (colon == std::string::npos) return "";
  // The match starts at the space before "UTC", so 4 more characters end the time stamp and 6 skip
  // the colon and space too.
  if (!IsUtcTimeStamp(line.substr(0, colon + 4))) return "";
  return line.substr(colon + 6);
}

}  // namespace

std::string ParseReport(const std::string& out, Report* report) {
  *report = Report();
  if (out.empty() || out.back() != '\n') return "output does not end with a line feed";
  const std::vector<std::string> lines = Lines(out);
  static const char* const kProgress[] = {
      "started processing keys...",
      "initial key gathering complete, now finding graph roots.",
      "root selection complete, classifying resulting objects",
      "classification complete, sorting output...",
  };
  size_t i = 0;
  for (int p = 0; p < 4; ++p) {
    // Lines may stand only before the third and fourth progress lines (p 2 and 3); before the
    // first two, any extra line is an error.
    std::vector<std::string>* between =
        p == 2 ? &report->selection : p == 3 ? &report->classification : nullptr;
    while (i < lines.size() && ProgressMessage(lines[i]) != kProgress[p]) {
      if (between == nullptr) return "unexpected line before progress line " + std::to_string(p + 1) + ": " + lines[i];
      between->push_back(lines[i++]);
    }
    if (i == lines.size()) return std::string("missing progress line: ") + kProgress[p];
    ++i;
  }
  if (i == lines.size() || lines[i] != "Hash                  Type\tSize\tPinned(recursively)") {
    return "missing header line";
  }
  ++i;
  static const std::regex row_re(R"((\S+) (\S+)\t(\d+)\t(true|false))");
  for (; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, row_re)) {
      // A line that is no row is accepted only directly after a directory row that has no entry
      // line yet; a second one in succession is a mismatch.
      if (!report->rows.empty() && !report->rows.back().dirents &&
          report->rows.back().type == "unixfs-Directory") {
        report->rows.back().dirents = lines[i];
        continue;
      }
      return "not a row: " + lines[i];
    }
    Report::Row row;
    row.cid = m[1];
    row.type = m[2];
    row.size = std::stoull(m[3]);
    row.pinned = m[4] == "true";
    report->rows.push_back(row);
  }
  return "";
}

bool InTableOrder(const std::vector<Report::Row>& rows) {
  auto rank = [](const Report::Row& r) {
    // Pairs compare by type first, so an unpinned classified row (0, 1) precedes a pinned unknown
    // one (1, 0).
    return std::make_pair(r.type == "unknown" ? 1 : 0, r.pinned ? 0 : 1);
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto a = rank(rows[i - 1]), b = rank(rows[i]);
    if (a > b) return false;
    // Sizes count only within one rank: 5 before 9 fails there, but is fine when the ranks differ.
    if (a == b && rows[i - 1].size < rows[i].size) return false;
  }
  return true;
}

}  // namespace vune::e2e
