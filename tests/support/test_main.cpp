// The entry point of every GoogleTest program (zelt_test): GoogleTest's own, except that when
// GTEST_OUTPUT names a folder ("xml:DIR/") each process writes its report there under a name of its
// own, the program's and its process id. GoogleTest picks the file name as the program starts, so
// two runs of one program that start together (a test and a wrapper that runs some of its cases)
// would write the same file, and .ci/run, which reads the reports for skipped tests, would miss
// one of them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  // GTEST_OUTPUT as read when the program started; --gtest_output, parsed below, still wins.
  const std::string out = GTEST_FLAG_GET(output);
  if (out.rfind("xml:", 0) == 0 && out.size() > 4 && out.back() == '/') {
    std::string program = argv[0];
    program = program.substr(program.rfind('/') + 1);
    // Process ids come round again within one long pass: the name is claimed with O_EXCL, so a
    // later process never takes an earlier one's report (GoogleTest writes the file at the end).
    const std::string stem = out.substr(4) + program + "-" + std::to_string(getpid());
    std::string path = stem + ".xml";
    for (int n = 1;; ++n) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (errno != EEXIST) break;  // GoogleTest reports the folder's fault itself
      path = stem + "-" + std::to_string(n) + ".xml";
    }
    GTEST_FLAG_SET(output, "xml:" + path);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
