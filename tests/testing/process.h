#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvane::testing {

// A child process with its standard input and output on pipes; killed when it goes away.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until `text` appears or the time runs out; true when it appeared.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  const std::string& Output() const { return output_; }
  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);
  // Waits for the end; the exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit);

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  bool exited_ = false;
  int status_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace quorvane::testing
