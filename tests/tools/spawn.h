// spawn.h: running a program from a test with its outputs collected, for the tests that drive
// the tool and the manual page renderers as processes.
#ifndef VORLIX_TESTS_TOOLS_SPAWN_H
#define VORLIX_TESTS_TOOLS_SPAWN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace vt {

// The built tool, or "" when the build has none (VORLIX_TOOLS=OFF): its tests then skip.
inline const char *tool_path() {
#ifdef VORLIX_TOOL_PATH
  return VORLIX_TOOL_PATH;
#else
  return "";
#endif
}

inline std::string contents(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;  // the exit status, 128 + the signal, or -1 when it could not start
  std::string out, err;
};

// Runs ARGV (ARGV[0] looked up in PATH) with the environment plus EXTRA ("NAME=value"
// entries) and nothing on standard input; collects standard output and error through
// files in a scratch directory.
inline Outcome spawn(const std::vector<std::string> &argv,
                     const std::vector<std::string> &extra = {}) {
  Outcome r;
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-spawn-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return r;
  std::string out = dir + "/out", err = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> args, env;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (char **e = environ; *e; e++) env.push_back(*e);
  for (const auto &e : extra) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = contents(out);
  r.err = contents(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace vt

#endif
