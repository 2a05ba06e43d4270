/*
 * Drives Chromium pages through a Node child process that takes one-line commands on its standard
 * input and replies in lines on its standard output. A page call builds a command, send() puts the
 * page's name in as the second word, and answer() waits for the line that begins with that name.
 * Threads share the two pipes: one at a time reads and files lines by page, while the others sleep
 * until something is filed. Since replies are matched by page alone, calls for the same page must
 * not overlap.
 */
#include "web/browser_pages.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "ssh/private_sshd.hpp"

namespace lumeks::web {
namespace {

constexpr char NODE[] = "/usr/bin/node";
constexpr char CHROMIUM[] = "/usr/bin/chromium";

// Six digits, red first, the same form pixels() parses: {255, 128, 0} gives "ff8000". The buffer
// has room for these and the terminating null.
std::string hex(Rgb colour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

}  // namespace

BrowserPages::BrowserPages(const std::string& web_dir, bool webgl, const std::string& display,
                           const std::string& window, const std::string& fontconfig) {
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the driver. If it inherited in[1], it would hold
  // its own input open and never see its end. The copies dup2() makes lack the flag, so standard
  // input and output survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("no pipe");
  }
  const std::string script = web_dir + "/page_driver.mjs";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // Set after the fork, so these variables reach the driver and its browser but leave the test's
    // own environment alone.
    if (!display.empty()) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("LUMEKS_HEADED", "1", 1);
      if (!window.empty()) setenv("LUMEKS_WINDOW", window.c_str(), 1);
    }
    if (!fontconfig.empty()) setenv("FONTCONFIG_FILE", fontconfig.c_str(), 1);
    // No GPU on a server: the terminal draws with the DOM renderer (see docs/serving.md).
    execl(NODE, NODE, script.c_str(), CHROMIUM, webgl ? "--enable-webgl" : "--disable-webgl", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit() skips the parent's exit handlers and buffers copied by the
    // fork; the closing pipe then shows up in read_line() as the driver having ended.
    _exit(127);
  }
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  to_driver_ = in[1];
  from_driver_ = out[0];
}

BrowserPages::~BrowserPages() {
  // Asked to quit, the driver closes its browser; whatever is left is stopped by its PID.
  if (to_driver_ >= 0) {
    const std::string quit = "quit\n";
    if (write(to_driver_, quit.data(), quit.size()) < 0) {
      // The driver is gone already.
    }
    ::close(to_driver_);
  }
  // Reads on until the driver closes its output, for about five seconds at most. Discarding late
  // replies keeps a driver that is blocked on a full pipe from missing the quit.
  if (from_driver_ >= 0) {
    pollfd fd{from_driver_, POLLIN, 0};
    char drain[4096];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up && poll(&fd, 1, 100) >= 0) {
      if ((fd.revents & (POLLIN | POLLHUP)) != 0 && read(from_driver_, drain, sizeof drain) <= 0) break;
    }
    ::close(from_driver_);
  }
  if (pid_ > 0) ssh::stop_with_descendants(pid_);
}

// The page goes in after the first word: "grid 25 80" for page "a" is sent as "grid a 25 80", and
// "size" as "size a". The newline ends the command, so the command itself must not hold one.
void BrowserPages::send(std::string_view page, const std::string& command) {
  const std::string line = std::string(command.substr(0, command.find(' '))) + " " + std::string(page) +
                           (command.find(' ') == std::string::npos ? "" : command.substr(command.find(' '))) + "\n";
  // Held over the whole loop, because a write may take part of the line and another thread's
  // command could otherwise land in the middle.
  const std::lock_guard lock(send_mutex_);
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t put = write(to_driver_, line.data() + sent, line.size() - sent);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error("the page driver is gone");
    sent += static_cast<std::size_t>(put);
  }
}

// Called by one thread at a time, which answer() ensures through reading_, so buffered_ needs no
// lock. Bytes after the newline stay there for the next call.
std::string BrowserPages::read_line(std::chrono::steady_clock::time_point give_up) {
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the page driver did not answer in time");
    pollfd fd{from_driver_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    // Covers both a timeout and an interrupted poll; the loop then works out the time left afresh.
    if (fd.revents == 0) continue;
    char chunk[65536];
    const ssize_t got = read(from_driver_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the page driver ended");
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string BrowserPages::answer(std::string_view page, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(answers_mutex_);
  for (;;) {
    auto found = waiting_.find(page);
    if (found != waiting_.end() && !found->second.empty()) {
      std::string line = std::move(found->second.front());
      found->second.erase(found->second.begin());
      const std::string head = std::string(page) + " ";
      // For page "a", "a ok 25 80" returns "25 80": the head is 2 characters, and "ok" with its
      // space 3 more. A bare "a ok" returns an empty string, and any other reply is thrown as an
      // error.
      if (line.starts_with(head + "ok")) return line.size() > head.size() + 3 ? line.substr(head.size() + 3) : "";
      throw std::runtime_error("page " + std::string(page) + ": " + line.substr(head.size()));
    }
    if (reading_) {
      if (filed_.wait_until(lock, give_up) == std::cv_status::timeout) {
        throw std::runtime_error("the page driver did not answer in time");
      }
      continue;
    }
    reading_ = true;
    // Released during the blocking read, so other threads can collect lines already filed or begin
    // to wait.
    lock.unlock();
    std::string line;
    try {
      line = read_line(give_up);
    } catch (...) {
      // Waiters must be woken on failure too: one of them takes over the reading, with its own
      // deadline.
      lock.lock();
      reading_ = false;
      filed_.notify_all();
      throw;
    }
    lock.lock();
    reading_ = false;
    // The key is copied out before the line is moved from, as C++17 evaluates the object of a call
    // before its arguments. The line may belong to another page, so the loop looks again.
    waiting_[line.substr(0, line.find(' '))].push_back(std::move(line));
    filed_.notify_all();
  }
}

std::string BrowserPages::request(std::string_view page, const std::string& command) {
  send(page, command);
  return answer(page);
}

void BrowserPages::open(std::string_view page, const std::string& url, std::string_view remote_user) {
  request(page, "open " + url + (remote_user.empty() ? "" : " " + std::string(remote_user)));
}

void BrowserPages::open_passing_through(std::string_view page, const std::string& url) { request(page, "openws " + url); }

void BrowserPages::inject(std::string_view page, const std::string& text) { request(page, "inject " + text); }

int BrowserPages::hog(std::string_view page, const std::string& url, int count, std::chrono::milliseconds wait) {
  send(page, "hog " + url + " " + std::to_string(count) + " " + std::to_string(wait.count()));
  // The reply gets 30 seconds beyond the wait handed to the driver, so that a full wait does not
  // count as a timeout here.
  return std::stoi(answer(page, wait + std::chrono::seconds(30)));
}

BrowserPages::Size BrowserPages::size(std::string_view page) {
  std::istringstream in(request(page, "size"));
  Size size;
  in >> size.width >> size.height >> size.columns >> size.rows >> size.zoom;
  return size;
}

void BrowserPages::keys(std::string_view page, const std::vector<std::string>& names) {
  std::string command = "keys";
  for (const std::string& name : names) command += " " + name;
  request(page, command);
}

void BrowserPages::grid(std::string_view page, int rows, int columns) {
  request(page, "grid " + std::to_string(rows) + " " + std::to_string(columns));
}

e2e::Capture BrowserPages::screen(std::string_view page, bool whole) {
  const std::string text = request(page, whole ? "screen whole" : "screen");
  std::istringstream head(text);
  int rows = 0, columns = 0;
  head >> rows >> columns;
  // The second space ends the two numbers: in "25 80 text" it is at index 5, and the screen starts
  // at 6.
  const auto body = text.find(' ', text.find(' ') + 1);
  std::string lines = body == std::string::npos ? "" : text.substr(body + 1);
  // A reply is a single line, so the screen's rows come separated by 0x1f and get their newlines
  // back here.
  for (char& c : lines) {
    if (c == '\x1f') c = '\n';
  }
  return e2e::Capture(lines, columns, rows);
}

std::vector<PixelCount> BrowserPages::pixels(std::string_view page, int row, int column, int count) {
  std::istringstream in(request(page, "pixels " + std::to_string(row) + " " + std::to_string(column) + " " +
                                          std::to_string(count)));
  std::vector<PixelCount> colours;
  for (std::string entry; in >> entry;) {
    // An entry is six hex digits, one separator character and a decimal count, which therefore
    // starts at index 7. The casts keep the low eight bits: ff8000 splits into 255, 128 and 0.
    const unsigned long value = std::stoul(entry.substr(0, 6), nullptr, 16);
    colours.push_back({{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value)},
                       std::stol(entry.substr(7))});
  }
  return colours;
}

std::chrono::microseconds BrowserPages::mark(std::string_view page, std::string_view key, int row, int column,
                                             Rgb colour) {
  const std::string ms = request(page, "mark " + std::string(key) + " " + std::to_string(row) + " " +
                                           std::to_string(column) + " " + hex(colour));
  // The reply is in milliseconds and may have a fraction: "12.5" becomes 12500 microseconds.
  return std::chrono::microseconds(static_cast<long>(std::stod(ms) * 1000));
}

int BrowserPages::page_count(std::string_view page) { return std::stoi(request(page, "pages")); }

std::string BrowserPages::focus(std::string_view page) { return request(page, "focus"); }

std::string BrowserPages::font(std::string_view page) { return request(page, "font"); }

std::string BrowserPages::overlay(std::string_view page) { return request(page, "overlay"); }

void BrowserPages::close(std::string_view page) { request(page, "close"); }

std::string BrowserPages::fetch(std::string_view page, const std::string& url) { return request(page, "fetch " + url); }

}  // namespace lumeks::web
