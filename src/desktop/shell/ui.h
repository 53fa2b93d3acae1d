// Dialogs and message boxes for the service's workers. They run on the GTK thread while the
// window is open; a worker that asks waits (holding none of the service's locks) until the user
// answers, the window closes or its context ends. Without a window a file dialog ends as left
// without a choice and a message goes to standard error (a question is answered No).
//
// A test build alone honours CADREM_TEST_DIALOGS: a file of lines "<open|save|folder> <path>";
// each dialog of a kind takes the next line of that kind, and an empty path (or no line left)
// is a dialog left without a choice. Browser mode asks scripted_answer first and the page's own
// dialog once no line is left.
#pragma once

#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "core/unique_function.h"

namespace cadrem::shell {

enum class FileDialog { kOpen, kSave, kFolder };

struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;  // "*.png"
};

struct DialogRequest {
  FileDialog kind = FileDialog::kOpen;
  std::string title;
  std::string folder;     // the folder shown first; empty for the toolkit's choice
  std::string file_name;  // the suggested name of a save dialog
  std::vector<FileFilter> filters;
};

class Ui {
 public:
  // Reads CADREM_TEST_DIALOGS when the build allows it.
  Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // The chosen path; empty when the dialog ended without a choice.
  Result<std::string> choose(const Context& ctx, const DialogRequest& request);
  // The next CADREM_TEST_DIALOGS line of that kind; none without the file or with no line left.
  std::optional<std::string> scripted_answer(FileDialog kind);
  // The blocking message box titled "Cadrem"; true only when a question was answered Yes.
  bool message(std::string_view text, bool question);

  // The window's side, on the GTK thread: attach with the toplevel window while it is open,
  // detach before it goes (every waiting worker then returns as if left without a choice).
  void attach(void* gtk_window);
  void detach();
  // Called on the thread that opened the display: before and after the window, a message box
  // asked on that thread is shown there.
  void set_display_thread();

 private:
  struct Wait;
  // Runs fn on the GTK thread and waits for it to call done; nullopt when there is no window,
  // the window closed or the context ended first.
  std::optional<std::string> on_window(
      const Context& ctx, UniqueFunction<void(void* window, std::shared_ptr<Wait>)> fn);

  Mutex mu_;
  std::condition_variable cv_;
  void* window_ GUARDED_BY(mu_) = nullptr;
  std::optional<std::thread::id> display_thread_ GUARDED_BY(mu_);
  // Counts attachments, so a waiter knows its window closed.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool test_dialogs_ = false;  // set by the constructor only
  std::map<FileDialog, std::vector<std::string>> answers_ GUARDED_BY(mu_);
  std::map<FileDialog, size_t> used_ GUARDED_BY(mu_);
  std::set<void*> natives_;  // the open file dialogs; GTK thread only
};

}  // namespace cadrem::shell
