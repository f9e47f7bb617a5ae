/*
 * Sends the installer's write through util::write_atomically and sorts its failures into two
 * steps: a failed rename or directory fsync becomes Replace, and any earlier failure becomes
 * Write, with errno turned into the system's text.
 */
#include "install/atomic_write.h"

#include <sys/stat.h>

#include <cstring>

#include "util/fs.h"

namespace kelvo::install {

std::expected<void, WriteFailure> write_replacing(const std::string& target, std::string_view bytes,
                                                  std::optional<mode_t> new_mode, std::string_view temp_suffix,
                                                  util::FileSystem* fs) {
  util::AtomicWriteOptions options;
  // With no mode given, 0666 is used at creation and the kernel's umask trims it; for example,
  // umask 027 gives 0640.
  options.mode = new_mode.value_or(0666);
  options.mode_under_umask = !new_mode;
  options.keep_existing_mode = true;
  options.through_links = true;
  options.temp_suffix = std::string(temp_suffix);
  options.fs = fs;
  auto w = util::write_atomically(target, bytes, options);
  if (w) return {};
  const bool replace = w.error().step == util::WriteStep::Rename || w.error().step == util::WriteStep::DirFsync;
  return std::unexpected(WriteFailure{replace ? WriteFailure::Step::Replace : WriteFailure::Step::Write,
                                      std::strerror(w.error().err), w.error().path});
}

}  // namespace kelvo::install
