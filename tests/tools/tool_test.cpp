// tool_test.cpp: the vorlix command-line tool, driven as a process: every command on good
// input and on bad input (missing file, corrupt PNG, unknown option, unwritable output).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spawn.h"
#include "stb_png.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// Filled by run() and compared by the tests. The status of -1 is left standing when the pipes
// cannot be made. The tests expect 0 for success, 1 for a failure and 2 for a usage error. The
// forked child gives 126 when it cannot change its user and 127 when the tool cannot be executed,
// and a run killed by a signal gives 128 plus the signal number, so a crash is not mistaken for a
// reported failure.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

using vt::tool_path;  // "" when the tool is not built: every test skips

// Runs the tool with `args`, feeding `input` to its standard input; collects both outputs.
// With `stdout_path`, standard output goes to that file instead. With `unprivileged`, a test
// running as root runs the tool as the user nobody, for whom file permissions hold.
Result run(const std::vector<std::string> &args, const std::string &input = "",
           const char *stdout_path = nullptr, bool unprivileged = false) {
  Result r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed before the user: once the process has given up root it may no longer
    // change its group. The test binary itself keeps its rights, as this happens in the child
    // alone. Status 126 keeps this failure apart from the 127 of a failed execv.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    dup2(in[0], 0);
    // The file is opened without O_CREAT, so stdout_path must name something that exists, such as
    // /dev/full. With no path the standard output goes into the pipe that the parent reads.
    dup2(stdout_path ? open(stdout_path, O_WRONLY) : out[1], 1);
    dup2(err[1], 2);
    // After dup2 the child needs none of the six descriptors. Above all its copy of in[1] has to
    // go: while any write end is open, a tool that reads standard input would wait for more and
    // never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // execv wants an array of char pointers that ends in a null pointer. The strings stay owned by
    // `args`, which outlives the call, and the const_cast only satisfies the signature.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool_path()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool_path(), argv.data());
    // Reached only when execv fails. _exit rather than exit, so that the child does not run the
    // exit handlers of the test program or flush a second copy of its buffered output.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept out[1] or err[1], it would itself count as a
  // writer of those pipes, and the loop below would never read an end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  // With no input the write end is closed at once, so a command that reads "-" finds an empty
  // standard input instead of waiting for data.
  if (input.empty()) close(in[1]);
  bool in_open = !input.empty(), out_open = true, err_open = true;
  // Non-blocking, because a blocking write of a large image could deadlock: the tool stops on a
  // full output pipe that nobody empties while the parent stops on a full input pipe. This way one
  // loop serves all three pipes in turn.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // The end of both outputs ends the loop, not the exit of the process. So everything the tool
  // wrote is collected before its status is fetched.
  while (out_open || err_open) {
    // The input pipe stands last so that it can be left out by passing poll a count of 2 instead
    // of 3 once all input has been sent.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Ten seconds in which none of the pipes has anything to report, or an error of poll, end the
    // collecting. What was read until then stays in the result.
    int n = poll(fds, in_open ? 3 : 2, 10000);
    if (n <= 0) break;
    char buf[65536];
    for (int k = 0; k < 2; k++) {
      // POLLHUP is handled like POLLIN, since a closed pipe may still hold unread bytes. Reading
      // goes on until read returns 0, and that marks the stream as finished.
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      (k == 0 ? r.out : r.err).append(buf, size_t(got));
    }
    if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A non-blocking write may take just a part of the data, and `written` remembers how far it
      // came. If 65536 of 100000 bytes are taken, the next round starts at offset 65536 with 34464
      // left.
      ssize_t put = write(in[1], input.data() + written, input.size() - written);
      if (put > 0) written += size_t(put);
      // Closing in[1] after the last byte is what tells the tool that its input is complete. A
      // failed write closes it as well, so that a tool which stops reading early does not keep the
      // loop busy with the input.
      if (put < 0 || written == input.size()) {
        close(in[1]);
        in_open = false;
      }
    }
  }
  // Still open when the outputs ended, or the wait timed out, before all input was taken.
  if (in_open) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An ordinary exit gives its own status. Death by a signal is mapped as shells do it: a
  // segmentation fault, signal 11 on Linux, becomes 139 and so fails a test that expects 1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs the tool with its standard error (and with `stdout_too` its standard output) on a
// pseudo-terminal; returns what appeared there.
std::string run_on_terminal(const std::vector<std::string> &args, int *status,
                            bool stdout_too = false) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The tool's side can be opened only after grantpt and unlockpt have succeeded. When any of
  // these steps fails the result is "" and *status is not touched, which is why callers start it
  // at -1.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  // Copied into a string at once, because ptsname returns a pointer to storage that a later call
  // may overwrite.
  std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the tool's side itself and the parent never does. So the exit of the tool
    // closes the last descriptor of that side, and the parent's read ends instead of waiting.
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    // Unless a test asks for both streams, standard output is sent to /dev/null. What the terminal
    // then shows is the standard error alone, and an expectation of "" speaks about the progress
    // line without the OK lines mixed in.
    dup2(stdout_too ? fd : null, 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool_path()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool_path(), argv.data());
    _exit(127);
  }
  std::string seen;
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    // Two seconds without any output are taken as the end. A test that waits for later output of a
    // slow command would need a longer limit here.
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the tool has exited and closed the terminal
    seen.append(buf, size_t(n));
  }
  // This is the raw wait status, unlike the decoded one in Result: callers have to apply
  // WEXITSTATUS before they compare it.
  waitpid(pid, status, 0);
  close(master);
  return seen;
}

// Read in binary mode, so zero bytes and line ends arrive unchanged. A file that cannot be opened
// gives an empty string and no error, so callers check the exit status or exists() where the
// difference matters.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates the file or truncates an existing one, which keeps its mode. The stream is closed on
// return, so a tool started next sees all the data. A failed write is not reported here and shows
// up in the run that reads the file.
void spit(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// stat follows symbolic links, so a link whose target is missing counts as not existing.
// ReplacingAFileDoesWhatCpAndRedirectionDo uses lstat for that reason when it asks about the link
// itself.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names that begin with a dot are included, except the two directory entries themselves: the tests
// look for left-over temporary files by that first character. A directory that cannot be opened
// gives an empty set.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Declared here because ConvertReadsEveryPnmKind uses it ahead of its definition among the convert
// tests.
std::vector<uint8_t> stb_rgba(const std::string &png, int *w, int *h);
// The chunk types of a PNG stream in order, space-separated.
std::string chunk_types(const std::string &png) {
  std::string types;
  // The walk starts behind the 8-byte signature. A chunk is its length, type, data and CRC, so 12
  // bytes come on top of the data: an IHDR of length 13 at offset 8 puts the next chunk at 8 + 13
  // + 12 = 33. The loop ends when fewer than 12 bytes are left. CRCs are not looked at, nor is a
  // length that points beyond the end.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    // Each char goes through uint8_t first. Where char is signed, a byte such as 0x80 would
    // otherwise be extended to 0xffffff80 and spoil the higher bytes of the length.
    uint32_t len = uint32_t(uint8_t(png[pos])) << 24 | uint32_t(uint8_t(png[pos + 1])) << 16 |
                   uint32_t(uint8_t(png[pos + 2])) << 8 | uint8_t(png[pos + 3]);
    if (!types.empty()) types += ' ';
    types += png.substr(pos + 4, 4);
    pos += size_t(len) + 12;
  }
  return types;
}

// Joins the two byte types of these tests: vt::PngBuilder and vt::zlib_compress work with Bytes,
// while spit(), run() and the chunk data use strings. Taking both iterators keeps zero bytes, at
// which a C string would end.
std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Without pngcheck on the machine the answer is true, so expectations built on it pass and say
// nothing. Tests that need to know whether the comparison took place ask have_pngcheck() instead.
// The path is put between single quotes for the shell and must not contain one.
bool pngcheck_accepts(const std::string &file) {
  if (system("command -v pngcheck >/dev/null 2>&1") != 0) return true;
  return system(("pngcheck -q '" + file + "' >/dev/null").c_str()) == 0;
}

std::vector<uint32_t> pam_samples(const std::string &pam, int *depth, unsigned *maxval);

// Gives each test a fresh directory, which path() builds names in and TearDown removes with what
// the test left there. Tests can therefore reuse names such as out.png without meeting each
// other's files. dir_ stays empty when the test is skipped, and that is how TearDown knows there
// is nothing to remove.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown is still called.
    if (*tool_path() == '\0') GTEST_SKIP() << "the tool is not built (VORLIX_TOOLS=OFF)";
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // characters.
    char templ[] = "/tmp/vorlix-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Goes one level deep: the files directly in a subdirectory are removed, a directory inside it
    // is not. A test that builds deeper trees has to clear them itself, since rmdir fails on a
    // directory that is not empty and the result is not looked at.
    for (const auto &name : listing(dir_)) {
      std::string p = path(name);
      struct stat st;
      // A dangling symbolic link fails stat and so falls to the unlink branch, which removes the
      // link.
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // ConvertIntoADirectoryThatRefusesNewFiles leaves a directory of mode 0500. Entries can be
        // removed from it only after its owner has write permission again.
        chmod(p.c_str(), 0700);
        for (const auto &inner : listing(p)) unlink((p + "/" + inner).c_str());
        rmdir(p.c_str());
      } else {
        unlink(p.c_str());
      }
    }
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// ---- conventions shared by all commands ---------------------------------------------------

TEST_F(Tool, VersionHelpAndUsageErrors) {
  Result r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vorlix 0.89"), std::string::npos);

  r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: vorlix COMMAND"), std::string::npos);

  r = run({"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown command 'frobnicate'"), std::string::npos);

  // the overview names every command, and each has its own help
  const std::string overview = run({"--help"}).out;
  for (const char *cmd : {"info", "check", "convert", "optimize", "demo"}) {
    SCOPED_TRACE(cmd);
    // The newline, two spaces and the space behind the name demand an entry of the command list. A
    // command that is merely mentioned in a sentence of the help would not satisfy this.
    EXPECT_NE(overview.find(std::string("\n  ") + cmd + " "), std::string::npos) << overview;
    r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test
    // that does not scan the whole text. The same idiom is used for headers further down.
    EXPECT_EQ(r.out.rfind(std::string("usage: vorlix ") + cmd, 0), 0u) << r.out;
    r = run({cmd, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0.89"), std::string::npos);
    r = run({cmd, "--no-such-option"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option '--no-such-option'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("vorlix ") + cmd + " --help"), std::string::npos);
  }
  // operands are required where they are expected, and refused where they are not
  EXPECT_EQ(run({"check"}).status, 2);
  EXPECT_EQ(run({"info"}).status, 2);
  EXPECT_EQ(run({"convert", "only-one"}).status, 2);
  EXPECT_EQ(run({"convert", "a", "b", "c"}).status, 2);
  EXPECT_EQ(run({"demo", "file.png"}).status, 2);
}

TEST_F(Tool, OneLetterFlagsMayBeGrouped) {
  const std::string good = vt::suite_png("basn0g08");
  // The trailing bytes give `check -w` something to fail on. With a sound file, a group that
  // silently lost its w would end with the same status as the separate flags.
  spit(path("tail.png"), slurp(good) + "trailing");
  // a group of flags is the same as the flags one by one, a value-taking letter last
  static const struct {
    // GOOD, TAIL and OUT are placeholders. The table is static and built once, while the directory
    // of the test is known only when it runs, so the loop below puts the real paths in.
    std::vector<std::string> grouped, separate;
  } same[] = {
      {{"check", "-wq", "TAIL"}, {"check", "-w", "-q", "TAIL"}},
      {{"info", "-qj", "GOOD"}, {"info", "-q", "-j", "GOOD"}},
      {{"optimize", "-vvj1", "GOOD", "-o", "-"},
       {"optimize", "-v", "-v", "-j", "1", "GOOD", "-o", "-"}},
      {{"optimize", "-qo", "OUT", "GOOD"}, {"optimize", "-q", "-o", "OUT", "GOOD"}},
  };
  for (const auto &c : same) {
    SCOPED_TRACE(c.grouped[0] + " " + c.grouped[1]);
    Result r[2];
    for (int k = 0; k < 2; k++) {
      // k = 0 is the grouped form and k = 1 the separate one, so r[1] is the reference. Both write
      // to the same OUT.
      std::vector<std::string> args = k ? c.separate : c.grouped;
      for (auto &a : args)
        a = a == "GOOD" ? good : a == "TAIL" ? path("tail.png") : a == "OUT" ? path("o.png") : a;
      r[k] = run(args);
    }
    // Guards the comparison: if the separate spelling were refused as a usage error too, the two
    // runs would agree without any flag having been understood.
    EXPECT_NE(r[1].status, 2) << r[1].err;
    EXPECT_EQ(r[0].status, r[1].status) << r[0].err;
    EXPECT_EQ(r[0].out, r[1].out);
    // Only the text in front of the first " in " is compared, so what follows it may differ
    // between two runs. Where " in " does not occur, find returns npos and substr takes the whole
    // text.
    EXPECT_EQ(r[0].err.substr(0, r[0].err.find(" in ")), r[1].err.substr(0, r[1].err.find(" in ")));
  }
  // a letter that is no option is named alone
  Result r = run({"check", "-wz", good});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown option '-z'"), std::string::npos) << r.err;
}

TEST_F(Tool, ProgressLineOnlyOnATerminalAndNotWithQ) {
  std::vector<std::string> args = {"check", vt::suite_png("basn0g01"), vt::suite_png("basn2c08"),
                                   vt::suite_png("basi6a16")};
  int status = -1;
  std::string tty = run_on_terminal(args, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The second of three files is looked for, which shows that the counter moves. It also proves
  // that the terminal works, without which the empty string expected further down would mean
  // nothing, as run_on_terminal returns "" on failure too.
  EXPECT_NE(tty.find("[2/3] "), std::string::npos) << tty;
  EXPECT_NE(tty.find("\r\033[K"), std::string::npos);  // the line is cleared again
  EXPECT_EQ(run(args).err, "");                        // not on a pipe
  // begin() + 1 puts the flag behind the command name, which has to stay the first argument.
  args.insert(args.begin() + 1, "-q");
  EXPECT_EQ(run_on_terminal(args, &status), "");  // and not with -q

  // an image of 4 megapixels shows how far its rows are, to the end, for an interlaced one
  // across all passes
  spit(path("big.pgm"), "P5 2048 2048 255\n" + std::string(2048 * 2048, '\x80'));
  ASSERT_EQ(run({"convert", "-q", "--interlace", path("big.pgm"), path("big.png")}).status, 0);
  tty = run_on_terminal({"check", path("big.png")}, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(tty.find("big.png 100%"), std::string::npos) << tty;
}

TEST_F(Tool, AFailedWriteToStandardOutputIsAFailure) {
  const std::string good = vt::suite_png("basn0g08");
  std::vector<std::vector<std::string>> commands = {{"info", good},
                                                    {"info", "--json", good},
                                                    {"check", good},
                                                    {"convert", good, "-"},
                                                    {"demo", "--out", path("demo")}};
  // Five commands with two flags each give ten more runs. Together with the five above and the two
  // bare flags below, 17 ways of printing are tried.
  for (const char *command : {"info", "check", "convert", "optimize", "demo"})
    for (const char *flag : {"--help", "--version"}) commands.push_back({command, flag});
  commands.push_back({"--help"});
  commands.push_back({"--version"});
  for (const auto &args : commands) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    // /dev/full can be opened like a file, but each write to it fails with ENOSPC. A short text
    // may sit in a buffer until the very end, so a tool that does not look at the final flush
    // would report success here.
    Result r = run(args, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos) << r.err;
  }
}

// ---- check -------------------------------------------------------------------------------------

TEST_F(Tool, CheckAcceptsSoundFilesQuietlyWithQ) {
  std::vector<std::string> args = {"check"};
  for (const char *name : {"basn0g01", "basi3p04", "basn6a16", "ctzn0g04", "oi9n2c16"})
    args.push_back(vt::suite_png(name));
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("basi3p04.png: OK"), std::string::npos);
  // Six line ends for five files: one OK line per file and the summary. A stray line on standard
  // output would break the count.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);  // and the count
  EXPECT_NE(r.out.find("\n5 files: 5 OK, 0 failed\n"), std::string::npos) << r.out;

  args.insert(args.begin() + 1, "-q");
  r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Tool, CheckReportsEachBrokenFileWithTheLibrarysMessage) {
  // corrupt conformance images and the message the library gives for each
  static const struct {
    const char *name, *message;
  } broken[] = {
      {"xcrn0g04", "PNG file corrupted by ASCII conversion"},
      {"xs1n0g01", "Not a PNG file"},
      {"xhdn0g08", "IHDR: Bad CRC value"},
      {"xc1n0g08", "Invalid color type in IHDR"},
      {"xd0n2c08", "Invalid bit depth in IHDR"},
  };
  for (const auto &b : broken) {
    SCOPED_TRACE(b.name);
    // The sound file comes first and the broken one second. The expected status of 1 with an OK
    // line for the first shows that one failure decides the status without hiding the results of
    // the others.
    Result r = run({"check", vt::suite_png("basn0g08"), vt::suite_png(b.name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("basn0g08.png: OK"), std::string::npos);  // the sound one still passes
    std::string expect = std::string(b.name) + ".png: " + b.message;
    EXPECT_NE(r.err.find(expect), std::string::npos) << r.err;
    // the tool's error function long-jumps itself, so the message is not printed twice
    EXPECT_EQ(r.err.find("vorlix error:"), std::string::npos) << r.err;
  }
  // every corrupt image of the suite is refused, none crashes the tool
  for (const auto &name : vt::suite_names()) {
    // In the suite the corrupt images are those whose names start with x, and the tests that need
    // sound images skip the same letter. A crash would give a status above 128 and fail the
    // comparison with 1.
    if (name[0] != 'x') continue;
    Result r = run({"check", "-q", vt::suite_png(name)});
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find(name + ".png: "), std::string::npos);
  }
}

// A copy of `png` with one byte of the CRC of its first `type` chunk changed.
std::string with_bad_crc(std::string png, const char *type) {
  // Takes the first place where the type's letters occur, so `png` must contain them and must not
  // have them earlier inside other data. The four bytes in front of the type are the length of the
  // chunk.
  size_t at = png.find(type);
  uint32_t len = uint32_t(uint8_t(png[at - 4])) << 24 | uint32_t(uint8_t(png[at - 3])) << 16 |
                 uint32_t(uint8_t(png[at - 2])) << 8 | uint8_t(png[at - 1]);
  // The CRC begins behind the 4 letters of the type and the `len` bytes of data; for an IEND chunk
  // of length 0 that is at + 4. Flipping a bit always changes the byte, whatever it was, while the
  // chunk's data and length stay as they are.
  png[at + 4 + len] ^= 0x01;
  return png;
}

TEST_F(Tool, CheckNamesTheChunkWarnsAndCounts) {
  const std::string good = slurp(vt::suite_png("basn0g08"));
  spit(path("good.png"), good);
  spit(path("idat.png"), with_bad_crc(good, "IDAT"));
  spit(path("tail.png"), good + "trailing");
  // an RGB image's suggested palette of a broken length: the library warns and goes on
  vt::PngBuilder b;
  // Four bytes cannot be a palette, whose entries take three each. The image is RGB and does not
  // depend on it. Its single row is the filter byte 0 and one pixel of three samples.
  b.sig().ihdr(1, 1, 8, 2).chunk("PLTE", Bytes{1, 2, 3, 4}).idat_rows(Bytes{0, 9, 9, 9}).iend();
  spit(path("warn.png"), as_string(b.bytes()));

  // the library's "Bad CRC value" does not say where: the tool does
  Result r = run({"check", path("good.png"), path("idat.png"), path("tail.png"), path("warn.png")});
  // The damaged idat.png alone causes the status 1; the two files with warnings count among the 3
  // OK of the summary.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("idat.png: IDAT: Bad CRC value"), std::string::npos) << r.err;
  // without -w, warnings are shown and the files pass
  EXPECT_NE(r.out.find("tail.png: OK"), std::string::npos);
  EXPECT_NE(r.err.find("tail.png: warning: 8 bytes of data after IEND"), std::string::npos);
  EXPECT_NE(r.out.find("warn.png: OK"), std::string::npos);
  EXPECT_NE(r.err.find("warn.png: warning: PLTE: Invalid palette chunk"), std::string::npos)
      << r.err;
  // one summary line at the end
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "4 files: 3 OK, 1 failed\n");

  // with -w they fail; a single file has no summary
  for (const char *name : {"tail.png", "warn.png"}) {
    r = run({"check", "-w", path(name)});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find(std::string(name) + ": 1 warning"), std::string::npos) << r.err;
    // With -w the warning turns the file into a failure, so no OK line may appear, and a single
    // file brings no count either.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"check", "-w", path("good.png")}).status, 0);
  // -q: nothing but the errors, no count
  r = run({"check", "-q", path("good.png"), path("idat.png")});
  EXPECT_EQ(r.out, "");
  // info shows the library's warnings, in both forms
  r = run({"info", path("warn.png")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  warning: PLTE: Invalid palette chunk"), std::string::npos) << r.out;
  r = run({"info", "--json", path("warn.png")});
  EXPECT_NE(r.out.find("\"warnings\": [\"PLTE: Invalid palette chunk\"]"), std::string::npos)
      << r.out;
}

TEST_F(Tool, CheckMissingTruncatedAndStdinInput) {
  Result r = run({"check", path("missing.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.png: cannot open: No such file or directory"), std::string::npos);

  std::string good = slurp(vt::suite_png("basn2c08"));
  r = run({"check", "-"}, good);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "standard input: OK\n");

  // The cuts fall at different depths: 5 is inside the 8-byte signature, 40 is behind the IHDR
  // chunk that ends at byte 33, half the size is further on, and size - 4 takes away just the CRC
  // of the final IEND chunk. Even the last one must fail, although all the pixels are there.
  for (size_t cut : {size_t(5), size_t(40), good.size() / 2, good.size() - 4}) {
    spit(path("cut.png"), good.substr(0, cut));
    r = run({"check", path("cut.png")});
    EXPECT_EQ(r.status, 1) << "cut at " << cut;
    EXPECT_NE(r.err.find("cut.png: "), std::string::npos);
  }
}

TEST_F(Tool, CheckAndInfoOnPnm) {
  spit(path("ok.pam"),
       "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\nabcd");
  // A 2 x 2 PPM with maxval 255 needs 2 * 2 * 3 = 12 bytes of samples and gets 3.
  spit(path("short.ppm"), "P6 2 2 255\nabc");
  // P4 has no maxval in its header and packs 8 pixels into a byte, so one byte is the whole image.
  // The info line is still expected to give maxval 1.
  spit(path("p4.pbm"), "P4 8 1\n\x55");
  Result r = run({"check", path("ok.pam"), path("short.ppm"), path("p4.pbm")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ok.pam: OK"), std::string::npos);
  EXPECT_NE(r.out.find("p4.pbm: OK"), std::string::npos);
  EXPECT_NE(r.err.find("short.ppm: PNM data is truncated"), std::string::npos) << r.err;
  r = run({"info", path("ok.pam"), path("p4.pbm")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("ok.pam: PNM image (P7), 2 x 1, 2 channels, maxval 255"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("p4.pbm: PNM image (P4), 8 x 1, 1 channel, maxval 1"), std::string::npos);
  r = run({"info", "--json", path("p4.pbm")});
  EXPECT_NE(r.out.find("\"pnm_type\": \"P4\", \"width\": 8, \"height\": 1, \"channels\": 1, "
                       "\"maxval\": 1"),
            std::string::npos)
      << r.out;
}

TEST_F(Tool, ConvertReadsEveryPnmKind) {
  // the plain (ASCII) formats P1 to P3 and the raw bitmap P4, checked through an independent
  // decoder of the PNG written: a set PBM bit is black
  static const struct {
    const char *name, *contents;
    // For b.pbm the bytes a5 40 are 10100101 01000000. The first ten bits are the pixels, the
    // other six fill up the row, and a set bit is black: 0 255 0 255 255 0 255 0 255 0. In c.pgm
    // level 15 of 15 becomes 255, and in d.pgm the 16-bit 257 is 0x0101, which is 1 in 8 bits.
    std::vector<uint8_t> rgb;  // expected, 8 bits per sample
  } files[] = {
      {"a.pbm", "P1\n# plain bitmap\n3 2\n1 0 1\n010\n", {0, 255, 0, 255, 0, 255}},
      {"b.pbm", "P4 10 1\n\xa5\x40", {0, 255, 0, 255, 255, 0, 255, 0, 255, 0}},
      {"c.pgm", "P2 2 1 15\n0 15\n", {0, 255}},
      {"d.pgm", "P2\n1 1\n65535\n257\n", {1}},
      {"e.ppm", "P3 2 1 255 1 2 3\n# comment\n 40 50 60\n", {1, 2, 3, 40, 50, 60}},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    spit(path(f.name), f.contents);
    Result r = run({"convert", path(f.name), path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    int w, h;
    std::vector<uint8_t> rgba = stb_rgba(slurp(path("out.png")), &w, &h);
    // The expected samples hold three values per pixel for the colour file and one for the others.
    // The file whose name starts with e is the colour one, so a new colour row in the table has to
    // start with that letter as well.
    bool colour = f.name[0] == 'e';
    std::vector<uint8_t> got;
    for (size_t px = 0; px < rgba.size() / 4; px++)
      for (int k = 0; k < (colour ? 3 : 1); k++) got.push_back(rgba[px * 4 + size_t(k)]);
    EXPECT_EQ(got, f.rgb);
    EXPECT_TRUE(pngcheck_accepts(path("out.png")));
  }
  spit(path("p1.pbm"), "P1 2 1 1 2");
  // The second sample is 10 where the header allows 9 at most.
  spit(path("p2.pgm"), "P2 2 1 9 1 10");
  // Two RGB pixels need six numbers and five are given.
  spit(path("p3.ppm"), "P3 2 1 255 1 2 3 4 5");
  const std::pair<const char *, const char *> bad[] = {
      {"p1.pbm", "not 0 and 1"}, {"p2.pgm", "sample 10 exceeds maxval 9"}, {"p3.ppm", "truncated"}};
  for (const auto &b : bad) {
    Result r = run({"convert", path(b.first), path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(b.first) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b.second), std::string::npos) << r.err;
  }
}

// ---- info --------------------------------------------------------------------------------------

TEST_F(Tool, InfoListsChunksAndDecodedValues) {
  static const struct {
    const char *name;
    std::vector<std::string> expect;
  } files[] = {
      {"basn3p04",
       {"4-bit palette", "IHDR  length         13  CRC ok", "PLTE: 15 entries", "IEND"}},
      {"ct1n0g04", {"tEXt: Title = \"PngSuite\"", "tEXt: Author = "}},
      {"ctzn0g04", {"zTXt: "}},
      {"cm0n0g04", {"tIME: 2000-01-01 12:34:56"}},
      {"cdfn2c08", {"pHYs: 1 x 4 pixels per unit"}},
      {"cs3n2c16", {"sBIT: red 13, green 13, blue 13"}},
      {"ccwn2c08", {"cHRM: white 0.3127"}},
      {"tbbn3p08", {"tRNS: alpha of 1 palette entries", "bKGD: palette index"}},
      {"ch1n3p04", {"hIST: 15 entries"}},
      {"g10n0g16", {"gAMA: 1.00000"}},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    Result r = run({"info", vt::suite_png(f.name)});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &e : f.expect)
      EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
  }
}

TEST_F(Tool, InfoJson) {
  Result r = run({"info", "--json", vt::suite_png("ct1n0g04"), vt::suite_png("xhdn0g08")});
  EXPECT_EQ(r.status, 1);  // the second file is broken
  EXPECT_EQ(r.out.rfind("[\n", 0), 0u);
  EXPECT_NE(r.out.find("\"type\": \"IHDR\", \"length\": 13, \"crc_ok\": true"), std::string::npos);
  EXPECT_NE(r.out.find("{\"key\": \"Title\", \"text\": \"PngSuite\", \"compressed\": false"),
            std::string::npos)
      << r.out;
  // the damaged header chunk: listed with a bad CRC, and the library's message
  EXPECT_NE(r.out.find("\"type\": \"IHDR\", \"length\": 13, \"crc_ok\": false"), std::string::npos);
  EXPECT_NE(r.out.find("\"ok\": false, \"signature_ok\": true, \"error\": \"IHDR: Bad CRC value\""),
            std::string::npos)
      << r.out;
  // The array has to be closed after the broken file too. Otherwise a failing input would leave
  // output that no JSON parser accepts.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
}

TEST_F(Tool, InfoDecodesTheChunksTheLibraryDoesNot) {
  vt::PngBuilder b;
  b.sig().ihdr(2, 2, 8, 2).chunk("sRGB", Bytes{1});
  // An iCCP chunk is a name, a zero byte, a compression method and the compressed profile. The
  // explicit length 12 is the 10 letters of the name plus two zero bytes; without it the string
  // would end at the first zero. The chunks below give their lengths for the same reason.
  b.chunk("iCCP", std::string("Display P3\0\0", 12) +
                      as_string(vt::zlib_compress(Bytes(300, 'R'))));  // 300-byte profile
  // The 22 bytes are the keyword and its zero (6), the compression flag and method (2), "fr" and
  // its zero (3), "Titre" and its zero (6) and five bytes of UTF-8 text. In the next chunk the
  // flag is 1 and both language and translated keyword are empty, so its prefix is 9 bytes long.
  b.chunk("iTXt", std::string("Title\0\0\0fr\0Titre\0caf\xc3\xa9", 22));
  b.chunk("iTXt", std::string("Note\0\x01\0\0\0", 9) +
                      as_string(vt::zlib_compress(Bytes{'z', 'i', 'p', 'p', 'e', 'd'})));
  // An entry of a suggested palette with 8-bit samples takes 6 bytes: four samples and a 2-byte
  // frequency. So 18 bytes are the 3 entries that info has to count.
  b.chunk("sPLT", std::string("shades\0\x08", 8) + std::string(18, '\x01'));  // 3 entries
  b.chunk("eXIf", std::string("II*\0\0\0\0\0\0\0", 10));
  // Two rows of a filter byte and two RGB pixels each. Without the filter bytes that leaves 2 * 2
  // * 3 = 12 bytes, the figure expected as raw_size.
  b.idat_rows(Bytes{0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12}).iend();
  std::string png = as_string(b.bytes());
  std::string name = "caf\xc3\xa9.png";  // a UTF-8 file name
  spit(path(name), png);

  Result r = run({"info", path(name)});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &line :
       {std::string("  size: ") + std::to_string(png.size()) + " bytes for 12 bytes of samples",
        std::string("  sRGB: rendering intent 1 (relative colorimetric)"),
        std::string("  iCCP: profile \"Display P3\", 300 bytes ("),
        std::string("  sPLT: \"shades\", 8-bit samples, 3 entries"),
        std::string("  eXIf: 10 bytes, byte order II"),
        std::string("  iTXt: Title [fr] \"Titre\" = \"caf\xc3\xa9\""),
        std::string("  iTXt (compressed): Note = \"zipped\"")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  r = run({"info", "--json", path(name)});
  ASSERT_EQ(r.status, 0);
  // The colour space "RRRR" follows from the profile made above: the field is four bytes of the
  // profile, and all 300 of its bytes are the letter R.
  for (const std::string &item :
       {std::string("\"file\": \"") + path(name) + "\"",  // UTF-8 passes through once
        std::string("\"file_size\": ") + std::to_string(png.size()) + ", \"raw_size\": 12",
        std::string("\"srgb\": {\"intent\": 1, \"intent_name\": \"relative colorimetric\"}"),
        std::string("\"icc_profile\": {\"name\": \"Display P3\", \"compressed_size\": "),
        std::string("\"size\": 300, \"size_exceeds_limit\": false, \"color_space\": \"RRRR\""),
        std::string("\"suggested_palettes\": [{\"name\": \"shades\", \"sample_depth\": 8, "
                    "\"entries\": 3, \"ok\": true}]"),
        std::string("\"exif\": {\"size\": 10, \"byte_order\": \"II\"}"),
        std::string("{\"key\": \"Title\", \"language\": \"fr\", \"translated_key\": \"Titre\", "
                    "\"text\": \"caf\xc3\xa9\", \"compressed\": false"),
        std::string("\"text\": \"zipped\", \"compressed\": true")})
    EXPECT_NE(r.out.find(item), std::string::npos) << item << "\n" << r.out;
  // Has Python's parser read the whole report, as the searches for single items would not notice a
  // missing comma or bracket. On a machine without python3 it returns quietly and checks nothing.
  auto expect_valid_json = [&](const std::string &json) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) return;
    spit(path("report.json"), json);
    std::string cmd =
        "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path("report.json") + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << json;
  };
  expect_valid_json(r.out);
  // a profile's colour space is bytes of the file: quotes and backslashes there are escaped
  vt::PngBuilder quoted;
  quoted.sig().ihdr(1, 1, 8, 0);
  Bytes profile(128, 0);
  // The colour space stands at offset 16 of an ICC profile and is four bytes long. They are set to
  // a quote, a backslash, the letter x and a quote; the terminator of the literal is not copied.
  // In the JSON each quote and the backslash need a backslash of their own.
  std::memcpy(profile.data() + 16, "\"\\x\"", 4);
  quoted.chunk("iCCP", std::string("q\0\0", 3) + as_string(vt::zlib_compress(profile)));
  quoted.idat_rows(Bytes{0, 0}).iend();
  spit(path("quoted.png"), as_string(quoted.bytes()));
  r = run({"info", "--json", path("quoted.png")});
  EXPECT_NE(r.out.find("\"color_space\": \"\\\"\\\\x\\\"\""), std::string::npos) << r.out;
  expect_valid_json(r.out);
  // a damaged one is named as such, not guessed at
  vt::PngBuilder bad;
  bad.sig().ihdr(1, 1, 8, 0).chunk("iCCP", std::string("noterminator", 12));
  // The flag says the text is compressed, but the two bytes "xx" are no zlib stream. The keyword
  // can still be read, so info has to show it with an empty text marked as damaged.
  bad.chunk("iTXt", std::string("K\0\x01\0\0\0xx", 8));
  // text that inflates beyond a megabyte is cut there, and said to be
  bad.chunk("iTXt",
            std::string("Big\0\x01\0\0\0", 8) + as_string(vt::zlib_compress(Bytes(3 << 20, 'a'))));
  bad.idat_rows(Bytes{0, 0}).iend();
  spit(path("bad.png"), as_string(bad.bytes()));
  r = run({"info", "--json", path("bad.png")});
  // The text was 3 << 20 = 3145728 letters and is expected to be cut at 1 << 20 = 1048576. The
  // JSON form holds all the letters that were kept, while the plain form checked next shortens
  // them and gives their number.
  EXPECT_NE(r.out.find("\"text\": \"" + std::string(1 << 20, 'a') +
                       "\", \"compressed\": true, \"after_idat\": false, \"truncated\": true"),
            std::string::npos);
  r = run({"info", path("bad.png")});
  EXPECT_NE(r.out.find("a... (1048576 bytes)\" (cut short)"), std::string::npos);
  EXPECT_NE(r.out.find("  iCCP: malformed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  iTXt (compressed): K = \"\" (damaged)"), std::string::npos) << r.out;
}

TEST_F(Tool, InfoOnBadInput) {
  Result r = run({"info", path("missing.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.png: cannot open"), std::string::npos);

  // a bad CRC in a chunk before the image: listed, the error named, and what the damaged
  // chunk holds not shown as the file's (the chunks before it are)
  const std::string good = slurp(vt::suite_png("ct1n0g04"));
  const struct {
    // Offsets into the file. The signature and IHDR take 33 bytes, so gAMA has its data from byte
    // 41 and ends at 49. The tEXt chunk after it has its data from byte 57, which makes byte 60
    // the l of "Title". Flipping its lowest bit gives m, hence the "Titme" that must not be shown.
    size_t at;
    const char *error, *shown, *hidden, *json_hidden;
  } damages[] = {
      {60, "tEXt: Bad CRC value", "  gAMA: 1.00000", "tEXt: Titme", "\"Titme\""},  // "Title"
      {42, "gAMA: Bad CRC value", "  IHDR: width 32", "  gAMA:", "\"gamma\""},
  };
  for (const auto &c : damages) {
    SCOPED_TRACE(c.error);
    std::string bad = good;
    bad[c.at] ^= 0x01;
    spit(path("bad.png"), bad);
    r = run({"info", path("bad.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("CRC BAD"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string("bad.png: ") + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    // The CRC covers the chunk's data, so after a mismatch none of it can be relied on. A value
    // that was read from the damaged chunk must not appear in either output form.
    EXPECT_EQ(r.out.find(c.hidden), std::string::npos) << r.out;
    r = run({"info", "--json", path("bad.png")});
    EXPECT_EQ(r.out.find(c.json_hidden), std::string::npos) << r.out;
  }

  spit(path("junk.png"), "this is not an image at all");
  r = run({"info", path("junk.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not a PNG file"), std::string::npos);
}

// ---- convert -----------------------------------------------------------------------------------

// Decodes a PNG with stb_image (an independent decoder) into 8-bit RGBA.
std::vector<uint8_t> stb_rgba(const std::string &png, int *w, int *h) {
  int comp;
  // The last argument asks for four channels whatever the file holds: grey is repeated into red,
  // green and blue, a missing alpha becomes 255, and 16-bit samples are reduced to 8 bits. That
  // gives all callers the same layout to compare.
  stbi_uc *p = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(png.data()), int(png.size()),
                                     w, h, &comp, 4);
  std::vector<uint8_t> v;
  // An image that stb_image refuses gives an empty vector, and then w and h cannot be relied on.
  // The pixels are copied before stb_image's own buffer is released.
  if (p) v.assign(p, p + size_t(*w) * size_t(*h) * 4);
  stbi_image_free(p);
  return v;
}

// The samples of a PAM file written by the tool (header of six lines).
std::vector<uint32_t> pam_samples(const std::string &pam, int *depth, unsigned *maxval) {
  std::istringstream s(pam);
  std::string line, tuple;
  unsigned w = 0, hgt = 0;
  *depth = 0;
  // Header lines are taken one at a time up to ENDHDR, in any order, and lines with other keys are
  // passed over. The loop consumes the line end behind ENDHDR, so the stream then stands on the
  // first byte of the samples. A text without an ENDHDR line must not be passed in.
  while (std::getline(s, line) && line != "ENDHDR") {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "WIDTH") l >> w;
    if (key == "HEIGHT") l >> hgt;
    if (key == "DEPTH") l >> *depth;
    if (key == "MAXVAL") l >> *maxval;
  }
  size_t start = size_t(s.tellg());
  // PAM stores a sample in two bytes as soon as maxval exceeds 255, the high byte first: 12 34 is
  // 0x1234. The values are returned as stored and not scaled, which lets a test check the maxval
  // and the levels separately.
  size_t bytes = *maxval > 255 ? 2 : 1;
  std::vector<uint32_t> out;
  for (size_t i = start; i + bytes <= pam.size(); i += bytes)
    out.push_back(bytes == 2 ? uint32_t(uint8_t(pam[i])) << 8 | uint8_t(pam[i + 1])
                             : uint8_t(pam[i]));
  return out;
}

// A 2 x 2 image of colour type `color_type` (0, 2 or 3) with chunks the library does not
// interpret: a colour space (iCCP for grey, sRGB otherwise), iTXt, eXIf, sPLT, a private
// unsafe-to-copy chunk before the image data and a private safe-to-copy one after it.
std::string metadata_png(int color_type, bool misplaced_srgb = false) {
  vt::PngBuilder b;
  b.sig().ihdr(2, 2, 8, color_type);
  if (color_type == 0)
    b.chunk("iCCP", std::string("grey\0\0", 6) + as_string(vt::zlib_compress(Bytes(200, 7))));
  else
    b.chunk("sRGB", Bytes{1});
  if (color_type == 3) b.chunk("PLTE", Bytes{0, 0, 0, 255, 255, 255});
  b.chunk("iTXt", std::string("Title\0\0\0fr\0Titre\0caf\xc3\xa9", 22));
  b.chunk("eXIf", std::string("MM\0*\0\0\0\x08\0\0", 10));
  b.chunk("sPLT", std::string("p\0\x08\x01\x02\x03\xff\0\x01", 9));
  // The case of the fourth letter says whether a program that does not know the chunk may copy it
  // after changing the image. The V of prIV forbids it, while the l of taIl, added behind the
  // image data, allows it. The small second letter makes both of them private types.
  b.chunk("prIV", "unsafe");
  int channels = color_type == 2 ? 3 : 1;
  Bytes rows;
  for (int y = 0; y < 2; y++) {
    rows.push_back(0);
    // Palette images alternate between the two entries of PLTE, so no index is out of range.
    // Otherwise sample i is 90 * i reduced to a byte: 0 and 90 for grey, and 0, 90, 180, 14, 104,
    // 194 for RGB, where 270 - 256 gives the 14. Both rows of a grey or RGB image are alike.
    for (int i = 0; i < 2 * channels; i++)
      rows.push_back(uint8_t(color_type == 3 ? (i + y) & 1 : 90 * i));
  }
  b.idat_rows(rows).chunk("taIl", "safe");
  // A second sRGB with another intent, placed behind the image data. If a reader or the tool took
  // it from there, it would contradict the one at the front.
  if (misplaced_srgb) b.chunk("sRGB", Bytes{0});
  return as_string(b.iend().bytes());
}

TEST_F(Tool, ConvertCarriesChunksTheLibraryDoesNotInterpret) {
  struct Case {
    int color_type;
    std::vector<std::string> options;
    const char *types;    // of the output
    const char *warning;  // "" for none
  };
  // The expected chunk list is compared as a whole, so it checks the order as well as the
  // presence. A chunk that is written twice or moved behind IDAT fails just like a missing one.
  const Case cases[] = {
      // the pixels are kept: every chunk, in its place relative to PLTE and IDAT
      {0, {}, "IHDR iCCP iTXt eXIf sPLT prIV IDAT taIl IEND", ""},
      {3, {"--interlace", "--level=9"}, "IHDR sRGB PLTE iTXt eXIf sPLT prIV IDAT taIl IEND", ""},
      {2, {"--no-text"}, "IHDR sRGB eXIf sPLT prIV IDAT taIl IEND", ""},
      // the pixels change: the safe-to-copy chunks and the colour space survive...
      {2, {"--bgr"}, "IHDR sRGB iTXt eXIf IDAT taIl IEND", "dropped sPLT, prIV ("},
      {3, {"--expand"}, "IHDR sRGB iTXt eXIf IDAT taIl IEND", "dropped sPLT, prIV ("},
      // ...but not once gamma correction changed the samples, nor a grey profile for colour
      {2, {"--gamma=2.2"}, "IHDR iTXt eXIf gAMA IDAT taIl IEND", "dropped sRGB, sPLT, prIV ("},
      {0, {"--gray-to-rgb"}, "IHDR iTXt eXIf IDAT taIl IEND", "dropped iCCP, sPLT, prIV ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.color_type) + (c.options.empty() ? "" : " " + c.options[0]));
    spit(path("in.png"), metadata_png(c.color_type));
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path("in.png"));
    args.push_back(path("out.png"));
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chunk_types(slurp(path("out.png"))), c.types);
    // A row without a warning demands an empty standard error, so an unexpected message of any
    // kind fails it.
    if (*c.warning == '\0')
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(std::string("out.png: warning: ") + c.warning), std::string::npos)
          << r.err;
    EXPECT_TRUE(pngcheck_accepts(path("out.png")));
  }

  // the carried chunks keep their contents; -v names them
  spit(path("in.png"), metadata_png(2));
  Result r = run({"convert", "-v", path("in.png"), path("out.png")});
  EXPECT_NE(r.err.find("carried over sRGB, iTXt, eXIf, sPLT, prIV, taIl"), std::string::npos)
      << r.err;
  std::string out = slurp(path("out.png"));
  // 26 bytes are the four letters of the type and the 22 bytes of data that metadata_png wrote.
  // Finding them in one piece shows that the chunk was copied unchanged.
  EXPECT_NE(out.find(std::string("iTXtTitle\0\0\0fr\0Titre\0caf\xc3\xa9", 26)), std::string::npos);
  // an sRGB after the image data is misplaced: no reader takes it from there
  spit(path("in.png"), metadata_png(2, true));
  r = run({"convert", path("in.png"), path("out.png")});
  EXPECT_EQ(chunk_types(slurp(path("out.png"))), "IHDR sRGB iTXt eXIf sPLT prIV IDAT taIl IEND");
  EXPECT_NE(r.err.find("dropped sRGB ("), std::string::npos) << r.err;
  // PNM holds no chunks: every one is named, the interpreted ones too
  spit(path("in.png"), metadata_png(0));
  r = run({"convert", path("in.png"), path("out.pgm")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("dropped iCCP, iTXt, eXIf, sPLT, prIV, taIl (PNM holds no chunks)"),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, ConvertToPamMatchesTheExpectedSamplesOfEverySuiteImage) {
  int checked = 0;
  for (const auto &name : vt::suite_names()) {
    // The corrupt images have no samples to compare with.
    if (name[0] == 'x') continue;
    SCOPED_TRACE(name);
    std::string out = path(name + ".pam");
    Result r = run({"convert", "-q", "--expand", "--gray-to-rgb", vt::suite_png(name), out});
    ASSERT_EQ(r.status, 0) << r.err;
    int depth;
    unsigned maxval = 0;
    std::vector<uint32_t> got = pam_samples(slurp(out), &depth, &maxval);
    std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json(name));
    // After --expand and --gray-to-rgb a pixel is RGB or RGB with alpha, whatever the file was.
    // The expected samples have four values per pixel, so the two sequences are compared pixel by
    // pixel with strides of their own.
    ASSERT_TRUE(depth == 3 || depth == 4);
    ASSERT_EQ(got.size() / size_t(depth), want.size() / 4);
    for (size_t px = 0; px < want.size() / 4; px++) {
      for (int k = 0; k < depth; k++)
        ASSERT_EQ(got[px * size_t(depth) + size_t(k)], want[px * 4 + size_t(k)]) << "pixel " << px;
      // An output of three channels has nowhere to keep transparency. It is correct only where the
      // expected alpha is the full maxval, and this catches an image whose alpha was dropped.
      if (depth == 3) {
        ASSERT_EQ(want[px * 4 + 3], maxval) << "pixel " << px;  // opaque
      }
    }
    unlink(out.c_str());
    checked++;
  }
  // Without this bound the test would pass without a single comparison if the list of suite images
  // were empty.
  EXPECT_GT(checked, 100);
}

TEST_F(Tool, ConvertReencodesWithEncoderSettingsAndAnIndependentDecoderAgrees) {
  static const std::vector<std::vector<std::string>> settings = {
      {},
      {"--interlace", "--filter=paeth", "--level=9"},
      {"--no-interlace", "--filter=none,sub", "--strategy=huffman", "--mem-level=1"},
      {"--filter=all", "--window-bits=9", "--flush=3", "--text=Comment=hello", "--ztext=Z=zzz"},
      {"--level=0", "--filter=3", "--time=2001-02-03T04:05:06"},
  };
  for (const char *name : {"basn2c08", "basi6a08", "basn3p02", "tbrn2c08", "basn0g04"}) {
    int w0, h0;
    // stb_image reads both the original and the re-encoded file, so an error that the tool's own
    // reader and writer share cannot hide. The settings change how the pixels are filtered,
    // ordered and compressed, never their values, and so one expected image serves all five of
    // them.
    std::vector<uint8_t> want = stb_rgba(slurp(vt::suite_png(name)), &w0, &h0);
    ASSERT_FALSE(want.empty());
    for (const auto &s : settings) {
      SCOPED_TRACE(std::string(name) + " " + (s.empty() ? "" : s[0]));
      std::vector<std::string> args = {"convert"};
      args.insert(args.end(), s.begin(), s.end());
      args.push_back(vt::suite_png(name));
      args.push_back(path("out.png"));
      Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      int w, h;
      EXPECT_EQ(stb_rgba(slurp(path("out.png")), &w, &h), want);
    }
  }
  // the text and time given on the command line are in the file
  Result r = run({"convert", "--text=Comment=hello there", "--ztext=Note=packed",
                  "--time=2001-02-03T04:05:06", vt::suite_png("basn0g08"), path("t.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"info", path("t.png")});
  EXPECT_NE(r.out.find("tEXt: Comment = \"hello there\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zTXt: Note = \"packed\""), std::string::npos);
  EXPECT_NE(r.out.find("tIME: 2001-02-03 04:05:06"), std::string::npos);
  // interlace as asked
  r = run({"info", path("out.png")});
  // out.png is what the last round of the loops left: basn0g04 written with the last settings,
  // which do not ask for interlacing.
  EXPECT_NE(r.out.find("interlace none"), std::string::npos);
}

TEST_F(Tool, ConvertReadTransformations) {
  struct Case {
    const char *file;
    std::vector<std::string> options;
    const char *expect;  // in the output's `info` line
  };
  static const Case cases[] = {
      {"basn3p04", {"--expand"}, "8-bit RGB,"},
      {"tbrn2c08", {"--expand"}, "8-bit RGB+alpha"},
      {"basn0g16", {"--strip-16"}, "8-bit grey"},
      {"basn0g02", {"--packing"}, "2-bit grey"},  // unpacked and packed again, losslessly
      {"tbbn0g04", {"--packing"}, "tRNS: transparent grey 15"},  // with its metadata
      {"basn0g08", {"--gray-to-rgb"}, "8-bit RGB,"},
      {"basn6a08", {"--background=#204060"}, "8-bit RGB,"},
      {"basn4a16", {"--background=white", "--strip-16"}, "8-bit grey,"},
      {"basn2c08", {"--gamma=2.2", "--file-gamma=1.0"}, "8-bit RGB,"},
      {"basn2c08", {"--dither=16"}, "8-bit palette"},
      {"basn3p08", {"--dither=20"}, "8-bit palette"},
      {"basn3p04", {"--dither=5", "--full-dither"}, "8-bit palette"},
      {"basn2c16", {"--bgr"}, "16-bit RGB,"},
      {"basn0g01", {"--invert-mono"}, "1-bit grey"},
      {"basn2c08", {"--rgbx"}, "8-bit RGB,"},
      {"basn2c08", {"--filler=7", "--filler-before"}, "8-bit RGB,"},
      {"cs3n2c16", {"--shift"}, "16-bit RGB,"},
      {"bgbn4a08", {"--background=file"}, "8-bit grey,"},
  };
  for (const auto &c : cases) {
    // Uses the first option as a label, so a row of this table needs at least one.
    SCOPED_TRACE(std::string(c.file) + " " + c.options[0]);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(vt::suite_png(c.file));
    args.push_back(path("t.png"));
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"info", path("t.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  }

  // values, not only layouts: compositing 8-bit RGBA over white without gamma
  Result r = run({"convert", "--background=white", vt::suite_png("basn6a08"), path("w.ppm")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ppm = slurp(path("w.ppm"));
  std::vector<uint32_t> rgba = vt::read_json_samples(vt::suite_json("basn6a08"));
  // The samples are found by counting back from the end of the file, so the header need not be
  // parsed: three bytes for each pixel, while the expected samples have four.
  size_t start = ppm.size() - rgba.size() / 4 * 3;
  for (size_t px = 0; px < rgba.size() / 4; px++)
    for (int k = 0; k < 3; k++) {
      uint32_t v = rgba[px * 4 + size_t(k)], a = rgba[px * 4 + 3];
      // Composites over white with rounding to the nearest integer, to which the + 127 serves. For
      // v = 100 and a = 128 this is (12800 + 32385 + 127) / 255 = 177. Full and zero alpha are
      // taken out first, as there the result is exactly the pixel or exactly the background.
      uint32_t want = a == 255 ? v : a == 0 ? 255 : (v * a + 255 * (255 - a) + 127) / 255;
      ASSERT_EQ(uint8_t(ppm[start + px * 3 + size_t(k)]), want) << "pixel " << px;
    }
  // the palette --dither produced has at most the colours asked for
  r = run({"convert", "--dither=16", vt::suite_png("basn2c08"), path("d.png")});
  ASSERT_EQ(r.status, 0);
  r = run({"info", path("d.png")});
  // Starts at 0, so a line without a readable number fails the lower bound instead of passing the
  // upper one.
  int entries = 0;
  sscanf(r.out.c_str() + r.out.find("PLTE: "), "PLTE: %d", &entries);
  EXPECT_GE(entries, 1);
  EXPECT_LE(entries, 16);
}

TEST_F(Tool, ConvertGreyToRgbOfLowDepthGreyKeepsTheLevels) {
  // RGB has 8-bit samples at least: the levels are scaled, --packing or not, PNG or PAM
  for (const char *name : {"basn0g01", "basn0g02", "basi0g04"})
    for (bool packing : {false, true})
      for (const char *out : {"g.png", "g.pam"}) {
        SCOPED_TRACE(std::string(name) + (packing ? " --packing " : " ") + out);
        std::vector<std::string> args = {"convert", "-q", "--gray-to-rgb"};
        if (packing) args.push_back("--packing");
        args.insert(args.end(), {vt::suite_png(name), path(out)});
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json(name)), got;
        // The two outputs are brought to the four values per pixel of the expected samples.
        // stb_image delivers RGBA by itself. The PAM has three channels, so an opaque 255 is put
        // in after every third sample, that is behind i = 2, 5, 8 and so on.
        if (std::string(out).ends_with(".png")) {
          int w, h;
          for (uint8_t v : stb_rgba(slurp(path(out)), &w, &h)) got.push_back(v);
        } else {
          int depth;
          unsigned maxval = 0;
          std::vector<uint32_t> rgb = pam_samples(slurp(path(out)), &depth, &maxval);
          ASSERT_EQ(depth, 3);
          EXPECT_EQ(maxval, 255u);
          for (size_t i = 0; i < rgb.size(); i++) {
            got.push_back(rgb[i]);
            if (i % 3 == 2) got.push_back(255);
          }
        }
        EXPECT_EQ(got, want);
      }
}

TEST_F(Tool, ConvertGammaCorrectsLowDepthGrey) {
  // the library corrects grey of 8 bits and more: 1, 2 and 4-bit grey is expanded for it, as
  // --expand would, rather than written unchanged under the new gAMA
  for (const char *name : {"basn0g02", "basi0g04"})
    for (bool packing : {false, true}) {
      SCOPED_TRACE(std::string(name) + (packing ? " --packing" : ""));
      std::vector<std::string> args = {"convert", "-q", "--gamma=2.2"};
      if (packing) args.push_back("--packing");
      // The reference is the same conversion with --expand given explicitly. The runs below leave
      // that option out and have to arrive at the same pixels, in PNG and in PAM.
      ASSERT_EQ(
          run({"convert", "-q", "--expand", "--gamma=2.2", vt::suite_png(name), path("want.png")})
              .status,
          0);
      for (const char *out : {"g.png", "g.pam"}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {vt::suite_png(name), path(out)});
        Result r = run(a);
        ASSERT_EQ(r.status, 0) << r.err;
      }
      // The PAM is turned into a PNG so that stb_image, which is built here for PNG alone, can
      // read it as well.
      ASSERT_EQ(run({"convert", "-q", path("g.pam"), path("from-pam.png")}).status, 0);
      int w, h;
      std::vector<uint8_t> want = stb_rgba(slurp(path("want.png")), &w, &h);
      // Needed because the comparisons below would also hold if no run had corrected anything.
      EXPECT_NE(want, stb_rgba(slurp(vt::suite_png(name)), &w, &h));  // the levels did change
      EXPECT_EQ(stb_rgba(slurp(path("g.png")), &w, &h), want);
      EXPECT_EQ(stb_rgba(slurp(path("from-pam.png")), &w, &h), want);
      // The gAMA chunk of the output holds the reciprocal of the display gamma: 1 / 2.2 is
      // 0.45455.
      EXPECT_NE(run({"info", path("g.png")}).out.find("gAMA: 0.45455"), std::string::npos);
    }
}

TEST_F(Tool, ConvertShiftKeepsWhatItIsAskedToAndPnmSaysHowManyBits) {
  // --shift scales samples down; PNM output gets the maxval of the bits kept
  static const struct {
    const char *file;
    std::vector<std::string> options;
    // The expected samples are on an 8-bit scale for the low depths. For basn0g04 the division by
    // 17 brings them back to 4-bit levels: 255 becomes 15, and keeping 3 of 4 bits makes it 15 >>
    // 1 = 7, the maxval. For cs3n2c16, 13 of 16 bits are kept, so samples move down by 3 and
    // maxval is 8191.
    unsigned scale, shift, maxval;  // expected sample: (level / scale) >> shift
  } pam[] = {
      {"cs3n2c16", {"--shift"}, 1, 3, 8191},  // the file's sBIT: 13 bits
      {"cs5n2c08", {"--shift=4"}, 1, 4, 15},
      {"basn6a08", {"--shift=4"}, 1, 4, 15},               // alpha too
      {"basn0g04", {"--shift=3", "--packing"}, 17, 1, 7},  // 4-bit levels, kept packed
  };
  for (const auto &c : pam) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options[0]);
    std::vector<std::string> args = {"convert", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {vt::suite_png(c.file), path("s.pam")});
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    int depth;
    unsigned maxval = 0;
    std::vector<uint32_t> got = pam_samples(slurp(path("s.pam")), &depth, &maxval);
    std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json(c.file));
    EXPECT_EQ(maxval, c.maxval);
    ASSERT_EQ(got.size() / size_t(depth), want.size() / 4);
    for (size_t px = 0; px < want.size() / 4; px++)
      for (size_t k = 0; k < size_t(depth); k++)
        ASSERT_EQ(got[px * size_t(depth) + k], (want[px * 4 + k] / c.scale) >> c.shift) << px;
  }
  // channels given different numbers of bits: one maxval cannot say so
  Result r = run({"convert", "--shift=red=3,green=4", vt::suite_png("cs5n2c08"), path("m.pam")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("different numbers of bits"), std::string::npos) << r.err;
  // The refusal has to come before the output is created, so no file of that name may be there.
  EXPECT_FALSE(exists(path("m.pam")));
  // a channel not named keeps its samples (it is not shifted out)
  ASSERT_EQ(run({"convert", "--shift=red=3", vt::suite_png("basn2c08"), path("r.png")}).status, 0);
  int w, h;
  std::vector<uint8_t> in = stb_rgba(slurp(vt::suite_png("basn2c08")), &w, &h);
  std::vector<uint8_t> out = stb_rgba(slurp(path("r.png")), &w, &h);
  ASSERT_EQ(out.size(), in.size());
  // Every fourth value is a red sample. Keeping 3 of its 8 bits shifts it down by 5, so 255
  // becomes 7, and as PNG has no maxval that small value is what the decoder reads. Green, blue
  // and alpha must come out as they went in.
  for (size_t i = 0; i < in.size(); i++) ASSERT_EQ(out[i], i % 4 == 0 ? in[i] >> 5 : in[i]) << i;
}

TEST_F(Tool, ConvertBackgroundInTheFilesOwnFormat) {
  // with --background-expand the colour is a sample value of the file (a grey level at its
  // depth), composited where the tRNS colour is; what the file cannot hold is refused
  static const struct {
    const char *file, *colour;
    // Has as many values as the output has channels, one for grey and three for RGB. An empty list
    // marks a colour that must be refused, and then `message` is what the error has to contain.
    std::vector<uint32_t> over;  // the composited sample values, 8 bits; empty: refused
    const char *message;
  } cases[] = {
      {"tbbn0g04", "grey:9", {153}, ""},  // 4-bit 9 is 8-bit 153
      {"tbrn2c08", "grey:40", {40, 40, 40}, ""},
      {"tbrn2c08", "#ff0000", {255, 0, 0}, ""},
      {"tbbn0g04", "grey:16", {}, "beyond the 4-bit samples of the image (0 to 15)"},
      {"tbrn2c08", "#123400000000", {}, "beyond the 8-bit samples of the image (0 to 255)"},
      {"tbbn3p08", "#ff0000", {}, "palette image is an entry: give index:N"},
      {"tbbn0g04", "#ff0000", {}, "grey image is a grey level"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.colour);
    Result r = run({"convert", "-q", "--background=" + std::string(c.colour), "--background-expand",
                    vt::suite_png(c.file), path("bg.pam")});
    if (c.over.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // No file may be left by a refused run. This works because successful rows remove bg.pam at
      // the end of the loop; without that, the output of an earlier row would be found here.
      EXPECT_FALSE(exists(path("bg.pam")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    int depth;
    unsigned maxval = 0;
    std::vector<uint32_t> got = pam_samples(slurp(path("bg.pam")), &depth, &maxval);
    std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json(c.file));
    // One or three channels and no alpha: once the image is composited, nothing transparent is
    // left.
    ASSERT_EQ(size_t(depth), c.over.size());
    ASSERT_EQ(got.size() / size_t(depth), want.size() / 4);
    size_t transparent = 0;
    for (size_t px = 0; px < want.size() / 4; px++) {
      // Where the expected alpha is 0 the output must show the background, and everywhere else the
      // pixel's own value. The count below makes sure that the image had such pixels, as otherwise
      // the background would never have been looked at.
      bool clear = want[px * 4 + 3] == 0;
      transparent += clear;
      for (size_t k = 0; k < size_t(depth); k++)
        ASSERT_EQ(got[px * size_t(depth) + k], clear ? c.over[k] : want[px * 4 + k]) << px;
    }
    EXPECT_GT(transparent, 0u);
    unlink(path("bg.pam").c_str());
  }
}

TEST_F(Tool, ConvertPnmRoundTripsAndPipes) {
  // PNM in, PNG out, PNM back: the samples survive (8-bit, 16-bit, alpha, low maxval)
  static const struct {
    const char *name;
    // An empty `back` means that the samples must return unchanged. Only five.pgm differs: its
    // maxval of 31 has no PNG bit depth, so 0x10, which is 10000 in 5 bits, is widened by
    // repeating its leading bits to 10000100 = 0x84.
    std::string header, samples, back;  // `back`: the samples after the round trip
  } pnms[] = {
      {"g.pgm", "P5\n# comment\n3 2\n255\n", std::string("\x00\x80\xff\x10\x20\x30", 6), ""},
      {"c.ppm", "P6 2 1 65535\n",
       std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x02\x03\x04", 12), ""},
      {"a.pam", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), ""},
      {"low.pgm", "P5 4 1 3\n", std::string("\x00\x01\x02\x03", 4), ""},
      // 5-bit samples are widened to 8 bits by the writer's shift step (abcde -> abcdeabc)
      {"five.pgm", "P5 3 1 31\n", std::string("\x00\x1f\x10", 3), std::string("\x00\xff\x84", 3)},
  };
  for (const auto &p : pnms) {
    SCOPED_TRACE(p.name);
    spit(path(p.name), p.header + p.samples);
    Result r = run({"convert", path(p.name), path("x.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"check", "-q", path("x.png")}).status, 0);
    // Takes the extension of the source, so g.pgm comes back as back.pgm and c.ppm as back.ppm.
    // The tool chooses the PNM format from that name.
    std::string back = std::string("back.") + (strchr(p.name, '.') + 1);
    r = run({"convert", "--packing", path("x.png"), path(back)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = slurp(path(back));
    const std::string &want = p.back.empty() ? p.samples : p.back;
    ASSERT_GE(got.size(), want.size());
    // Only the end of the file is compared. The header may be laid out differently or lack the
    // comment of the source, while the samples stand last in a raw PNM file.
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
  }
  // the 5-bit samples were widened by the writer's shift step and recorded in sBIT
  Result r = run({"convert", path("five.pgm"), path("five.png")});
  r = run({"info", path("five.png")});
  EXPECT_NE(r.out.find("sBIT: grey 5"), std::string::npos) << r.out;

  // a pipeline: PNG on standard input, PAM on standard output
  r = run({"convert", "--expand", "--format=pam", "-", "-"}, slurp(vt::suite_png("basn3p08")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("P7\nWIDTH 32\nHEIGHT 32\nDEPTH 3\nMAXVAL 255\n", 0), 0u);
  // and back: PAM on standard input, PNG on standard output
  std::string pam = r.out;
  r = run({"convert", "-", "-"}, pam);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(1, 3), "PNG");
}

TEST_F(Tool, ConvertOptionErrorsNameTheOptionAndTheRange) {
  const std::string in = vt::suite_png("basn2c08"), out = path("out.png");
  static const struct {
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {{"--level", "99"}, "bad value for --level: '99' (expected -1 to 9)"},
      {{"--mem-level=0"}, "bad value for --mem-level: '0' (expected 1 to 9)"},
      {{"--strategy", "best"},
       "bad value for --strategy: 'best' (expected default, filtered, huffman, rle, fixed, or 0 "
       "to 4)"},
      {{"--gamma=0"}, "bad value for --gamma: '0' (expected 0.01 to 100)"},
      {{"--format", "gif"},
       "bad value for --format: 'gif' (expected png, pgm, ppm, pam, pnm, pbm)"},
      {{"--dither", "0"}, "bad value for --dither: '0' (expected 1 to 256)"},
      {{"--filler=300"}, "bad value for --filler: '300' (expected 0 to 255)"},
      {{"--filter=fast"}, "bad value for --filter: 'fast' (expected none, sub, up, average"},
      {{"--expand=yes"}, "option '--expand' takes no value"},
      {{"--level"}, "option '--level' needs a value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> args = {"convert", in, out};
    args.insert(args.begin() + 1, c.options.begin(), c.options.end());
    // --level without a value has to stand last on the command line. In front of the operands it
    // would take the input path as its value and give a different error.
    if (c.options[0] == "--level" && c.options.size() == 1) args = {"convert", in, out, "--level"};
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
  }
  // a value after a space is the same as after '='
  ASSERT_EQ(run({"convert", "--level", "1", "--filter", "up", in, path("a.png")}).status, 0);
  ASSERT_EQ(run({"convert", "--level=1", "--filter=up", in, path("b.png")}).status, 0);
  EXPECT_EQ(slurp(path("a.png")), slurp(path("b.png")));
  // The two spellings give equal files, and this shows that they are re-encoded ones and not
  // copies of the input.
  EXPECT_NE(slurp(path("a.png")), slurp(in));
}

TEST_F(Tool, ConvertTextAndTimeAreCheckedAsTheFormatRequires) {
  const std::string in = vt::suite_png("basn0g08"), out = path("out.png");
  static const struct {
    const char *option, *message;
  } bad[] = {
      {"--text=Title=\xe6\x97\xa5\xe6\x9c\xac", "is not a Latin-1 character"},
      {"--ztext=K\xc3=v", "not valid UTF-8"},
      {"--text=", "expected KEY=VALUE"},
      {"--text=novalue", "expected KEY=VALUE"},
      {"--text= Title=x", "leading, trailing or double space"},
      {"--text=A  B=x", "leading, trailing or double space"},
      {"--time=2024-02-30T00:00:00", "no such date"},
      {"--time=2023-02-29T12:00:00", "no such date"},
      {"--time=2024-13-01T00:00:00", "no such date"},
      {"--time=2024-01-01T24:00:00", "no such time of day"},
      {"--time=yesterday", "expected now, none, keep or YYYY-MM-DDTHH:MM:SS"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.option);
    // Each of these is wrong in itself, whatever the image holds, so a sound input is used and the
    // status has to be 2. The output must not exist afterwards.
    Result r = run({"convert", b.option, in, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
  }
  // 79 bytes of keyword are allowed, 80 are not
  EXPECT_EQ(run({"convert", "--text=" + std::string(79, 'K') + "=v", in, out}).status, 0);
  Result r = run({"convert", "--text=" + std::string(80, 'K') + "=v", in, out});
  // The limit of 79 is tried from both sides, so that a comparison that is off by one would show.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("longer than 79"), std::string::npos) << r.err;
  // UTF-8 on the command line becomes Latin-1 in the file, and UTF-8 again in `info`
  r = run(
      {"convert", "--text=Caf\xc3\xa9=\xc3\xa0 la carte", "--time=2024-02-29T23:59:60", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(out).find(std::string("tEXtCaf\xe9\0\xe0 la carte", 17)), std::string::npos);
  r = run({"info", out});
  EXPECT_NE(r.out.find("tEXt: Caf\xc3\xa9 = \"\xc3\xa0 la carte\""), std::string::npos) << r.out;
  // 2024 is a leap year, so 29 February exists, while the table above refuses the same day in
  // 2023. A second of 60 is valid in a tIME chunk, which allows for leap seconds.
  EXPECT_NE(r.out.find("tIME: 2024-02-29 23:59:60"), std::string::npos);
}

TEST_F(Tool, ConvertTransparencyAndFillerIntoPnm) {
  // grey and RGB with tRNS become PAM with alpha, as palette+tRNS does; each sample checked
  for (const char *name : {"tbrn2c08", "tbwn0g16", "tbbn3p08"}) {
    SCOPED_TRACE(name);
    Result r = run({"convert", "-q", vt::suite_png(name), path("t.pam")});
    ASSERT_EQ(r.status, 0) << r.err;
    int depth;
    unsigned maxval = 0;
    std::vector<uint32_t> got = pam_samples(slurp(path("t.pam")), &depth, &maxval);
    std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json(name));
    // Grey with alpha has two channels and RGB with alpha four. The expected samples have four per
    // pixel in either case, so the loop compares the first channel and the last one, which is the
    // alpha.
    ASSERT_TRUE(depth == 2 || depth == 4) << depth;
    ASSERT_EQ(got.size() / size_t(depth), want.size() / 4);
    for (size_t px = 0; px < want.size() / 4; px++) {
      ASSERT_EQ(got[px * size_t(depth)], want[px * 4]) << px;
      ASSERT_EQ(got[px * size_t(depth) + size_t(depth) - 1], want[px * 4 + 3]) << px;
    }
    // PGM and PPM have no alpha: refused, not silently opaque
    r = run({"convert", vt::suite_png(name), path(depth == 2 ? "t.pgm" : "t.ppm")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("transparency"), std::string::npos) << r.err;
  }
  // t.pam is still the one from the last image of the loop, the palette image tbbn3p08.
  EXPECT_NE(slurp(path("t.pam")).find("TUPLTYPE RGB_ALPHA"), std::string::npos);

  // filler rows are an RGB_ALPHA PAM with the filler as alpha, last whichever side it was read
  std::vector<uint32_t> rgb = vt::read_json_samples(vt::suite_json("basn2c08"));
  static const struct {
    std::vector<std::string> options;
    uint32_t alpha;
  } fillers[] = {{{"--rgbx"}, 255}, {{"--xrgb"}, 255}, {{"--filler=7", "--filler-before"}, 7}};
  for (const auto &f : fillers) {
    SCOPED_TRACE(f.options[0]);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    args.push_back(vt::suite_png("basn2c08"));
    args.push_back(path("f.pnm"));
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    int depth;
    unsigned maxval = 0;
    std::vector<uint32_t> got = pam_samples(slurp(path("f.pnm")), &depth, &maxval);
    ASSERT_EQ(depth, 4);
    // The filler takes the place that alpha has in the expected samples, so the two lists are
    // equally long and can be compared by index. Every fourth value is the filler and the rest are
    // the colours, also when the filler was read in front of them.
    ASSERT_EQ(got.size(), rgb.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i % 4 == 3 ? f.alpha : rgb[i]) << i;
  }
  Result r = run({"convert", "--rgbx", vt::suite_png("basn2c08"), path("f.ppm")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--rgbx adds a fourth channel, which PPM cannot hold"), std::string::npos)
      << r.err;
}

TEST_F(Tool, ConvertOptionsThatDoNothingOrBreakTheFileAreNotSilent) {
  static const struct {
    const char *file;
    std::vector<std::string> options;
    const char *out;
    int status;
    const char *message;
  } cases[] = {
      {"basn2c16", {"--swap"}, "o.png", 2, "--swap would write 16-bit samples little-endian"},
      {"basn0g16", {"--swap"}, "o.pam", 2, "--swap would write 16-bit samples little-endian"},
      {"basn2c08", {"--swap"}, "o.png", 0, "warning: --swap has no effect"},
      {"basn2c08", {"--rgbx"}, "o.png", 0, "warning: --rgbx has no effect: PNG has no filler"},
      {"basn0g08", {"--filler"}, "o.pam", 0, "warning: --filler has no effect"},
      {"basn2c08", {"--expand"}, "o.png", 0, "warning: --expand has no effect"},
      {"basn0g08", {"--strip-16"}, "o.png", 0, "warning: --strip-16 has no effect"},
      {"basn0g08", {"--packing"}, "o.png", 0, "warning: --packing has no effect"},
      {"basn2c08", {"--gray-to-rgb"}, "o.png", 0, "warning: --gray-to-rgb has no effect"},
      {"basn0g08", {"--invert-mono"}, "o.png", 0, "warning: --invert-mono has no effect"},
      {"basn0g08", {"--bgr"}, "o.png", 0, "warning: --bgr has no effect"},
      {"basn2c08", {"--background=white"}, "o.png", 0, "warning: --background has no effect"},
      {"basn2c08", {"--level=9"}, "o.ppm", 0, "warning: encoder settings have no effect"},
      {"basn2c08", {"--file-gamma=1"}, "o.png", 0, "warning: --file-gamma has no effect"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options[0] + " " + c.out);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(vt::suite_png(c.file));
    args.push_back(path(c.out));
    Result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Ties the file to the status: a refused request must leave none, and one that merely has no
    // effect must still write it. Several rows share an output name, so it is removed before the
    // next round.
    EXPECT_EQ(exists(path(c.out)), c.status == 0);
    unlink(path(c.out).c_str());
  }
  // a request that does change the image is not warned about
  Result r = run({"convert", "--expand", vt::suite_png("basn3p04"), path("o.png")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Tool, ConvertOutputNamesModesAndTerminals) {
  const std::string in = vt::suite_png("basn2c08");
  // the format comes from the name or from --format, never from a guess
  Result r = run({"convert", in, path("out.jpg")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot tell the output format from the name"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path("out.jpg")));
  EXPECT_EQ(run({"convert", in, path("noext")}).status, 2);
  EXPECT_EQ(run({"convert", "--format=png", in, path("noext")}).status, 0);
  EXPECT_EQ(run({"convert", in, path("UPPER.PNG")}).status, 0);
  EXPECT_EQ(slurp(path("noext")).substr(1, 3), "PNG");

  // an output that is replaced keeps its mode; a new one gets the umask's
  spit(path("kept.png"), "old");
  // 0604 is a mode that common umasks do not produce: 022 would give 0644 and 077 would give 0600.
  // Finding it afterwards shows that it was kept from the old file.
  chmod(path("kept.png").c_str(), 0604);
  ASSERT_EQ(run({"convert", in, path("kept.png")}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(path("kept.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back. A new
  // file asks for 0666 and loses the bits of the mask, which gives 0644 with a umask of 022.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(stat(path("UPPER.PNG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

  // binary output is not written to a terminal
  int status = -1;
  // The last argument puts standard output on the terminal too, which is the case that has to be
  // refused. The text seen there then holds both the message and any image data, and the search
  // for the letters PNG catches a signature that was written.
  std::string tty = run_on_terminal({"convert", in, "-"}, &status, true);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(tty.find("refusing to write binary data to a terminal"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("PNG"), std::string::npos);
}

TEST_F(Tool, ConvertBadInputLeavesNoOutput) {
  std::string good = vt::suite_png("basn2c08");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const std::string out = path("out.png");
  spit(path("corrupt.png"), slurp(vt::suite_png("xcrn0g04")));
  std::string half = slurp(good);
  spit(path("half.png"), half.substr(0, half.size() / 2));
  spit(path("bad.pgm"), "P5 4 4 255\nxx");
  // The byte 0x10 is 16, one more than the maxval of 15. The file has the right size, so only a
  // look at the samples themselves finds the error.
  spit(path("over.pgm"), std::string("P5 2 1 15\n") + std::string("\x03\x10", 2));
  const Case cases[] = {
      {{"convert", path("missing.png"), out}, 1, "missing.png: cannot open"},
      {{"convert", path("corrupt.png"), out},
       1,
       "corrupt.png: PNG file corrupted by ASCII conversion"},
      {{"convert", path("half.png"), out}, 1, "half.png: "},
      {{"convert", path("bad.pgm"), out}, 1, "bad.pgm: PNM data is truncated"},
      {{"convert", path("over.pgm"), out}, 1, "exceeds maxval"},
      {{"convert", "--frobnicate", good, out}, 2, "unknown option '--frobnicate'"},
      {{"convert", "--level=12", good, out}, 2, "bad value for --level: '12' (expected -1 to 9)"},
      {{"convert", "--background=#12345", good, out}, 2, "bad value for --background: '#12345'"},
      {{"convert", "--dither-histogram", good, out}, 2, "need --dither"},
      {{"convert", "--expand", path("bad.pgm"), out}, 2, "PNG input only"},
      {{"convert", "--format=gif", good, out}, 2, "bad value"},
      {{"convert", "--background=index:3", good, out}, 2, "needs a palette image"},
      {{"convert", good, path("no/such/dir/out.png")}, 1, "cannot create"},
      {{"convert", vt::suite_png("basn6a08"), path("x.ppm")}, 2, "alpha channel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Looks at the whole directory and not only at the output's name: a temporary file that a
    // failed run left behind would begin with a dot, and listing() includes such names.
    std::set<std::string> left = listing(dir_);
    EXPECT_EQ(left.count("out.png") + left.count("x.ppm"), 0u);
    for (const auto &name : left) EXPECT_NE(name[0], '.') << "temporary file left: " << name;
  }
}

TEST_F(Tool, ConvertNeverOverwritesItsInputAndReplacesOutputAtomically) {
  std::string copy = path("in.png");
  // A copy is used so that a tool that did overwrite its input would damage a file of this test
  // and not the image suite.
  spit(copy, slurp(vt::suite_png("basn2c08")));
  std::string before = slurp(copy);
  Result r = run({"convert", "--expand", copy, copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to overwrite the input file"), std::string::npos);
  // The second name is a symbolic link to the input. Comparing the two paths as text would not
  // find that they are the same file, so this run shows whether the files themselves are compared.
  ASSERT_EQ(symlink(copy.c_str(), path("alias.png").c_str()), 0);
  r = run({"convert", copy, path("alias.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(copy), before);

  // an existing output is replaced only by a complete file
  spit(path("out.png"), "old contents");
  r = run({"convert", copy, path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"check", "-q", path("out.png")}).status, 0);
  r = run({"convert", vt::suite_png("xcrn0g04"), path("out.png")});
  EXPECT_EQ(r.status, 1);
  // The failed run before this used the same output name, and the file there has to be the
  // complete PNG of the run before that.
  EXPECT_EQ(run({"check", "-q", path("out.png")}).status, 0);  // still the good one
  // an output that is a directory
  mkdir(path("sub.png").c_str(), 0700);
  r = run({"convert", copy, path("sub.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sub.png: is a directory"), std::string::npos) << r.err;
  for (const auto &name : listing(dir_)) EXPECT_NE(name[0], '.') << "temporary file left: " << name;
}

TEST_F(Tool, ConvertToAFullDevice) {
  // special files are written in place (a rename would replace them), and a failed write
  // is reported
  Result r = run({"convert", "--format=png", vt::suite_png("basn2c08"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/full: write error: No space left on device"), std::string::npos)
      << r.err;
}

TEST_F(Tool, ConvertIntoADirectoryThatRefusesNewFiles) {
  mkdir(path("ro").c_str(), 0500);
  // Permission bits do not stop root, for whom the conversion would succeed, so the test asks
  // access() first. It can be skipped at this point because TearDown makes the directory writable
  // again.
  if (access(path("ro").c_str(), W_OK) == 0)
    GTEST_SKIP() << "running as a user that may write anywhere";
  Result r = run({"convert", vt::suite_png("basn2c08"), path("ro/out.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ro/out.png: cannot create: Permission denied"), std::string::npos) << r.err;
}

// ---- what the format forbids ------------------------------------------------------------------

struct Chunk {
  // A chunk given as type and data for png_with, which hands both to vt::PngBuilder. The data may
  // be invalid on purpose, as nothing checks it here.
  const char *type;
  std::string data;
};

// Big-endian, as PNG stores its numbers: 300 becomes the bytes 01 2c. Bits above the lowest 16 are
// cut off.
std::string u16(unsigned v) { return std::string{char(v >> 8), char(v)}; }
// Two halves, the high one first: 45455 is 0x0000b18f and gives 00 00 b1 8f.
std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }

// A 2 x 1 image of colour type `color_type` and `depth` with all-zero samples, `before` its
// image data (a palette image brings its own PLTE there) and `after` it.
std::string png_with(int color_type, int depth, const std::vector<Chunk> &before,
                     const std::vector<Chunk> &after = {}) {
  // Samples per pixel, indexed by colour type. Types 1 and 5 do not exist and hold 0 to keep the
  // positions of the others.
  static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  vt::PngBuilder b;
  b.sig().ihdr(2, 1, depth, color_type);
  for (const auto &c : before) b.chunk(c.type, c.data);
  // One row is the filter byte and the bits of two pixels rounded up to whole bytes. 1-bit grey
  // has 2 bits and needs 1 + 1 bytes, 8-bit RGB has 48 bits and needs 1 + 6. The zero samples are
  // valid at every depth and point at the first entry of a palette.
  b.idat_rows(Bytes(1 + size_t((2 * channels[color_type] * depth + 7) / 8), 0));
  for (const auto &c : after) b.chunk(c.type, c.data);
  return as_string(b.iend().bytes());
}

std::string grey_with(const std::vector<Chunk> &before, const std::vector<Chunk> &after = {}) {
  return png_with(0, 8, before, after);
}

// Black and white, so index 1 is the highest that is valid. The braces copy six bytes, zero bytes
// included.
const Chunk kPalette = {"PLTE", std::string("\0\0\0\xff\xff\xff", 6)};

// The seven bytes of a tIME chunk, the year in two and the rest in one each. Nothing is checked,
// so the tests can ask for a month 13 or a day 0.
std::string time_chunk(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return u16(y) + std::string{char(mo), char(d), char(h), char(mi), char(s)};
}

// Lets a test tell "pngcheck agrees" from "pngcheck is not there", which pngcheck_accepts() does
// not.
bool have_pngcheck() { return system("command -v pngcheck >/dev/null 2>&1") == 0; }

TEST_F(Tool, CheckWarningsFollowTheFormatsRulesAsPngcheckDoes) {
  const std::string z = as_string(vt::zlib_compress(Bytes(100, 'x')));
  const std::string exif = std::string("MM\0*\0\0\0\x08", 8);
  struct Case {
    const char *name;
    std::string png;
    std::string finding;  // a warning of `check -w`
    // What pngcheck is expected to say about the same file. The value is compared in both
    // directions, so a pngcheck that starts to look at a rule marked false would fail the row too.
    bool pngcheck_fails;  // where it differs, the comment says why
  };
  // The files differ from a valid one in the chunk that is named and are otherwise sound, so
  // `check` without -w has to pass them all. Where an offset is expected it can be counted: the
  // signature and IHDR end at 33, a gAMA chunk takes 12 + 4 bytes, and so the second one stands at
  // 49.
  const Case cases[] = {
      // values out of range
      {"gamma-0", grey_with({{"gAMA", u32(0)}}), "gAMA: gamma 0 is not allowed", true},
      {"chrm",
       grey_with({{"cHRM", u32(31270) + u32(32900) + u32(80000) + u32(80000) + u32(30000) +
                               u32(60000) + u32(15000) + u32(6000)}}),
       "cHRM: the red point (0.80000, 0.80000) is no chromaticity", true},
      {"srgb-9", grey_with({{"sRGB", "\x09"}}), "sRGB: rendering intent 9 is not 0 to 3", true},
      {"srgb-length", grey_with({{"sRGB", std::string(2, '\0')}}), "sRGB: length 2", true},
      {"iccp-method", grey_with({{"iCCP", std::string("name\0\1", 6) + z}}),
       "iCCP: compression method 1 is not 0", true},
      {"sbit-0", grey_with({{"sBIT", std::string(1, '\0')}}),
       "sBIT: 0 significant bits of grey: a 8-bit sample has 1 to 8", true},
      {"sbit-9", grey_with({{"sBIT", "\x09"}}), "sBIT: 9 significant bits of grey", true},
      {"plte-grey", grey_with({kPalette}), "PLTE: a palette in a grey image", true},
      {"plte-long", png_with(3, 1, {{"PLTE", std::string(9, '\0')}}),
       "PLTE: 3 entries, more than a 1-bit index reaches (2)", true},
      {"phys-unit", grey_with({{"pHYs", u32(1) + u32(1) + "\x07"}}), "pHYs: unit 7 is not 0", true},
      {"offs-unit", grey_with({{"oFFs", u32(1) + u32(1) + "\x07"}}), "oFFs: unit 7 is not 0", true},
      {"scal-unit",
       grey_with({{"sCAL", std::string("\x03"
                                       "1\0"
                                       "1",
                                       4)}}),
       "sCAL: unit 3 is not 1", true},
      {"ster-mode", grey_with({{"sTER", "\x02"}}), "sTER: layout mode 2 is not 0 or 1", true},
      {"time-13-40", grey_with({{"tIME", time_chunk(2020, 13, 40, 25, 61, 61)}}),
       "tIME: 2020-13-40 25:61:61 is no valid time (the month)", true},
      {"time-day-0", grey_with({{"tIME", time_chunk(2020, 1, 0, 0, 0, 0)}}),
       "tIME: 2020-01-00 00:00:00 is no valid time (the day)", true},
      // a day the month does not have: pngcheck only asks for 1 to 31
      {"time-feb-30", grey_with({{"tIME", time_chunk(2021, 2, 29, 0, 0, 0)}}),
       "tIME: 2021-02-29 00:00:00 is no valid time (the day)", false},
      // the format limits tRNS and bKGD levels to the samples' range; pngcheck does not look
      {"trns-level", png_with(0, 4, {{"tRNS", u16(16)}}),
       "tRNS: transparent grey 16 is beyond the 4-bit samples (0 to 15)", false},
      {"bkgd-level", png_with(2, 8, {{"bKGD", u16(0) + u16(0) + u16(300)}}),
       "bKGD: background blue 300 is beyond the 8-bit samples (0 to 255)", false},
      // eXIf holds an Exif profile, which starts with its byte order; pngcheck does not look
      {"exif-order", grey_with({{"eXIf", "XX\0*"}}), "eXIf: does not begin with the byte order",
       false},
      // keywords and text
      {"text-empty", grey_with({{"tEXt", std::string("\0hello", 6)}}),
       "tEXt: keyword \"\" is empty", true},
      {"text-leading", grey_with({{"tEXt", std::string(" Title\0x", 8)}}),
       "tEXt: keyword \" Title\" has a leading space", true},
      {"text-double", grey_with({{"tEXt", std::string("A  B\0x", 6)}}),
       "tEXt: keyword \"A  B\" has two spaces in a row", true},
      {"text-long", grey_with({{"tEXt", std::string(80, 'K') + std::string("\0x", 2)}}),
       "tEXt: keyword \"" + std::string(80, 'K') + "\" is longer than 79 characters", true},
      {"text-control", grey_with({{"tEXt", std::string("Ti\x07tle\0x", 8)}}),
       "tEXt: keyword \"Ti?tle\" has a character that is not printable", true},
      {"text-nul", grey_with({{"tEXt", std::string("Title\0a\0b", 9)}}),
       "tEXt: the text holds a NUL byte", true},
      // keyword and text are separated by a NUL; pngcheck takes all of it for the keyword
      {"text-no-nul", grey_with({{"tEXt", "Title"}}), "tEXt: no NUL byte ends the keyword", false},
      {"ztxt-key", grey_with({{"zTXt", std::string(" T\0\0", 4) + z}}),
       "zTXt: keyword \" T\" has a leading space", true},
      {"itxt-flag", grey_with({{"iTXt", std::string("T\0\x02\0\0\0x", 7)}}),
       "iTXt: compression flag 2 is not 0 or 1", true},
      {"itxt-method", grey_with({{"iTXt", std::string("T\0\x01\x01\0\0", 6) + z}}),
       "iTXt: compression method 1 is not 0", true},
      // iTXt holds UTF-8 and an RFC 3066 language tag; pngcheck looks at neither
      {"itxt-utf8", grey_with({{"iTXt", std::string("T\0\0\0\0\0\xff\xfe", 8)}}),
       "iTXt: the text is not UTF-8", false},
      {"itxt-language", grey_with({{"iTXt", std::string("T\0\0\0e n\0\0x", 10)}}),
       "iTXt: the language tag has a byte 0x20", false},
      {"iccp-name", grey_with({{"iCCP", std::string(" p\0\0", 4) + z}}),
       "iCCP: profile name \" p\" has a leading space", true},
      {"splt-depth", grey_with({{"sPLT", std::string("p\0\x07", 3) + std::string(6, '\0')}}),
       "sPLT: sample depth 7 is not 8 or 16", true},
      {"splt-entries", grey_with({{"sPLT", std::string("p\0\x08", 3) + std::string(7, '\0')}}),
       "sPLT: 7 bytes of entries", true},
      // each sPLT has a name of its own; pngcheck does not compare them
      {"splt-names",
       grey_with({{"sPLT", std::string("p\0\x08", 3) + std::string(6, '\0')},
                  {"sPLT", std::string("p\0\x08", 3) + std::string(6, '\0')}}),
       "sPLT: a second palette named \"p\"", false},
      // counts and order
      {"gama-twice", grey_with({{"gAMA", u32(45455)}, {"gAMA", u32(45455)}}),
       "gAMA: a second gAMA chunk (at offset 49)", true},
      {"time-twice",
       grey_with({}, {{"tIME", time_chunk(2020, 1, 1, 0, 0, 0)},
                      {"tIME", time_chunk(2020, 1, 1, 0, 0, 0)}}),
       "tIME: a second tIME chunk", true},
      {"exif-twice", grey_with({{"eXIf", exif}, {"eXIf", exif}}), "eXIf: a second eXIf chunk",
       true},
      {"srgb-after-plte", png_with(3, 8, {kPalette, {"sRGB", std::string(1, '\0')}}),
       "sRGB: after PLTE: it belongs before it", true},
      {"srgb-after-idat", grey_with({}, {{"sRGB", std::string(1, '\0')}}),
       "sRGB: after the image data: it belongs before it", true},
      {"srgb-and-iccp",
       grey_with({{"sRGB", std::string(1, '\0')}, {"iCCP", std::string("p\0\0", 3) + z}}),
       "iCCP: with sRGB: a stream has one or the other", true},
      {"splt-after-idat",
       grey_with({}, {{"sPLT", std::string("p\0\x08", 3) + std::string(6, '\0')}}),
       "sPLT: after the image data", true},
      {"bkgd-before-plte", png_with(2, 8, {{"bKGD", u16(1) + u16(2) + u16(3)}, kPalette}),
       "bKGD: before PLTE: it belongs after it", true},
      // the same rule for tRNS, which pngcheck does not check in an RGB image
      {"trns-before-plte", png_with(2, 8, {{"tRNS", u16(1) + u16(2) + u16(3)}, kPalette}),
       "tRNS: before PLTE: it belongs after it", false},
      {"reserved-bit", grey_with({{"tExt", "abc"}}),
       "tExt: the third letter of a chunk type must be upper case", true},
  };
  // The rows still run without pngcheck, as the tool's findings do not depend on it. The note
  // tells a reader of the log that the comparison was left out.
  if (!have_pngcheck()) std::fprintf(stderr, "pngcheck is not installed: only vorlix is run\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("f.png"), c.png);
    Result r = run({"check", "-w", path("f.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f.png: warning: " + c.finding), std::string::npos) << r.err;
    // without -w only what the library refuses fails; the finding is still shown
    r = run({"check", path("f.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.finding), std::string::npos) << r.err;
    // The counterpart: a sound image must pass under -w, or the failures above could come from -w
    // refusing everything.
    EXPECT_EQ(run({"check", "-w", vt::suite_png("basn0g08")}).status, 0);
    if (have_pngcheck()) {
      int status = system(("pngcheck -q '" + path("f.png") + "' >/dev/null 2>&1").c_str());
      EXPECT_EQ(status != 0, c.pngcheck_fails);
    }
  }
  // info lists them among the warnings
  spit(path("f.png"), grey_with({{"sRGB", "\x09"}}));
  Result r = run({"info", "--json", path("f.png")});
  EXPECT_NE(r.out.find("\"warnings\": [\"sRGB: rendering intent 9 is not 0 to 3\"]"),
            std::string::npos)
      << r.out;
}

TEST_F(Tool, CheckWarningsAgreeWithPngcheckOnTheConformanceImages) {
  if (!have_pngcheck()) GTEST_SKIP() << "pngcheck is not installed";
  for (const auto &name : vt::suite_names()) {
    SCOPED_TRACE(name);
    // With -w a broken rule that the library tolerates counts as a failure, which makes the status
    // comparable with pngcheck's yes or no. The corrupt images take part here, and both programs
    // should refuse them.
    bool ours = run({"check", "-q", "-w", vt::suite_png(name)}).status == 0;
    bool theirs =
        system(("pngcheck -q '" + vt::suite_png(name) + "' >/dev/null 2>&1").c_str()) == 0;
    // a tIME of 1970-01-01 is valid; pngcheck takes years up to 1970 for a mistake
    if (name == "cm7n0g04")
      EXPECT_TRUE(ours && !theirs);
    else
      EXPECT_EQ(ours, theirs);
  }
}

TEST_F(Tool, FailuresTheLibraryNamesByTheirSymptomAreToldPlainly) {
  // 4 * (1 + 4) = 20 is the size the messages have to name.
  Bytes rows(20, 0);  // 4 x 4 grey: four rows of a filter byte and 4 samples
  // Builds a 4 x 4 grey PNG around a ready zlib stream. With `between`, the stream is cut after 5
  // bytes into two IDAT chunks with a chunk of that type in the middle, so `idat` must be longer
  // than that. The first IDAT starts at 33 and takes 12 + 5 bytes, hence the offset 50 in the
  // message.
  auto stream = [](const Bytes &idat, const char *between = nullptr) {
    vt::PngBuilder b;
    b.sig().ihdr(4, 4, 8, 0);
    if (between == nullptr) {
      b.chunk("IDAT", idat);
    } else {
      b.chunk("IDAT", Bytes(idat.begin(), idat.begin() + 5));
      b.chunk(between, std::string("A\0b", 3));
      b.chunk("IDAT", Bytes(idat.begin() + 5, idat.end()));
    }
    return as_string(b.iend().bytes());
  };
  vt::PngBuilder iend;
  // The IEND chunk is added by chunk() with two bytes of data, in place of the empty one that
  // iend() writes. The image in front of it is complete, so nothing but the IEND can be at fault.
  iend.sig().ihdr(4, 4, 8, 0).idat_rows(rows).chunk("IEND", Bytes{0, 0});
  const struct {
    const char *name;
    // The "short" stream holds 7 bytes: the first row takes 5 of them and the filter byte and one
    // sample of the second row take the rest. Its zlib data is complete, so the problem is the
    // amount and not damage. The "long" one holds 30 bytes where 20 are wanted.
    std::string png, message;
  } cases[] = {
      // a complete zlib stream that ends inside the second row
      {"short", stream(vt::zlib_compress(Bytes(7, 0))),
       "IDAT: the compressed image data ends after 7 of the 20 bytes of its rows (the library "
       "says: Extra compressed data)"},
      {"long", stream(vt::zlib_compress(Bytes(30, 0))),
       "IDAT: the compressed image data holds more than the 20 bytes of its rows"},
      {"split", stream(vt::zlib_compress(rows), "tEXt"),
       "IDAT: the IDAT chunks are not consecutive: the tEXt chunk at offset 50 stands between "
       "them"},
      {"iend", as_string(iend.bytes()),
       "IEND: length 2, but IEND holds no data (the library says: Bad CRC value)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("f.png"), c.png);
    Result r = run({"check", path("f.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f.png: " + c.message), std::string::npos) << r.err;
    r = run({"info", path("f.png")});
    EXPECT_NE(r.out.find("  error: " + c.message), std::string::npos) << r.out;
  }
  // the listing says what the IEND chunk is, and the warnings that it breaks the rules
  Result r = run({"info", path("f.png")});
  // f.png is still the last row of the table, the one with the filled IEND. Its CRC is correct, so
  // the listing has to say CRC ok although the library's own message speaks of a bad CRC.
  EXPECT_NE(r.out.find("IEND  length          2  CRC ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  warning: IEND: length 2: IEND holds no data"), std::string::npos);
}

TEST_F(Tool, APaletteIndexBeyondThePaletteIsNamedByEveryCommand) {
  // a 9 x 9 palette image of two entries with index 3 at row 5, column 6; and an interlaced
  // copy, which the tool itself writes from it
  Bytes rows;
  for (int y = 0; y < 9; y++) {
    rows.push_back(0);
    // A pattern of the two valid indices with a single 3 in it. The row and the column differ, so
    // a message that swapped them would be noticed.
    for (int x = 0; x < 9; x++) rows.push_back(y == 5 && x == 6 ? 3 : (x + y) & 1);
  }
  vt::PngBuilder b;
  b.sig().ihdr(9, 9, 8, 3).chunk("PLTE", std::string("\0\0\0\xff\xff\xff", 6)).idat_rows(rows);
  spit(path("p.png"), as_string(b.iend().bytes()));
  // Row 5 is an odd row and is stored in the seventh pass of the interlaced copy, as the third row
  // there. The message has to give the position in the image, so the same text is expected for
  // both files.
  ASSERT_EQ(run({"convert", "-q", "--interlace", path("p.png"), path("i.png")}).status, 0);
  const std::string finding =
      "warning: IDAT: palette index 3 at row 5, column 6 is beyond the 2 entries of PLTE";
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"check", "P"}, 0},
      {{"check", "-w", "P"}, 1},
      {{"check", "-w", "I"}, 1},
      {{"convert", "--expand", "P", "OUT.png"}, 0},
      {{"convert", "--dither=1", "P", "OUT.png"}, 0},
      {{"convert", "I", "OUT.pam"}, 0},
      {{"optimize", "P", "-o", "OUT.png"}, 1},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    for (auto &a : args)
      a = a == "P"                 ? path("p.png")
          : a == "I"               ? path("i.png")
          : a.rfind("OUT", 0) == 0 ? path(a)
                                   : a;
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = run(args);
    // The finding is a warning for check and convert, which succeed unless -w is given. For
    // optimize it is expected to be a failure.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(finding), std::string::npos) << r.err;
  }
  Result r = run({"info", path("i.png")});
  EXPECT_NE(r.out.find("  warning: IDAT: palette index 3 at row 5, column 6"), std::string::npos)
      << r.out;
}

// ---- carrying metadata through conversions ------------------------------------------------------

TEST_F(Tool, ConvertCarriesTransparencyAndBackgroundThroughTheRequests) {
  struct Case {
    const char *name;
    std::string png;
    std::vector<std::string> options;
    std::vector<std::string> info;  // lines of `info` on the output
    const char *dropped;            // in the warning, or "" for none
  };
  // The expected values can be worked out. In "gamma" 150 becomes 255 * (150 / 255) ^ 2.2, rounded
  // to 79. In "shift" 4 of 16 bits are kept, so 0x1230 >> 12 is 1. In "expand-grey" level 1 of 3
  // is a third of 255, which is 85.
  const Case cases[] = {
      // the tRNS level is corrected as the pixels are: pixel 0 stays transparent
      {"gamma",
       png_with(0, 8, {{"tRNS", u16(150)}}),
       {"--gamma=1.0"},
       {"  tRNS: transparent grey 79"},
       ""},
      // ... and the background shifted as they are; sBIT no longer describes them
      {"shift",
       png_with(0, 16, {{"sBIT", "\x0c"}, {"bKGD", u16(0x1230)}}),
       {"--shift=4"},
       {"  bKGD: grey 1"},
       "dropped sBIT ("},
      // a background that changes nothing keeps the file's bKGD
      {"no-effect",
       png_with(3, 8, {kPalette, {"bKGD", "\x01"}}),
       {"--background=white"},
       {"  bKGD: palette index 1 (255 255 255)"},
       ""},
      // BGR order: the values swap with the samples, sBIT too
      {"bgr",
       png_with(2, 8,
                {{"sBIT", "\x05\x06\x07"},
                 {"tRNS", u16(10) + u16(20) + u16(30)},
                 {"bKGD", u16(1) + u16(2) + u16(3)}}),
       {"--bgr"},
       {"  tRNS: transparent colour 30 20 10", "  bKGD: colour 3 2 1",
        "  sBIT: red 7, green 6, blue 5"},
       ""},
      // grey to RGB: the level becomes a colour
      {"grey-to-rgb",
       png_with(0, 8, {{"tRNS", u16(7)}, {"bKGD", u16(9)}}),
       {"--gray-to-rgb"},
       {"  tRNS: transparent colour 7 7 7", "  bKGD: colour 9 9 9"},
       ""},
      // an expanded palette's background is its entry's colour; low-depth grey is scaled
      {"expand-palette",
       png_with(3, 8, {kPalette, {"bKGD", "\x01"}}),
       {"--expand"},
       {"  bKGD: colour 255 255 255"},
       ""},
      {"expand-grey", png_with(0, 2, {{"bKGD", u16(1)}}), {"--expand"}, {"  bKGD: grey 85"}, ""},
      // levels 2 and 3 both become 0: the key would make pixel 1 transparent too
      {"collision", png_with(0, 8, {{"tRNS", u16(2)}}), {"--gamma=1.0"}, {}, "dropped tRNS ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("in.png"), c.png);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {path("in.png"), path("out.png")});
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (*c.dropped) {
      EXPECT_NE(r.err.find(std::string("out.png: warning: ") + c.dropped), std::string::npos)
          << r.err;
    } else {
      // Only the word "dropped" is ruled out and not all output, because a request without effect
      // still brings a warning of its own.
      EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
    }
    Result info = run({"info", path("out.png")});
    // The line end is part of the search, so the values have to match to their last digit: "grey
    // 1" would otherwise be found in "grey 12" as well.
    for (const auto &line : c.info)
      EXPECT_NE(info.out.find(line + "\n"), std::string::npos) << line << "\n" << info.out;
    // The warning alone is not enough here. The output must really lack the chunk, or it would
    // make a further level transparent.
    if (std::string(c.name) == "collision") {
      EXPECT_EQ(info.out.find("tRNS"), std::string::npos) << info.out;
    }
  }
}

TEST_F(Tool, ConvertKeepsWhichPixelsAreTransparent) {
  // 2 x 1 grey [150, 200] with tRNS 150 (and an RGB counterpart): after each request, pixel 0
  // is transparent and pixel 1 opaque, as an independent decoder reads the output
  auto two_pixels = [](int color_type, const std::string &trns, const Bytes &samples) {
    // The row is built from the samples with a filter byte 0 put in front, and tRNS names the
    // first pixel's colour in 16-bit values as the format stores it.
    vt::PngBuilder b;
    b.sig().ihdr(2, 1, 8, color_type).chunk("tRNS", trns);
    Bytes row = samples;
    row.insert(row.begin(), 0);  // the filter byte
    return as_string(b.idat_rows(row).iend().bytes());
  };
  spit(path("g.png"), two_pixels(0, u16(150), {150, 200}));
  spit(path("c.png"), two_pixels(2, u16(150) + u16(100) + u16(50), {150, 100, 50, 200, 100, 50}));
  // The two colours of c.png differ in red alone, so a key that was not converted exactly like the
  // samples would match neither pixel, or both.
  for (const char *in : {"g.png", "c.png"})
    for (const std::vector<std::string> &options : {std::vector<std::string>{"--gamma=1.0"},
                                                    {"--gamma=2.2", "--file-gamma=1"},
                                                    {"--shift=4"},
                                                    {"--bgr"},
                                                    {"--gray-to-rgb"}}) {
      SCOPED_TRACE(std::string(in) + " " + options[0]);
      std::vector<std::string> args = {"convert", "-q"};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {path(in), path("out.png")});
      ASSERT_EQ(run(args).status, 0);
      int w, h;
      std::vector<uint8_t> rgba = stb_rgba(slurp(path("out.png")), &w, &h);
      // Two pixels of four values: index 3 is the alpha of the first and index 7 that of the
      // second. stb_image applies tRNS itself, so these values show what a reader of the file
      // sees.
      ASSERT_EQ(rgba.size(), 8u);
      EXPECT_EQ(rgba[3], 0);
      EXPECT_EQ(rgba[7], 255);
    }
}

// ---- replacing files
// ------------------------------------------------------------------------------

TEST_F(Tool, ReplacingAFileDoesWhatCpAndRedirectionDo) {
  // 16-bit grey stored without compression: every command below changes it
  vt::PngBuilder b;
  b.sig().ihdr(32, 32, 16, 0).idat_rows(Bytes(32 * 65, 0), 0);
  const std::string in = as_string(b.iend().bytes());
  spit(path("in.png"), in);
  // mkdtemp makes a directory for its owner alone. When the tests run as root, the run as nobody
  // has to be able to enter it and create files there, or it would fail for that reason and not
  // because of the file's mode.
  chmod(dir_.c_str(), 0777);  // the unprivileged run writes here
  struct Case {
    const char *name;
    std::vector<std::string> args;  // OUT stands for the target
  };
  const Case commands[] = {
      {"convert", {"convert", "--strip-16", "IN", "OUT"}},
      {"optimize -o", {"optimize", "-q", "IN", "-o", "OUT"}},
      {"optimize --in-place", {"optimize", "-q", "--in-place", "OUT"}},
  };
  for (const auto &c : commands) {
    SCOPED_TRACE(c.name);
    // Fills in the input and the target for one run, so the three commands go through the same
    // steps. For --in-place the target is the input too, which is why each target is written with
    // the contents of `in` first.
    auto args_for = [&](const std::string &target) {
      std::vector<std::string> a = c.args;
      for (auto &s : a) s = s == "IN" ? path("in.png") : s == "OUT" ? target : s;
      return a;
    };
    // a file this user may not write is refused, though the directory would allow a rename
    spit(path("ro.png"), in);
    chmod(path("ro.png").c_str(), 0444);
    // The last argument runs the tool without root's rights, because root could write to a file of
    // mode 0444. The directory allows a rename over the file, so the refusal shows that the tool
    // looks at the file's own mode.
    Result r = run(args_for(path("ro.png")), "", nullptr, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ro.png: cannot replace: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("ro.png")), in);
    unlink(path("ro.png").c_str());
    // through a symbolic link the file it names is replaced and the link stays
    spit(path("target.png"), in);
    // The link holds a relative name, which is resolved from the directory of the link and not
    // from the current one. A tool that opened the bare text of the link would miss the target.
    ASSERT_EQ(symlink("target.png", path("link.png").c_str()), 0);
    r = run(args_for(path("link.png")));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat looks at the link itself, where stat would report on the target. A rename onto the
    // link's name would have left an ordinary file here.
    ASSERT_EQ(lstat(path("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(slurp(path("target.png")), in);
    EXPECT_EQ(run({"check", "-q", path("target.png")}).status, 0);
    unlink(path("link.png").c_str());
    unlink(path("target.png").c_str());
    // a link to no file yet makes the file it names (not for --in-place: there is no input)
    if (c.args[1] != "-q" || c.args[2] != "--in-place") {
      ASSERT_EQ(symlink("made.png", path("dangling.png").c_str()), 0);
      r = run(args_for(path("dangling.png")));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(run({"check", "-q", path("made.png")}).status, 0);
      unlink(path("dangling.png").c_str());
      unlink(path("made.png").c_str());
    }
  }
}

// ---- PNM ----------------------------------------------------------------------------------------

TEST_F(Tool, RequestsTheInputCannotHonourAreUsageErrors) {
  const struct {
    const char *file;
    std::vector<std::string> options;
    const char *out, *message;
  } cases[] = {
      {"basn2c08", {"--filler"}, "o.ppm", "--filler adds a fourth channel, which PPM cannot hold"},
      {"basn6a08", {}, "o.ppm", "o.ppm: the image has transparency"},
      {"basn2c08", {}, "o.pgm", "o.pgm: a colour image cannot be written as PGM"},
      {"basn0g08", {}, "o.pbm", "PBM holds 1-bit grey images only"},
      {"cs5n2c08", {"--shift=red=3,green=4"}, "o.ppm", "different numbers of bits"},
      {"basn2c16", {"--swap"}, "o.png", "--swap would write 16-bit samples little-endian"},
      {"basn2c08", {"--background=index:1"}, "o.png", "an index background needs a palette image"},
      {"basn2c08", {"--background=file"}, "o.png", "the file has no bKGD chunk"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.out);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {vt::suite_png(c.file), path(c.out)});
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Ties the status of 2 to a pointer to the help, which the failures with status 1 are not
    // checked for.
    EXPECT_NE(r.err.find("Try 'vorlix convert --help'"), std::string::npos);
    EXPECT_FALSE(exists(path(c.out)));
  }
}

TEST_F(Tool, ConvertWritesBitmapsAndInvertsThem) {
  // 1-bit grey as PBM (a set bit black), by name and as the smallest kind .pnm picks
  std::vector<uint32_t> want = vt::read_json_samples(vt::suite_json("basn0g01"));  // 32 x 32
  for (const char *out : {"b.pbm", "b.pnm"}) {
    SCOPED_TRACE(out);
    Result r = run({"convert", "-q", vt::suite_png("basn0g01"), path(out)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pbm = slurp(path(out));
    ASSERT_EQ(pbm.rfind("P4\n32 32\n", 0), 0u);
    // The header "P4\n32 32\n" takes 9 bytes, and each of the 32 rows packs 32 pixels into 4
    // bytes.
    ASSERT_EQ(pbm.size(), 9u + 32 * 4);
    for (size_t px = 0; px < 32 * 32; px++) {
      // The leftmost pixel is the highest bit of its byte, so pixel 10 is bit 5 of byte 1.
      // Dividing the running pixel number by 8 works because a row of 32 pixels ends on a whole
      // byte; another width would need the padding of each row counted in.
      bool black = (uint8_t(pbm[9 + px / 8]) >> (7 - px % 8)) & 1;
      ASSERT_EQ(black, want[px * 4] == 0) << px;
    }
  }
  // and back: the same image
  ASSERT_EQ(run({"convert", "-q", path("b.pbm"), path("back.png")}).status, 0);
  int w, h;
  EXPECT_EQ(stb_rgba(slurp(path("back.png")), &w, &h),
            stb_rgba(slurp(vt::suite_png("basn0g01")), &w, &h));
  // --invert-mono works on PNM output too: the bits are inverted, maxval 1
  for (const char *out : {"i.pbm", "i.pgm"}) {
    SCOPED_TRACE(out);
    Result r = run({"convert", "-q", "--invert-mono", vt::suite_png("basn0g01"), path(out)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(run({"convert", "-q", path(out), path("i.png")}).status, 0);
    std::vector<uint8_t> rgba = stb_rgba(slurp(path("i.png")), &w, &h);
    ASSERT_EQ(rgba.size(), want.size());
    // The PNM files are converted back to PNG without further options, so the inversion must be in
    // their samples: black turns into 255 and everything else into 0.
    for (size_t px = 0; px < want.size() / 4; px++)
      ASSERT_EQ(rgba[px * 4], want[px * 4] == 0 ? 255 : 0) << px;
  }
  EXPECT_EQ(slurp(path("i.pgm")).rfind("P5\n32 32\n1\n", 0), 0u);
}

// ---- demo --------------------------------------------------------------------------------------

TEST_F(Tool, DemoBuildsWritesReadsAndVerifies) {
  Result r = run({"demo", "--out", path("demo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("All checks passed"), std::string::npos) << r.out;
  std::set<std::string> files = listing(path("demo"));
  for (const char *name : {"grey-1.png", "grey-16.png", "rgb-8.png", "palette-4.png",
                           "grey-alpha-16.png", "rgba-8.png", "rgba-16.pam"})
    EXPECT_EQ(files.count(name), 1u) << name;
  // everything the demo wrote is sound by the tool's own check and by pngcheck
  for (const auto &name : files) {
    // Passes over the PAM file, which pngcheck cannot read. The length is looked at first, since
    // substr with a start below zero would wrap around and throw.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
    EXPECT_EQ(run({"check", "-q", path("demo/" + name)}).status, 0) << name;
    if (system("command -v pngcheck >/dev/null 2>&1") == 0) {
      std::string cmd = "pngcheck -q '" + path("demo/" + name) + "' >/dev/null";
      EXPECT_EQ(system(cmd.c_str()), 0) << name;
    }
  }
  // -q: nothing on success; running again into the same directory replaces the files
  r = run({"demo", "-q", "--out=" + path("demo")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // a default run names the new directory it wrote into
  r = run({"demo"});
  ASSERT_EQ(r.status, 0);
  size_t at = r.out.find("writing into ");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "writing into ". The name runs from there to the end of the line, and `at`
  // has to be subtracted as well because find returns a position in the whole text.
  std::string made = r.out.substr(at + 13, r.out.find('\n', at) - at - 13);
  EXPECT_TRUE(exists(made + "/rgba-8.png")) << made;
  // This directory was chosen by the tool and lies outside the test's own, so TearDown does not
  // reach it and the test clears it here.
  for (const auto &name : listing(made)) unlink((made + "/" + name).c_str());
  rmdir(made.c_str());
}

TEST_F(Tool, DemoOnAnUnwritableDirectory) {
  spit(path("file"), "x");
  Result r = run({"demo", "--out", path("file")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a directory"), std::string::npos) << r.err;
  // The parent of the wanted directory is an ordinary file, so creating it fails for any user,
  // root included. A case built on permissions would have to be skipped for root.
  r = run({"demo", "--out", path("file/sub")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create the directory"), std::string::npos) << r.err;
}

}  // namespace
