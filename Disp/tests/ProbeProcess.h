// Test helper: runs a program (the dispatcher probe, possibly under another name) as a separate
// process with extra environment variables, and collects its standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qv::disp::test {

class ProbeProcess {
 public:
  ProbeProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {}) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = extraEnvironment;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> p;
      for (auto& s : strings) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argp = pointers(argv);
    auto envp = pointers(env);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    output_ = out[0];
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
  }

  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  ~ProbeProcess() {
    if (pid_ > 0) {
      Kill();
      Wait();
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
  }

  // Everything the program writes until it ends (its standard input is closed first).
  std::string Output() {
    CloseInput();
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return text;
      }
    }
  }

  // The next line the program writes (without its newline); what came before the end when it
  // ends first.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::read(output_, &c, 1);
      if (n == 1 && c != '\n') {
        line.push_back(c);
      } else if (n == 1 || n == 0 || errno != EINTR) {
        return line;
      }
    }
  }

  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  void Kill() { ::kill(pid_, SIGKILL); }

  // The exit code, or 128 + the signal that ended the program.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
};

// Runs the program to its end and returns its output.
inline std::string RunProbe(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment = {}) {
  ProbeProcess probe(program, arguments, extraEnvironment);
  std::string output = probe.Output();
  if (probe.Wait() != 0) throw std::runtime_error(program.string() + " failed: " + output);
  return output;
}

}  // namespace qv::disp::test
