// A view without a window for the controller's tests: it records what the controller
// shows, keeps dialogs open until the test answers them, and runs posted tasks only when
// the test drains its queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui_messages.h"
#include "ui/view.h"

namespace kex::ui::test {

class RecordingView : public View {
 public:
  struct Box {
    std::string text, title;
    MessageIcon icon;
  };
  struct Question {
    std::string text, title;
    std::function<void(bool)> answer;
  };

  RecordingView() { reset(); }

  // A fresh window: the controls as the views create them, nothing recorded.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    text.clear();
    enabled.clear();
    log.clear();
    boxes.clear();
    questions.clear();
    pickTitle.clear();
    picker = nullptr;
    animating = false;
    repaints = 0;
    bar = BarSpan();
    closes = 0;
    closed = false;
    text[Control::kVersionLabel] = kTextVersionInitial;
    text[Control::kChangeButton] = kTextChange;
    text[Control::kNoticeBox] = kTextNoticeInitial;
    text[Control::kStatusLabel] = kTextStatusInitial;
    text[Control::kExitButton] = kTextExit;
    text[Control::kCheckButton] = kTextCheck;
    text[Control::kPlayButton] = kTextPlay;
    for (Control c : {Control::kChangeButton, Control::kExitButton, Control::kCheckButton, Control::kPlayButton}) {
      enabled[c] = true;
    }
  }

  void set_text(Control c, const std::string& t) override { text[c] = t; }
  void set_enabled(Control c, bool on) override { enabled[c] = on; }
  void append_log(const std::string& line) override {
    // "[hh:mm:ss] " before, "\r\n" after.
    EXPECT_EQ(line.compare(0, 1, "["), 0) << line;
    EXPECT_GE(line.size(), 13u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
    log.push_back(line.size() >= 13 ? line.substr(11, line.size() - 13) : line);
  }
  void show_message(const std::string& t, const std::string& title, MessageIcon icon) override {
    boxes.push_back({t, title, icon});
  }
  void ask_yes_no(const std::string& t, const std::string& title, std::function<void(bool)> answer) override {
    questions.push_back({t, title, std::move(answer)});
  }
  void pick_folder(const std::string& title, std::function<void(const std::string&)> chosen) override {
    pickTitle = title;
    picker = std::move(chosen);
  }
  void pick_folder_at(const std::string& title, const std::string& start,
                      std::function<void(const std::string&)> chosen) override {
    pickStart = start;
    pick_folder(title, std::move(chosen));
  }
  void start_animation() override { animating = true; }
  void stop_animation() override { animating = false; }
  void repaint_bar(BarSpan fill) override {
    ++repaints;
    bar = fill;
  }
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed) return;
    queue_.push_back(std::move(task));
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = true;
    ++closes;
    queue_.clear();
  }

  // Runs queued tasks, including those they queue, until none is left.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  // Drains and waits for workers' posts until done() holds. Fails the test when that
  // takes very long.
  void run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      drain();
      if (done()) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting";
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
    }
  }
  // Answers the oldest open question.
  void answer(bool yes) {
    ASSERT_FALSE(questions.empty());
    Question q = std::move(questions.front());
    questions.erase(questions.begin());
    q.answer(yes);
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed;
  }

  std::map<Control, std::string> text;
  std::map<Control, bool> enabled;
  std::vector<std::string> log;
  std::vector<Box> boxes;
  std::vector<Question> questions;
  std::string pickTitle;
  std::string pickStart;
  std::function<void(const std::string&)> picker;
  bool animating = false;
  int repaints = 0;
  BarSpan bar;  // what the view was last told to draw
  int closes = 0;
  bool closed = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace kex::ui::test
