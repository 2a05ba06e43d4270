// The real program on a pseudo-terminal of the bench's own: started by posix_spawn (no copy of a
// many-threaded bench's address space, so a thousand start as fast as one), fed keys
// through the master side, and drained continuously into a strict test terminal, so that what
// it writes is both counted and decoded. Nothing here knows the quiz's screens.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/pty.hpp"
#include "support/vt_screen.hpp"

namespace lumeks::bench {

using Clock = std::chrono::steady_clock;
using Moment = Clock::time_point;
using Duration = Clock::duration;

double seconds_between(Moment from, Moment to);
double millis_between(Moment from, Moment to);

// A failed step of a scenario; the run that threw it is reported as failed.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the kernel has counted for the child so far.
struct ProcSample {
  Moment at;
  std::int64_t cpu_ns = 0;       // sum_exec_runtime of every thread (schedstat); -1: none
  std::int64_t cpu_ticks = 0;    // utime + stime of the whole process (stat), in clock ticks
  std::int64_t write_calls = 0;  // syscw of the whole process (io); -1: none
  std::int64_t wakes = 0;        // voluntary context switches of every thread (status); -1: none
  std::int64_t syscalls = 0;     // system calls entered by every thread (a kernel counter); -1: none
  std::int64_t bytes_read = 0;   // what the bench had read from the master by then
};

// Per chunk read while change tracking is on: cells written that looked the same before.
struct ChangeTally {
  std::int64_t bytes = 0;
  std::int64_t cells_written = 0;
  std::int64_t cells_changed = 0;
  std::int64_t redundant_sgr = 0;
  std::int64_t move_bytes = 0;    // CUP and CUF
  std::int64_t colour_bytes = 0;  // SGR
  std::int64_t glyph_bytes = 0;   // everything else
};

class PtyChild {
 public:
  struct Options {
    std::string binary;
    int columns = 80;
    int rows = 25;
    bool truecolor = false;  // COLORTERM=truecolor; otherwise COLORTERM is unset
    std::vector<std::string> arguments = {};  // after the program's name
    // Off for another program than lumeks: its output is only counted, never decoded.
    bool decode = true;
    std::vector<std::string> environment = {};  // NAME=value entries added to the bench's own
    // Decoded only from the first escape on: what a login prints before the program starts
    // (the message of the day, ssh's words) is plain lines, which the strict terminal refuses.
    bool decode_from_first_escape = false;
  };

  explicit PtyChild(const Options& options);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // Taken just before the program is spawned.
  Moment started() const { return started_; }

  // Reads whatever arrives until `until` (or the terminal closes).
  void pump_until(Moment until);
  void pump_for(Duration length) { pump_until(Clock::now() + length); }
  // Reads until `done` holds (it is asked after every chunk); gives the moment the chunk that
  // made it hold was read. Throws BenchError naming `what` when `limit` passes first.
  Moment wait_for(const std::function<bool()>& done, Duration limit, const std::string& what);
  // Writes key bytes; gives the moment just before the write.
  Moment send(std::string_view bytes);

  // A new terminal size, as a terminal window would report it; the kernel sends SIGWINCH to the
  // program. The test terminal starts afresh at the new size, all cells unwritten.
  void resize(int columns, int rows);

  const testing::VtScreen& screen() const { return *screen_; }
  std::int64_t bytes_read() const { return bytes_read_; }
  Moment last_chunk_at() const { return last_chunk_at_; }
  bool closed() const { return closed_; }

  // Every byte read from now on is also appended to `out`; null stops it.
  void set_capture(std::string* out) { capture_ = out; }

  // Change tracking for the chunks read from now on; take_changes() gives the tally and resets it.
  void track_changes(bool on);
  ChangeTally take_changes();

  // Counts since the start for the CPU and the output, and from the first sample on for the
  // system calls (counters are opened then, and for a thread that is new, when it is first seen).
  ProcSample sample();
  // VmHWM of /proc/<pid>/status in KiB, or -1.
  long peak_rss_kib() const;

  void terminate();
  // Drains until the terminal closes, then reaps the child; gives ru_maxrss (KiB) of the child.
  long wait_exit(Duration limit);

 private:
  bool read_some(int timeout_ms);
  void feed(std::string_view bytes);

  Options options_;
  testing::Pty pty_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool closed_ = false;
  Moment started_{};
  Moment last_chunk_at_{};
  std::unique_ptr<testing::VtScreen> screen_;
  std::int64_t bytes_read_ = 0;
  std::string* capture_ = nullptr;
  bool tracking_ = false;
  ChangeTally tally_;
  std::string sequence_carry_;  // an escape sequence cut between two chunks, for the tally
  std::string request_carry_;   // the end of the last chunk, where a request may begin
  bool seen_escape_ = false;
  std::map<pid_t, int> syscall_counters_;  // by thread: a perf counter of raw_syscalls:sys_enter
};

// A bare pseudo-terminal pair, for measuring the machine rather than the program.
struct PtyPair {
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  testing::Pty pty;
  int master = -1, slave = -1;
};

// The text of `length` cells from (row, column) as UTF-8; unwritten cells are blanks.
std::string cells_text(const testing::VtScreen& vt, int row, int column, int length);
// True when the cells from (row, column) show `utf8` exactly.
bool shows(const testing::VtScreen& vt, int row, int column, std::string_view utf8);

}  // namespace lumeks::bench
