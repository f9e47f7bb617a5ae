// Drivers for bench/mcp.sh, timing `kelvo mcp` on the current HOME's store:
//   mcp_bench --spawn <kelvo> <hello> <runs>
//     spawn to the `initialize` reply of `kelvo mcp`, against spawn to the first line
//     of the bare hello-world process, interleaved, medians;
//   mcp_bench --calls <kelvo> <question> <calls>
//     tools/call kelvo_ask round trips over one stdio session, against run_query's
//     own time for the same question in this process;
//   mcp_bench --long-lines <kelvo> <megabytes…>
//     for each size, a ping line of that many megabytes and then a short ping over one
//     stdio session: the time from the first byte written to the reply to the short one;
//   mcp_bench (bare, as bench/run calls it): says it is driven by bench/mcp.sh.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/store.h"
#include "pipeline/query.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(2);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line from the child, kept in a buffer across calls.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void finish(Child& c) {
  ::close(c.in);
  std::string rest, line;
  while (read_line(c.out, rest, line)) {
  }
  ::close(c.out);
  ::waitpid(c.pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int spawn_figure(const std::string& kelvo, const std::string& hello, int runs) {
  const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                           "\n";
  std::vector<double> mcp, bare, help;
  auto first_line = [](const std::vector<std::string>& argv, std::vector<double>& into) {
    const auto t = Clock::now();
    Child c = spawn(argv);
    std::string buf, line;
    if (!read_line(c.out, buf, line)) return false;
    into.push_back(ms_since(t));
    finish(c);
    return true;
  };
  for (int i = 0; i < runs; ++i) {
    if (!first_line({hello}, bare) || !first_line({kelvo, "help"}, help)) return 1;
    {
      const auto t = Clock::now();
      Child c = spawn({kelvo, "mcp", "--accept-terms"});
      std::string buf, line;
      if (!write_all(c.in, init) || !read_line(c.out, buf, line) || line.find("\"protocolVersion\"") == std::string::npos)
        return 1;
      mcp.push_back(ms_since(t));
      finish(c);
    }
  }
  const double m = median(mcp), h = median(bare), k = median(help);
  auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("spawn to first line, hello world H: median %.2f ms, best %.2f ms\n", h, low(bare));
  std::printf("spawn to first line, kelvo help (loading the executable): median %.2f ms, best %.2f ms\n", k, low(help));
  std::printf("spawn to initialize reply, kelvo mcp: median %.2f ms, best %.2f ms (%.2fx H, best to best %.2fx; "
              "target under 3x)\n",
              m, low(mcp), m / h, low(mcp) / low(bare));
  return 0;
}

int calls_figure(const std::string& kelvo, const std::string& question, int calls) {
  // run_query's own time for the same question, in this process.
  std::vector<double> direct;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    auto a = kelvo::pipeline::run_query(question, nullptr, kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    direct.push_back(ms_since(t));
    if (!a || a->source != "L1 (local SQLite)") {
      std::fprintf(stderr, "mcp_bench: the question was not answered from the cache\n");
      return 1;
    }
  }
  Child c = spawn({kelvo, "mcp", "--accept-terms"});
  std::string buf, line;
  const nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "kelvo_ask"}, {"arguments", {{"query", question}}}}}};
  const std::string text = request.dump() + "\n";
  std::vector<double> tool;
  const auto all = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    if (!write_all(c.in, text) || !read_line(c.out, buf, line)) return 1;
    tool.push_back(ms_since(t));
    if (line.find("Source: L1 (local SQLite)") == std::string::npos) {
      std::fprintf(stderr, "mcp_bench: unexpected reply %s\n", line.substr(0, 200).c_str());
      return 1;
    }
  }
  const double total = ms_since(all);
  finish(c);
  const double d = median(direct), m = median(tool);
  std::printf("run_query in process: median %.2f ms\n", d);
  std::printf("tools/call kelvo_ask over stdio: median %.2f ms (%.2fx run_query; target within 1.2x), %.1f calls/s\n",
              m, m / d, calls * 1000.0 / total);
  return 0;
}

// The reader's cost per line: a line of N MB, then a short ping whose reply marks the
// end; the long line is written by a thread so the child's replies never back up.
int long_lines_figure(const std::string& kelvo, const std::vector<std::string>& sizes) {
  Child c = spawn({kelvo, "mcp", "--accept-terms"});
  std::string buf, line;
  for (const auto& size : sizes) {
    const std::size_t bytes = static_cast<std::size_t>(std::atof(size.c_str()) * 1'000'000);
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string text = head + std::string(bytes > head.size() + 3 ? bytes - head.size() - 3 : 0, 'p') + "\"}\n";
    text += R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n";
    const auto t = Clock::now();
    bool written = false;
    std::thread writer([&] { written = write_all(c.in, text); });
    bool got = false;
    while (read_line(c.out, buf, line))
      if (line.find("\"id\":2") != std::string::npos) {
        got = true;
        break;
      }
    writer.join();
    if (!written || !got) {
      std::fprintf(stderr, "mcp_bench: no reply after the %s MB line\n", size.c_str());
      return 1;
    }
    std::printf("line of %s MB: %.3f s to the next reply\n", size.c_str(), ms_since(t) / 1000);
    std::fflush(stdout);
  }
  finish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "--spawn") return spawn_figure(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() == 4 && a[0] == "--calls") return calls_figure(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() >= 3 && a[0] == "--long-lines") return long_lines_figure(a[1], {a.begin() + 2, a.end()});
  std::puts("mcp_bench: driven by bench/mcp.sh (spawn to initialize, kelvo_ask round trips)");
  return 0;
}
