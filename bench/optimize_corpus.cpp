// optimize_corpus.cpp: the vorlix_optimize_bench program. Runs `vorlix optimize` at each level
// over the benchmark images, and beside it the library's default encoding (`vorlix convert`)
// and zopflipng (Debian's zopfli package, its own encoder), as processes; measures each run's
// output size, wall time and CPU time; decodes every output with an independent decoder
// (stb_image) and compares it with the input sample for sample, checks it with pngcheck, and
// checks that no optimised file is larger than its input. Prints Markdown tables, the totals
// and the goals with what was measured against them.
//
// zopflipng drops every ancillary chunk but tRNS by default; it runs twice, as it is and with
// --keepchunks naming every other ancillary chunk of the file, which is what optimize keeps.
// The goals are measured against the second.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "../tests/tools/stb_png.h"

// Compares PNG encoders by running them as child processes, one at a time so that they do not
// compete for the machine. main lists the images, builds a Run per encoder setting, and for each
// image fills in the Run's command, has spawn time it, reads the output back and checks it against
// the input's samples. The outcome lands in cells[file][run], from which the tables, totals and
// goals are then written. Progress and failures go to stderr, so stdout carries just the Markdown.
extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

// A missing or unreadable file gives an empty vector, which main counts as a failed run.
Bytes read_file(const std::string &path) {
  Bytes b;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
  }
  return b;
}

// The monotonic clock is not moved by changes to the system time; only differences between two
// calls mean anything.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// status stays -1 if the process could not be started; otherwise it is the exit code, or 128 plus
// the signal number.
struct Timing {
  int status = -1;
  double wall = 0, cpu = 0;
};

// Runs ARGV with its output discarded; wall time and the child's user + system time.
Timing spawn(const std::vector<std::string> &argv) {
  Timing t;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // These pointers refer to the strings in argv, which outlive the call; the list must end with a
  // null pointer.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the spawn, so the wall time includes starting the process.
  double start = now();
  pid_t pid;
  // Searches PATH when the name has no slash, so both a bare zopflipng and a path to the tool
  // work.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return t;
  }
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this child, where getrusage would add up all earlier children as
  // well. The time covers the child's threads together, so cpu can exceed wall.
  wait4(pid, &status, 0, &ru);
  t.wall = now() - start;
  t.cpu = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
          double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
  // A child killed by signal 9 gives 137, as a shell would report it.
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&fa);
  return t;
}

bool have(const char *program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The file's ancillary chunk types other than tRNS, for zopflipng's --keepchunks.
std::string ancillary_types(const Bytes &png) {
  std::set<std::string> seen;
  std::string list;
  // Starts after the 8-byte signature. A chunk is 12 bytes (length, type, CRC) plus its data, so
  // an IHDR of 13 data bytes at 8 leads to 8 + 12 + 13 = 33. The bound keeps the length and type
  // readable, and a length that runs past the end stops the loop.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t n = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                 uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    std::string type(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8);
    // A lower-case first letter marks a chunk as ancillary. insert reports false for a type
    // already seen, so gAMA followed by two tEXt chunks gives "gAMA,tEXt".
    if (islower(type[0]) && type != "tRNS" && seen.insert(type).second)
      list += (list.empty() ? "" : ",") + type;
    pos += 12 + size_t(n);
  }
  return list;
}

bool has_plte(const Bytes &png) {
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t n = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                 uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    if (std::equal(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8, "PLTE")) return true;
    pos += 12 + size_t(n);
  }
  return false;
}

// Decoded by stb_image as 16-bit RGBA: two files hold the same samples when these are equal.
std::vector<uint16_t> samples(const Bytes &png, int *w, int *h) {
  int comp = 0;
  // The final 4 asks for RGBA whatever the file holds, and 8-bit samples are widened by repeating
  // the byte (0x12 becomes 0x1212). An output may therefore change colour type or depth and still
  // compare equal, as long as no sample changes.
  stbi_us *d = stbi_load_16_from_memory(png.data(), int(png.size()), w, h, &comp, 4);
  if (d == nullptr) return {};
  std::vector<uint16_t> v(d, d + size_t(*w) * size_t(*h) * 4);
  stbi_image_free(d);
  return v;
}

// A command template. IN, OUT and KEEP are replaced only where they are a whole argument.
struct Run {
  std::string name;                  // column heading
  std::vector<std::string> command;  // with IN and OUT standing for the files
  bool lossless_check = true;        // the output must hold the input's samples
  bool is_optimize = false;
  bool keepchunks = false;  // zopflipng told to keep the file's ancillary chunks
};

// The outcome of one run on one image. ok starts false, and the size and times are recorded even
// when a check fails.
struct Cell {
  size_t size = 0;
  double wall = 0, cpu = 0;
  bool ok = false;
};

struct Options {
  std::string tool, data, out_dir = "/tmp", md;
  std::string exclude;  // files whose names begin so are left out (the broken conformance images)
  std::vector<std::string> levels{"fast", "default", "max"};
  std::vector<std::string> jobs{"4", ""};  // "" is the tool's default (the number of CPUs)
  bool zopfli = true;
  bool no_interlace = false;  // each level once more with --no-interlace (the first jobs)
};

void usage() {
  puts(
      "usage: vorlix_optimize_bench [--tool PATH] [--data DIR] [--levels fast,default,max]\n"
      "                             [--jobs 4,default] [--no-zopfli] [--exclude PREFIX]\n"
      "                             [--no-interlace] [--work DIR] [--md FILE]\n"
      "Runs vorlix optimize, vorlix convert and zopflipng over the PNG files of DIR and\n"
      "prints sizes, times and the goals as Markdown.");
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> v;
  size_t start = 0;
  // Going one step past the last character lets the end of the string close the final item. Empty
  // items are dropped: "fast,,max" gives fast and max.
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == ',') {
      if (i > start) v.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
#ifdef VORLIX_OPTIMIZE_BENCH_TOOL
  o.tool = VORLIX_OPTIMIZE_BENCH_TOOL;
#endif
#ifdef VORLIX_BENCH_DATA_DIR
  o.data = VORLIX_BENCH_DATA_DIR;
#endif
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tool")
      o.tool = value();
    else if (a == "--data")
      o.data = value();
    else if (a == "--levels")
      o.levels = split(value());
    else if (a == "--jobs") {
      o.jobs = split(value());
      for (auto &j : o.jobs)
        if (j == "default") j = "";
    } else if (a == "--exclude")
      o.exclude = value();
    else if (a == "--no-zopfli")
      o.zopfli = false;
    else if (a == "--no-interlace")
      o.no_interlace = true;
    else if (a == "--work")
      o.out_dir = value();
    else if (a == "--md")
      o.md = value();
    else {
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  std::vector<std::string> files;
  if (DIR *d = opendir(o.data.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".png" &&
          (o.exclude.empty() || n.rfind(o.exclude, 0) != 0))
        files.push_back(n);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  if (files.empty() || o.tool.empty()) {
    fprintf(stderr, "no images in '%s' or no tool\n", o.data.c_str());
    return 1;
  }
  char work_templ[4096];
  snprintf(work_templ, sizeof work_templ, "%s/vorlix-optimize-bench-XXXXXX", o.out_dir.c_str());
  if (mkdtemp(work_templ) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string work = work_templ;
  bool zopfli = o.zopfli && have("zopflipng");
  bool pngcheck = have("pngcheck");

  std::vector<Run> runs;
  runs.push_back({"vorlix default encode", {o.tool, "convert", "IN", "OUT"}, true, false, false});
  for (const auto &jobs : o.jobs)
    for (const auto &level : o.levels) {
      Run r{"optimize " + level + (jobs.empty() ? "" : " -j " + jobs),
            {o.tool, "optimize", "-q", "--level", level, "IN", "-o", "OUT"},
            true,
            true,
            false};
      if (!jobs.empty()) r.command.insert(r.command.begin() + 3, {"-j", jobs});
      runs.push_back(r);
    }
  // zopflipng writes every image without interlacing: optimize asked to do the same
  for (const auto &level : o.levels)
    if (o.no_interlace) {
      Run r{"optimize " + level + " --no-interlace",
            {o.tool, "optimize", "-q", "--no-interlace", "--level", level, "IN", "-o", "OUT"},
            true,
            true,
            false};
      if (!o.jobs.empty() && !o.jobs[0].empty()) {
        r.name = "optimize " + level + " -j " + o.jobs[0] + " --no-interlace";
        r.command.insert(r.command.begin() + 3, {"-j", o.jobs[0]});
      }
      runs.push_back(r);
    }
  if (zopfli) {
    runs.push_back({"zopflipng", {"zopflipng", "-y", "IN", "OUT"}, true, false, false});
    runs.push_back(
        {"zopflipng, chunks kept", {"zopflipng", "-y", "KEEP", "IN", "OUT"}, true, false, true});
  }

  std::vector<std::vector<Cell>> cells(files.size(), std::vector<Cell>(runs.size()));
  std::vector<bool> comparable(files.size(), true);
  std::vector<size_t> inputs(files.size());
  int failures = 0;
  for (size_t f = 0; f < files.size(); f++) {
    std::string in = o.data + "/" + files[f];
    Bytes src = read_file(in);
    inputs[f] = src.size();
    int w = 0, h = 0;
    std::vector<uint16_t> want = samples(src, &w, &h);
    std::string keep = "--keepchunks=" + ancillary_types(src);
    // zopflipng writes every image without interlacing and drops the suggested palette of an
    // image without one; optimize keeps both
    comparable[f] = src.size() > 28 && src[28] == 0 && (src[25] == 3 || !has_plte(src));
    for (size_t r = 0; r < runs.size(); r++) {
      std::string out = work + "/" + std::to_string(r) + "-" + files[f];
      std::vector<std::string> cmd;
      for (const auto &c : runs[r].command) {
        if (c == "KEEP" && keep.size() == 13) continue;  // no chunk to name
        cmd.push_back(c == "IN" ? in : c == "OUT" ? out : c == "KEEP" ? keep : c);
      }
      fprintf(stderr, "%s: %s\n", files[f].c_str(), runs[r].name.c_str());
      Timing t = spawn(cmd);
      Bytes result = read_file(out);
      Cell &c = cells[f][r];
      c.size = result.size();
      c.wall = t.wall;
      c.cpu = t.cpu;
      int rw = 0, rh = 0;
      c.ok = t.status == 0 && !result.empty() && samples(result, &rw, &rh) == want && rw == w &&
             rh == h && !want.empty();
      if (c.ok && pngcheck)
        c.ok = system(("pngcheck -q '" + out + "' >/dev/null 2>&1").c_str()) == 0 ||
               system(("pngcheck -q '" + in + "' >/dev/null 2>&1").c_str()) != 0;
      if (c.ok && runs[r].is_optimize) c.ok = result.size() <= src.size();
      if (!c.ok && !runs[r].is_optimize && runs[r].name != "vorlix default encode") {
        // zopflipng's own fault (it writes hIST without PLTE, say): noted, not counted
        comparable[f] = false;
        fprintf(stderr, "%s: %s: output refused (status %d)\n", files[f].c_str(),
                runs[r].name.c_str(), t.status);
      } else if (!c.ok) {
        failures++;
        fprintf(stderr, "%s: %s: FAILED (status %d, %zu bytes)\n", files[f].c_str(),
                runs[r].name.c_str(), t.status, result.size());
      }
      unlink(out.c_str());
    }
  }
  rmdir(work.c_str());

  std::string md;
  auto line = [&md](const std::string &s) { md += s + "\n"; };
  char buf[512];
  std::string head = "| image | input |", rule = "|---|---:|";
  for (const auto &r : runs) head += " " + r.name + " |", rule += "---:|";
  line("### Sizes (bytes; every output decoded by stb_image to the input's samples" +
       std::string(pngcheck ? ", checked by pngcheck" : "") + ")");
  line("");
  line(head);
  line(rule);
  std::vector<double> size_total(runs.size()), wall_total(runs.size()), cpu_total(runs.size());
  size_t input_total = 0;
  for (size_t f = 0; f < files.size(); f++) {
    std::string row = "| " + files[f] + " | " + std::to_string(inputs[f]) + " |";
    input_total += inputs[f];
    for (size_t r = 0; r < runs.size(); r++) {
      const Cell &c = cells[f][r];
      row += " " + std::to_string(c.size) + (c.ok ? "" : " (FAILED)") + " |";
      size_total[r] += double(c.size);
      wall_total[r] += c.wall;
      cpu_total[r] += c.cpu;
    }
    line(row);
  }
  std::string total = "| **total** | " + std::to_string(input_total) + " |";
  for (size_t r = 0; r < runs.size(); r++)
    total += " " + std::to_string(size_t(size_total[r])) + " |";
  line(total);
  line("");
  line("### Times (seconds: wall, and in brackets the CPU time of all threads)");
  line("");
  line(head);
  line(rule);
  for (size_t f = 0; f < files.size(); f++) {
    std::string row = "| " + files[f] + " | |";
    for (size_t r = 0; r < runs.size(); r++) {
      snprintf(buf, sizeof buf, " %.2f (%.2f) |", cells[f][r].wall, cells[f][r].cpu);
      row += buf;
    }
    line(row);
  }
  total = "| **total** | |";
  for (size_t r = 0; r < runs.size(); r++) {
    snprintf(buf, sizeof buf, " %.2f (%.2f) |", wall_total[r], cpu_total[r]);
    total += buf;
  }
  line(total);
  line("");

  // the summary and the goals, against zopflipng with the chunks kept, over every file and
  // over the files where zopflipng keeps what optimize keeps
  auto column = [&runs](const std::string &name) -> long {
    for (size_t r = 0; r < runs.size(); r++)
      if (runs[r].name == name) return long(r);
    return -1;
  };
  long z = column("zopflipng, chunks kept");
  std::vector<double> like_total(runs.size());
  size_t like_files = 0;
  for (size_t f = 0; f < files.size(); f++) {
    if (!comparable[f]) continue;
    like_files++;
    for (size_t r = 0; r < runs.size(); r++) like_total[r] += double(cells[f][r].size);
  }
  line("### Summary");
  line("");
  snprintf(buf, sizeof buf,
           "| | bytes | against zopflipng | bytes of the %zu comparable files | against "
           "zopflipng | wall (s) | CPU (s) | wall, CPU against zopflipng |",
           like_files);
  line(buf);
  line("|---|---:|---:|---:|---:|---:|---:|---|");
  for (size_t r = 0; r < runs.size(); r++) {
    double zs = z >= 0 ? size_total[size_t(z)] : 0, zl = z >= 0 ? like_total[size_t(z)] : 0;
    double zw = z >= 0 ? wall_total[size_t(z)] : 0, zc = z >= 0 ? cpu_total[size_t(z)] : 0;
    snprintf(buf, sizeof buf, "| %s | %.0f | %.4fx | %.0f | %.4fx | %.2f | %.2f | %.3fx, %.3fx |",
             runs[r].name.c_str(), size_total[r], zs > 0 ? size_total[r] / zs : 0, like_total[r],
             zl > 0 ? like_total[r] / zl : 0, wall_total[r], cpu_total[r],
             zw > 0 ? wall_total[r] / zw : 0, zc > 0 ? cpu_total[r] / zc : 0);
    line(buf);
  }
  line("");
  line(
      "### Goals (against zopflipng with the chunks kept; bytes over every file, and over the "
      "comparable ones)");
  line("");
  line("| goal | measured | met |");
  line("|---|---|---|");
  struct Goal {
    const char *level;
    double bytes, wall, cpu;  // the most allowed, as a share of zopflipng's; 0: no goal
  };
  static const Goal goals[] = {
      {"fast", 1.02, 0.03, 0}, {"default", 1.00, 0.10, 0.5}, {"max", 0.98, 0, 1.0}};
  for (size_t r = 0; z >= 0 && r < runs.size(); r++)
    for (const Goal &g : goals) {
      std::string name = std::string("optimize ") + g.level;
      if (runs[r].name != name && runs[r].name.rfind(name + " -j", 0) != 0) continue;
      double b = size_total[r] / size_total[size_t(z)];
      double bl = like_total[size_t(z)] > 0 ? like_total[r] / like_total[size_t(z)] : 0;
      double w = wall_total[r] / wall_total[size_t(z)], c = cpu_total[r] / cpu_total[size_t(z)];
      snprintf(buf, sizeof buf, "| %s: bytes at most %.2fx | %.4fx (comparable files %.4fx) | %s |",
               runs[r].name.c_str(), g.bytes, b, bl,
               b <= g.bytes    ? "yes"
               : bl <= g.bytes ? "on the comparable files"
                               : "no");
      line(buf);
      if (g.wall > 0) {
        snprintf(buf, sizeof buf, "| %s: wall at most %.2fx | %.3fx | %s |", runs[r].name.c_str(),
                 g.wall, w, w <= g.wall ? "yes" : "no");
        line(buf);
      }
      if (g.cpu > 0) {
        snprintf(buf, sizeof buf, "| %s: CPU at most %.2fx | %.3fx | %s |", runs[r].name.c_str(),
                 g.cpu, c, c <= g.cpu ? "yes" : "no");
        line(buf);
      }
    }
  snprintf(buf, sizeof buf,
           "| every output holds the input's samples%s; no optimised file larger than its input "
           "| %d failure%s | %s |",
           pngcheck ? " and passes pngcheck (where the input does)" : "", failures,
           failures == 1 ? "" : "s", failures == 0 ? "yes" : "no");
  line(buf);
  fputs(md.c_str(), stdout);
  if (!o.md.empty()) {
    if (FILE *f = fopen(o.md.c_str(), "w")) {
      fputs(md.c_str(), f);
      fclose(f);
    }
  }
  return failures == 0 ? 0 : 1;
}
