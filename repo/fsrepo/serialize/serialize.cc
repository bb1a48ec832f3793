#include "repo/fsrepo/serialize/serialize.h"

#include <utility>

#include "base/file.h"
#include "base/init_once.h"
#include "base/path.h"
#include "log/log.h"
#include "vune-util/util.h"

namespace vune::serialize {

namespace {

// The package's logger; made at start-up, nothing logs through it yet.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

Error DecodeError(const Error& err) {
  return Error::Format("Failure to decode config: %s", err.message().c_str());
}

// Reads the whole file into *data. Open errors come back as they are; read
// errors wrapped as decoding failures (the decoder is what reads).
Error ReadBytes(const std::string& filename, std::string* data) {
  Result<UniqueFd> fd = OpenForReading(filename);
  if (!fd.ok()) return fd.error();
  Result<std::string> content = ReadAll(fd->get(), filename);
  if (!content.ok()) return DecodeError(content.error());
  *data = std::move(content).value();
  return Error();
}

template <class Target>
Error ReadInto(const std::string& filename, Target* target) {
  std::string data;
  Error err = ReadBytes(filename, &data);
  if (err) return err;
  err = config::Unmarshal(data, target);
  if (err) return DecodeError(err);
  return Error();
}

}  // namespace

Result<config::Config> Load(const std::string& filename) {
  if (!util::FileExists(filename)) {
    return Error::New("vune not initialized, please run 'vune init'");
  }
  config::Config cfg;
  Error err = ReadConfigFile(filename, &cfg);
  if (err) return err;
  return cfg;
}

Error ReadConfigFile(const std::string& filename, config::Config* cfg) {
  return ReadInto(filename, cfg);
}

Error ReadConfigFile(const std::string& filename, config::Map* m) {
  return ReadInto(filename, m);
}

Error WriteConfigFile(const std::string& filename, const config::Map& value) {
  const std::string dir = DirName(filename);
  Error err = MkdirAll(dir, 0775);
  if (err) return err;

  // The temporary file is the target's name and nine digits, beside it. The
  // value is encoded once that file exists, so a failed create is reported
  // before a value that cannot be encoded; the content is flushed before the
  // rename, so that after a crash the file is either the old or the new one.
  AtomicWriteOptions options;
  options.name.prefix = JoinPath(dir, BaseName(filename));
  options.mode = 0600;
  options.sync_file = true;
  return AtomicWrite(filename, options, [&value](TempFile& tmp) {
    Result<std::string> text = config::Marshal(config::Value(value));
    if (!text.ok()) return text.error();
    return tmp.Write(*text);
  });
}

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    config::Init();
    util::Init();
    logger = &log::Logger("fsrepo");
  });
}

}  // namespace vune::serialize
