// Building blocks of the flat-file store: path encoding, the atomic write of
// a value (on the file operations of base/file.h), the directory walk and the
// retry on "too many open files". Only ds-flatfs and its tests use this header.
//
// Everything here is a plain function without state of its own and may be
// called from any thread at once.
#ifndef VUNE_DS_FLATFS_INTERNAL_H_
#define VUNE_DS_FLATFS_INTERNAL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/result.h"
#include "datastore/query/query.h"

namespace vune::flatfs::internal {

// Most bytes of a key's name that can form its prefix directory's name: the
// length of the fill text.
constexpr int kMaxPrefixLen = 16;
// Write attempts of Put (all of them, the first included).
constexpr int kPutMaxRetries = 6;
// Temporary-file names drawn before the create error is given up on.
constexpr int kMaxTempNames = 10000;

// Where a key's value lives.
struct Location {
  std::string dir;   // prefix directory
  std::string file;  // value file: dir joined with NAME + ".data"
};

// The prefix directory and value file of the key with text key_text (a
// normalised key text, beginning with "/") in a store at root whose prefix
// length is prefix_len (0..kMaxPrefixLen). Touches no file. Fails, before any
// file could be touched, when the key text holds a NUL byte (the system would
// end the path there and reach another key's file) or when the cleaned paths
// would lead out of root (a ".." made by cutting the name to prefix_len).
Result<Location> Encode(std::string_view root, int prefix_len, std::string_view key_text);

// When the extension of file (from the last "." of its last "/"-separated
// element to the end) is exactly ".data", stores file less those 5 bytes in
// *stem and returns true; otherwise returns false and leaves *stem alone.
bool DecodeName(std::string_view file, std::string_view* stem);

// Creates the one directory dir (not its parents) with permission bits 0777.
// An existing entry of that name counts as success; any other failure is the
// system's error ("mkdir <dir>: ...").
Error MakePrefixDir(const std::string& dir);

// The temporary files of a value written into prefix directory dir:
// "put-" + nine decimal digits (TempName) in dir, permission bits 0600, at
// most kMaxTempNames names drawn, content flushed to stable storage when sync
// is set, the directory never flushed, moved into place with
// osrename::Rename. The name's prefix is dir, a "/" unless dir already ends
// in one, and "put-". Touches no file.
AtomicWriteOptions TempFileOptions(std::string_view dir, bool sync);

// The write of one value: the prefix directory is created when missing
// (MakePrefixDir), then the value replaces loc.file through a temporary file
// made with TempFileOptions(loc.dir, sync) (AtomicWrite). On every failure
// the temporary file is closed and removed (errors of that clean-up are
// ignored) and the failing step's error is returned: "mkdir", "open",
// "write", "sync", "close" or "rename", naming the paths.
Error WriteAtomically(const Location& loc, std::string_view value, bool sync);

// True for an error that says the process or system ran out of file
// descriptors (errno EMFILE or ENFILE).
bool IsTooManyOpenFiles(const Error& err);

// Runs attempt up to kPutMaxRetries times: returns at once on success, on an
// error that is not IsTooManyOpenFiles, and on such an error from the last
// attempt. Before attempt i + 1 it calls on_retry(100 * i) and then
// sleep(100 * i milliseconds). The callbacks run on the calling thread.
Error RetryOnTooManyOpenFiles(const std::function<Error()>& attempt,
                              const std::function<void(int ms)>& on_retry,
                              const std::function<void(std::chrono::milliseconds)>& sleep);

// One entry the walk presents.
struct WalkEntry {
  enum class Kind { kRegular, kDirectory, kOther };
  // The directory that holds the entry; empty for the walk's root.
  std::string_view dir;
  // The entry's name; for the root, the root path as given.
  std::string_view name;
  // What the entry is (from the directory listing's type where the system
  // gives it, else from fstatat without following links); meaningless when
  // error is set.
  Kind kind = Kind::kOther;
  // The error met while inspecting the entry or, for a directory presented a
  // second time, while opening or reading it.
  Error error;

  // dir joined with name ("dir/name"; name alone for the root).
  std::string Path() const;
};

// The walk of the tree at root as an iterator, one entry per call of Next:
// depth-first, each directory presented before its entries, which come in
// ascending byte order of their names, files and directories in one sorted
// list. The root is entered through a symbolic link; below it no link is
// followed. Each directory is listed whole (read, sorted, its first entry in
// that order and the entries the listing gave no type for inspected with
// fstatat, so a directory whose entries cannot be inspected presents that
// entry's error) and closed before its first entry is presented; a
// directory is opened when the call after its presentation enters it. So at
// most one directory is open at a time, and the iterator keeps the names of
// the directories it is inside (an explicit stack, not recursion).
//
// What is presented, in order:
//   - the root: with the error of opening it (nothing follows); as a
//     regular file or other entry when it is not a directory (nothing
//     follows); or as a directory, followed by its entries;
//   - a directory again, with the error of reading it, when its listing
//     fails (its entries are not presented);
//   - each entry, with the error of inspecting it when that failed;
//   - a directory again, with the error of opening it, when that fails for
//     another reason than the entry having become a link or a non-directory
//     since the listing (such an entry is passed over silently).
// After an error the walk goes on with what follows; a caller that stops at
// an error simply calls Next no more.
//
// Not safe for concurrent use; one thread at a time.
class WalkIterator {
 public:
  explicit WalkIterator(std::string root);
  ~WalkIterator();  // closes a directory opened and not yet listed
  WalkIterator(const WalkIterator&) = delete;
  WalkIterator& operator=(const WalkIterator&) = delete;

  // Presents the next entry in *e and returns true, or returns false once
  // the walk is over (and for every call after that). The texts *e refers to
  // stay valid until the next call or the iterator's end.
  bool Next(WalkEntry* e);

 private:
  struct Name;
  struct Frame;

  bool Start(WalkEntry* e);
  // Lists the open directory fd into a new frame whose path is path and
  // closes fd. True when the listing failed: *e then presents the directory
  // (parent, name) with the error.
  bool List(UniqueFd fd, std::string_view parent, std::string_view name, std::string path,
            WalkEntry* e);
  // Enters the directory presented last. True when *e presents an error.
  bool Enter(WalkEntry* e);

  const std::string root_;
  bool started_ = false;
  UniqueFd root_fd_;    // the root, opened and presented, not yet listed
  bool enter_ = false;  // the entry presented last is a directory to enter
  // frames_[0, depth_) are the directories the walk is inside, outermost
  // first; the frames beyond are kept for their buffers.
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;
  std::vector<char> buf_;  // getdents buffer
};

// Called for every entry; an error ends the walk and Walk returns it. For a
// directory presented with an error, returning no error skips its content.
using WalkFunc = std::function<Error(const WalkEntry&)>;

// Presents every entry of a WalkIterator over root to fn, in order, until fn
// returns an error. Returns the error that fn returned, if any.
Error Walk(const std::string& root, const WalkFunc& fn);

// The listing of a store at path as a source of results: the key /NAME of
// every regular, non-hidden file NAME.data the walk presents, in walk order,
// without value, logging on the "flatfs" logger as Datastore::Query
// describes. A walk error ends it (logged); stop ends it without a log line.
// Walks nothing before its first Produce. Defined with the store.
std::shared_ptr<query::Source> NewListingSource(std::string path);

}  // namespace vune::flatfs::internal

#endif  // VUNE_DS_FLATFS_INTERNAL_H_
