// Pages of a headless Debian Chromium, through playwright-core (tests/web/page_driver.mjs, run by
// node with pipes): open wetty's page, type keys, read the terminal's buffer as a Capture (the
// same cells and colours the tests in tmux read) and the colours of a screenshot. The driver
// and its browser are stopped by their PIDs when this goes. Needs no test framework, so that
// the load bench can use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "end_to_end/capture.hpp"

namespace lumeks::web {

// A colour of a screenshot and how many of its pixels have it.
struct PixelCount {
  Rgb rgb;
  long count = 0;
};

class BrowserPages {
 public:
  // `web_dir` holds page_driver.mjs and its node_modules. Without `webgl` the pages have no WebGL,
  // as a browser without a graphics chip, and the terminal draws with the DOM renderer. With an X
  // `display` the browser shows its windows there (headed) instead of running headless; with a
  // `window` ("1366x768") too, each window is of that size and its page what the browser leaves.
  // `fontconfig`: a fontconfig file of the caller's own, for the browser to find its fonts by.
  explicit BrowserPages(const std::string& web_dir, bool webgl = false, const std::string& display = "",
                        const std::string& window = "", const std::string& fontconfig = "");
  ~BrowserPages();
  BrowserPages(const BrowserPages&) = delete;
  BrowserPages& operator=(const BrowserPages&) = delete;

  pid_t pid() const { return pid_; }

  // Each throws std::runtime_error with the driver's reason when the page could not do it.
  // `remote_user`: sent as the request header of that name, as any client may.
  void open(std::string_view page, const std::string& url, std::string_view remote_user = {});
  // The same, the page's WebSocket passed through the driver, which can then add to it a message
  // of its own, as a page that sends what its script would not (`text`: an engine.io packet).
  void open_passing_through(std::string_view page, const std::string& url);
  void inject(std::string_view page, const std::string& text);
  // The page opens `count` socket.io connections of its own to `url` (wss://...) and keeps them:
  // how many the server has made sessions of after `wait`.
  int hog(std::string_view page, const std::string& url, int count, std::chrono::milliseconds wait);
  // The page's area in CSS pixels, its terminal's columns and rows, the page's zoom in per cent.
  struct Size {
    int width = 0, height = 0, columns = 0, rows = 0, zoom = 0;
  };
  Size size(std::string_view page);
  // The font the page's terminal measures its cells with, as the browser found it here.
  std::string font(std::string_view page);
  // From now on rows and columns count in a part of the terminal of this size in its middle, as
  // a program that centres its screen in a larger terminal has it.
  void grid(std::string_view page, int rows, int columns);
  void keys(std::string_view page, const std::vector<std::string>& names);
  // The grid, or the whole terminal.
  e2e::Capture screen(std::string_view page, bool whole = false);
  // The colours of a screenshot of `count` cells of a row, most pixels first.
  std::vector<PixelCount> pixels(std::string_view page, int row, int column, int count);
  // Presses the key; the time until the page has drawn that cell's foreground in `colour`.
  std::chrono::microseconds mark(std::string_view page, std::string_view key, int row, int column, Rgb colour);
  int page_count(std::string_view page);
  // wetty's notice over the terminal: "shown <text>" or "hidden <text>".
  std::string overlay(std::string_view page);
  // "visible true" while the page is in front and has the keyboard.
  std::string focus(std::string_view page);
  void close(std::string_view page);
  // One GET of `url` beside the pages, following no redirect: "<status> <location or ->".
  std::string fetch(std::string_view page, const std::string& url);

  // For many pages at once (from threads of their own, one a page): a command sent now, its
  // answer (the text after "ok") taken later.
  void send(std::string_view page, const std::string& command);
  std::string answer(std::string_view page, std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  std::string request(std::string_view page, const std::string& command);
  std::string read_line(std::chrono::steady_clock::time_point give_up);

  pid_t pid_ = -1;
  int to_driver_ = -1;
  int from_driver_ = -1;
  std::mutex send_mutex_;
  // One thread at a time reads the driver's lines and files them by page for the others.
  std::mutex answers_mutex_;
  std::condition_variable filed_;
  bool reading_ = false;
  std::string buffered_;
  std::map<std::string, std::vector<std::string>, std::less<>> waiting_;
};

}  // namespace lumeks::web
