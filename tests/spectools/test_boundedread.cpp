// The bounded reader of named input files: a regular file is read whole up to its limit;
// a FIFO, a device, a socket or a folder is refused at once, before a byte is read.
#include "spectools/boundedread.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run.h"

namespace {

namespace fs = std::filesystem;
using spectools::ReadFault;

TEST(BoundedRead, RegularFilesUpToTheLimitOthersRefused) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "ten", "0123456789");
  testsupport::write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: an open would wait
  fs::create_symlink("/dev/zero", dir / "zero");          // endless bytes
  fs::create_symlink(dir / "ten", dir / "link");          // a link to a file is that file
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string name;
    std::size_t limit;
    ReadFault fault;
    std::string out, why, text;
  } cases[] = {
      {"ten", 10, ReadFault::kNone, "0123456789", "", ""},
      {"link", 10, ReadFault::kNone, "0123456789", "", ""},
      {"empty", 0, ReadFault::kNone, "", "", ""},
      {"ten", 9, ReadFault::kTooLarge, "", "9 bytes", "larger than 9 bytes, not a table"},
      {"folder", 1 << 20, ReadFault::kNotRegular, "", "a folder", "is a folder, not a table"},
      {"fifo", 1 << 20, ReadFault::kNotRegular, "", "a FIFO (named pipe)",
       "is a FIFO (named pipe), not a table"},
      {"zero", 1 << 20, ReadFault::kNotRegular, "", "a device", "is a device, not a table"},
      {"sock", 1 << 20, ReadFault::kNotRegular, "", "a socket", "is a socket, not a table"},
      {"missing", 1 << 20, ReadFault::kCannotOpen, "", "No such file or directory",
       "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string out = "stale", why;
    EXPECT_EQ(spectools::read_bounded((dir / c.name).string(), c.limit, out, why), c.fault)
        << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(spectools::failure_text(c.fault, why, "a table"), c.text) << c.name;
  }
  ::close(sock);
  EXPECT_EQ(spectools::size_text(16u << 20), "16 MiB");
  EXPECT_EQ(spectools::size_text(512 * 1024), "512 KiB");
  EXPECT_EQ(spectools::size_text(1000), "1000 bytes");
}

}  // namespace
