// Shape parameters before the fit (defaults, the shapes file, or values typed by the user)
// and the shapes file rewritten after it, so that a later run can keep the fitted shapes.
//
// The shapes file holds one record per peak of seven numbers: centroid (channels), W, its
// error, S, its error, T, its error. It is read in free form (a record may span lines) and
// written as list writes on channel 10.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "specfit/freeform.h"
#include "specfit/layout.h"
#include "specfit/routines.h"
#include "specfit/state.h"
#include "spectools/format.h"
#include "store/ccfile.h"
#include "store/client.h"
#include "store/errout.h"

namespace specfit {
namespace {

// Defaults of a shape set.
constexpr float kDefaultWidth = 10.0f;
constexpr float kDefaultSkew = 0.1f;
constexpr float kDefaultTail = 0.1f;
// A fitted skew or tail never starts at 0: the forward differences would have no scale.
constexpr float kStartSkewTail = 0.1f;

// Numbers in one record of the shapes file.
constexpr int32_t kRecordValues = 7;
// Channel of the shapes file (read by setprm, released, then written by putprm).
constexpr int kShapesChannel = 10;
// Typed shape parameters: the file read in the working directory when it exists.
constexpr const char* kTypedFile = "fort.1";

// Ends the run after shape parameters could not be read: the diagnostic names the failed
// read and the reason; the exit status is nonzero, as for a failed formatted read, and the
// run leaves completion code 2.
[[noreturn]] void read_failure(const char* source, const std::string& reason) {
  store::setcc(store::kFailedRunCode);
  std::fflush(stdout);
  store::error_line(std::string("specfit: read of the shape parameters from ") + source +
                    " failed: " + reason);
  std::exit(EXIT_FAILURE);
}

// What a file of another kind than a regular file is, for the refusal.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// Opens a file that must be a regular one for reading. Never waits: a FIFO without a
// writer, a device or a folder is refused at once (the run ends); nullptr with errno set
// when it cannot be opened at all.
std::FILE* open_regular(const char* path, const char* source) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    const std::string why = st.st_mode == 0 ? std::strerror(err)
                                            : std::string("it is ") + kind_of(st.st_mode) +
                                                  ", not a regular file; name a regular file";
    ::close(fd);
    read_failure(source, why);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

// Reads the typed shape parameters: from fort.1 when it exists, else from standard input
// (where the prompt asks the user to type them).
void read_typed(float* values, int32_t n) {
  std::FILE* file = open_regular(kTypedFile, kTypedFile);
  const char* source = kTypedFile;
  bool own = true;
  if (file == nullptr) {
    if (errno != ENOENT) read_failure(kTypedFile, std::strerror(errno));
    file = stdin;
    source = "standard input";
    own = false;
  }
  FreeReader reader(file);
  const ReadStatus status = reader.read(values, n);
  const int error = std::ferror(file) ? errno : 0;
  if (own) std::fclose(file);
  if (error != 0) read_failure(source, std::strerror(error));
  if (status == ReadStatus::End) read_failure(source, "end of input before all values");
  if (status == ReadStatus::Bad) read_failure(source, "a value is not a number");
  if (status == ReadStatus::TooLong)
    read_failure(source, "a value longer than " + std::to_string(kMaxToken) +
                             " bytes, or more than " + std::to_string(kMaxReadBytes) +
                             " bytes for the values asked");
}

// Shapes typed by the user for "type": one read of W (and S, T for skewed peaks) per peak.
void type_shapes() {
  const int32_t n = bgcom1.npeaks;
  spectools::fmtout(spectools::kStdErr, "('Option to type Shape Parameters has been selected')");
  spectools::fmtout(spectools::kStdErr, "('Please Enter ',I1,' sets of Shape Parameters:')", {n});
  float values[3 * kMaxPeaks];
  if (bgcom1.pktype == pk::kSkewgaus) {
    spectools::lstout(spectools::kStdErr, {"Enter the WIDTH, SKEW and TAIL Parameters:"});
    std::fflush(stderr);
    read_typed(values, 3 * n);
    for (int32_t k = 1; k <= n; ++k) {
      shapes.shwid(k) = values[3 * k - 3];
      shapes.shsk1(k) = values[3 * k - 2];
      shapes.shsk2(k) = values[3 * k - 1];
    }
  } else {
    spectools::lstout(spectools::kStdErr, {"Enter the WIDTH Parameters:"});
    std::fflush(stderr);
    read_typed(values, n);
    for (int32_t k = 1; k <= n; ++k) {
      shapes.shwid(k) = values[k - 1];
      shapes.shsk1(k) = 0.0f;
      shapes.shsk2(k) = 0.0f;
    }
  }
}

// Defaults for all sets, then the records of the shapes file when one is named and can be
// opened. A short or damaged file gives the records before the first bad one; later sets
// copy the last good one. Nothing is reported.
void read_shapes_file() {
  for (int32_t k = 1; k <= kMaxPeaks; ++k) {
    shapes.shwid(k) = kDefaultWidth;
    shapes.shsk1(k) = kDefaultSkew;
    shapes.shsk2(k) = kDefaultTail;
  }
  if (sfile.sfnamelen == 0) return;
  const std::string name(sfile.sfname, static_cast<size_t>(sfile.sfnamelen));
  const std::string source = "the shapes file " + name;
  std::FILE* file = open_regular(name.c_str(), source.c_str());
  if (file == nullptr) return;
  FreeReader reader(file);
  int32_t m = 0;
  while (m < kMaxPeaks) {
    float record[kRecordValues];
    const ReadStatus status = reader.read(record, kRecordValues);
    if (status == ReadStatus::TooLong) {
      // Not a shapes file (no separators, or no line ends): said, then handled as any
      // damaged file is.
      std::fflush(stdout);
      store::error_line("specfit: the shapes file " + name + " holds a value longer than " +
                        std::to_string(kMaxToken) + " bytes or a record longer than " +
                        std::to_string(static_cast<long long>(kMaxReadBytes)) +
                        " bytes; reading stops there");
      break;
    }
    if (status != ReadStatus::Ok) break;
    ++m;
    shapes.shwid(m) = record[1];
    shapes.shsk1(m) = record[3];
    shapes.shsk2(m) = record[5];
  }
  std::fclose(file);
  if (m > 0 && m < kMaxPeaks) {
    for (int32_t k = m + 1; k <= kMaxPeaks; ++k) {
      shapes.shwid(k) = shapes.shwid(m);
      shapes.shsk1(k) = shapes.shsk1(m);
      shapes.shsk2(k) = shapes.shsk2(m);
    }
  }
}

}  // namespace

// Fills the shapes record (typed values for "type", else defaults and the shapes file) and
// returns the starting shape parameters: W0 = the first width; for skewed peaks S0 and T0
// from the first set with 0 replaced by 0.1, otherwise 0.
void setprm(float& w0, float& s0, float& t0) {
  if (bgcom1.shapeopt == shape::kType) {
    type_shapes();
  } else {
    read_shapes_file();
  }
  w0 = shapes.shwid(1);
  if (bgcom1.pktype == pk::kSkewgaus) {
    s0 = shapes.shsk1(1) == 0.0f ? kStartSkewTail : shapes.shsk1(1);
    t0 = shapes.shsk2(1) == 0.0f ? kStartSkewTail : shapes.shsk2(1);
  } else {
    s0 = 0.0f;
    t0 = 0.0f;
  }
}

// Rewrites the shapes file, when one is named, with the final shapes of every peak: the
// centroid in channels (first is the first channel of the peak region), then W, S, T each
// with its unscaled fit error (0 for shapes that were not fitted).
void putprm(int32_t first) {
  if (sfile.sfnamelen == 0) return;
  spectools::chopen(kShapesChannel,
                    std::string_view(sfile.sfname, static_cast<size_t>(sfile.sfnamelen)));
  const ParamLayout layout = ParamLayout::current();
  for (int32_t k = 1; k <= bgcom1.npeaks; ++k) {
    float h, c, w, s, t;
    getprm(parms.par.data(), k, h, c, w, s, t);
    const PeakSlots p = layout.peak(k);
    const float ew = p.w > 0 ? parms.parerr(p.w) : 0.0f;
    const float es = p.s > 0 ? parms.parerr(p.s) : 0.0f;
    const float et = p.t > 0 ? parms.parerr(p.t) : 0.0f;
    const float centroid = c + static_cast<float>(first) - 1.0f;
    spectools::lstout(kShapesChannel, {centroid, w, ew, s, es, t, et});
  }
}

}  // namespace specfit
